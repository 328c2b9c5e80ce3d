#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
"""Times whole runs of createtoken and three other programs making the same
registration POST against the stand-in server on loopback, side by side,
and writes the results to docs/benchmarks.md. Started by bench/run.sh,
which builds the programs first and puts this script in a network namespace
of its own.

Every contestant goes the same way: through the stand-in's CONNECT proxy to
https://mastodon.social/api/v1/apps, a name that the proxy routes to the
stand-in's own TLS port, so no contestant ever reaches the host of that
name. Four setups: with the hashed directory, the port whose chain has
an intermediate certificate (main) and the one whose leaf the root signs
itself (direct); then, on the main port, a trust store that is one bundle
file (bundle only: SSL_CERT_DIR names an empty directory) and the layout of
a distroless image (/etc/ssl/certs holds ca-certificates.crt alone, no
variables; made by a bind mount, so bench/run.sh gives this script a mount
namespace of its own as well).

Contestants, in the order of every round:
  createtoken       the built command; SSL_CERT_FILE is the system bundle
                    with the test CA appended, SSL_CERT_DIR the system's
                    hashed directory with the test CA added (or as the
                    setup says)
  curl CLI          the same POST; --cacert and --capath the same two
  minimal libcurl   bench/minimal_libcurl_post.c, the directory alone (and
                    the bundle where the setup has no directory)
  OpenSSL floor     bench/openssl_floor.c, the test CA file alone
"""

import argparse
import contextlib
import datetime
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
import urllib.request

HOST = "mastodon.social"
URL = f"https://{HOST}/api/v1/apps"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
SYSTEM_DIR = "/etc/ssl/certs"
ANSWER = {
    "status": 200,
    "headers": [["content-type", "application/json; charset=utf-8"]],
    "body": json.dumps({"id": "1", "name": "pelk", "client_id": "bench-id", "client_secret": "bench-secret"},
                       separators=(",", ":")),
}
DISTROLESS_DIR = "/etc/ssl/certs"
DISTROLESS_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# (key, stand-in port, trust store, heading)
SETUPS = [
    ("main", "main", "hashed",
     "Hashed directory, server chain with an intermediate: the server sends its leaf and the intermediate that signed it"),
    ("direct", "direct", "hashed",
     "Hashed directory, server chain without an intermediate: the root signed the server's leaf"),
    ("bundle-only", "main", "bundle",
     "Bundle only: `SSL_CERT_FILE` = the bundle, `SSL_CERT_DIR` = an empty directory"),
    ("distroless", "main", "distroless",
     f"Distroless layout: `{DISTROLESS_DIR}` holds only `ca-certificates.crt` (the bundle), no variables"),
]
TARGETS = {
    # (pair, what is compared, highest ratio allowed or None for report only)
    "hashed": [
        (("createtoken", "curl CLI"), "wall", 0.45),
        (("createtoken", "minimal libcurl"), "wall", 1.10),
        (("createtoken", "curl CLI"), "rss", 1.00),
        (("createtoken", "OpenSSL floor"), "wall", None),
    ],
    "bundle": [
        (("createtoken", "curl CLI"), "wall", 0.45),
        (("createtoken", "curl CLI"), "rss", 1.00),
        (("createtoken", "minimal libcurl"), "wall", None),
        (("createtoken", "OpenSSL floor"), "wall", None),
    ],
}
TARGETS["distroless"] = TARGETS["bundle"]
PAIRS = [
    ("createtoken", "curl CLI"),
    ("createtoken", "minimal libcurl"),
    ("createtoken", "OpenSSL floor"),
    ("minimal libcurl", "curl CLI"),
    ("OpenSSL floor", "minimal libcurl"),
]

# Control calls go straight to loopback, whatever proxy this process has.
_control_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class Standin:
    """The stand-in server, for as long as its stdin stays open."""

    def __init__(self, repo, work):
        self.log = open(os.path.join(work, "standin.log"), "wb")
        self.process = subprocess.Popen(
            ["node", "--require", os.path.join(repo, "bench/standin_nodelay.js"),
             os.path.join(repo, "tests/standin/server.js"), os.path.join(work, "pki")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log)
        line = self.process.stdout.readline()
        if not line:
            sys.exit(f"the stand-in server did not start; see {self.log.name}")
        info = json.loads(line)
        self.ports = info["ports"]
        self.ca = info["ca"]
        self.certdir = info["certdir"]

    def control(self, method, path, payload=None):
        data = None if payload is None else json.dumps(payload).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.ports['control']}{path}", data=data, method=method)
        with _control_opener.open(request, timeout=30) as answer:
            return json.loads(answer.read())

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.log.close()


def make_trust_store(standin, work):
    """The system's trust store with the test CA in it, as bundle and directory."""
    bundle = os.path.join(work, "bundle.pem")
    with open(bundle, "wb") as out:
        for part in (SYSTEM_BUNDLE, standin.ca):
            with open(part, "rb") as f:
                data = f.read()
            out.write(data if data.endswith(b"\n") else data + b"\n")
    directory = os.path.join(work, "certs")
    shutil.copytree(SYSTEM_DIR, directory, symlinks=True)
    for name in os.listdir(standin.certdir):
        stem = name.rsplit(".", 1)[0]
        suffix = 0
        while os.path.lexists(os.path.join(directory, f"{stem}.{suffix}")):
            suffix += 1
        shutil.copyfile(os.path.join(standin.certdir, name), os.path.join(directory, f"{stem}.{suffix}"))
    with open(bundle, "rb") as f:
        count = sum(1 for line in f if line.startswith(b"-----BEGIN CERTIFICATE"))
    empty = os.path.join(work, "empty-certs")
    os.mkdir(empty)
    distroless = os.path.join(work, "distroless-certs")
    os.mkdir(distroless)
    shutil.copyfile(bundle, os.path.join(distroless, os.path.basename(DISTROLESS_BUNDLE)))
    return {"bundle": bundle, "directory": directory, "count": count, "empty": empty, "distroless": distroless}


def trust_for(kind, store):
    """Per setup: createtoken's variables (None: unset), and the bundle file
    and directory that the other contestants are given."""
    if kind == "hashed":
        return {"SSL_CERT_FILE": store["bundle"], "SSL_CERT_DIR": store["directory"]}, store["bundle"], store["directory"]
    if kind == "bundle":
        return {"SSL_CERT_FILE": store["bundle"], "SSL_CERT_DIR": store["empty"]}, store["bundle"], store["empty"]
    return {}, DISTROLESS_BUNDLE, DISTROLESS_DIR


class Distroless:
    """/etc/ssl/certs replaced by a directory holding the bundle alone, by a
    bind mount in this process's own mount namespace, while in use."""

    def __init__(self, store):
        self.source = store["distroless"]

    def __enter__(self):
        subprocess.run(["mount", "--bind", self.source, DISTROLESS_DIR], check=True)
        if sorted(os.listdir(DISTROLESS_DIR)) != [os.path.basename(DISTROLESS_BUNDLE)]:
            sys.exit(f"the bind mount did not take: {DISTROLESS_DIR} holds {os.listdir(DISTROLESS_DIR)}")
        return self

    def __exit__(self, *exc):
        subprocess.run(["umount", DISTROLESS_DIR], check=True)


def contestants(build, proxy_port, standin, bundle, directory, body, variants, kind):
    proxy = f"http://127.0.0.1:{proxy_port}"
    # Where there is no directory to verify with, libcurl is given the bundle.
    minimal_bundle = [] if kind == "hashed" else [bundle]
    return [
        ("createtoken", [os.path.join(build, "createtoken/createtoken")], "client-id    : bench-id\n"),
        *((name, [os.path.abspath(path)], "client-id    : bench-id\n") for name, path in variants),
        ("curl CLI", [shutil.which("curl"), "-q", "--silent", "--show-error", "--fail", "--proxy", proxy,
                      "--cacert", bundle, "--capath", directory, "--data", body, URL], '"client_id":"bench-id"'),
        ("minimal libcurl", [os.path.join(build, "bench/minimal_libcurl_post"), URL, proxy, directory, body,
                             *minimal_bundle], '"client_id":"bench-id"'),
        ("OpenSSL floor", [os.path.join(build, "bench/openssl_floor"), str(proxy_port), HOST, standin.ca, body],
         '"client_id":"bench-id"'),
    ]


def run_once(launcher, argv, env, out, err):
    """One whole process, started by bench/timed_run.c: exit status, wall
    seconds, CPU seconds (user + system), peak resident size in KiB."""
    result = subprocess.run([launcher, out, err, *argv], env=env, stdout=subprocess.PIPE, text=True, check=True)
    status, wall, user, system, rss = (int(field) for field in result.stdout.split())
    return os.waitstatus_to_exitcode(status), wall / 1e9, (user + system) / 1e6, rss


def check_run(name, code, out, err, marker):
    with open(out, errors="replace") as f:
        output = f.read()
    if code != 0 or marker not in output:
        with open(err, errors="replace") as f:
            sys.exit(f"{name} failed (exit status {code}):\n{f.read()}{output}")


def instructions(argv, env, work):
    """Instructions executed by one run, counted by callgrind."""
    out = os.path.join(work, "callgrind.out")
    result = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--", *argv],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit(f"callgrind run of {argv[0]} failed:\n{result.stderr}")
    with open(out) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    sys.exit(f"no instruction count in {out}")


def loading(argv, env):
    """Shared objects that the dynamic loader maps for a program, and the
    relocations it makes in one run (LD_DEBUG=statistics)."""
    listed = subprocess.run([argv[0]], env={**env, "LD_TRACE_LOADED_OBJECTS": "1"}, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    objects = sum(1 for line in listed.stdout.splitlines() if "(0x" in line)
    result = subprocess.run(argv, env={**env, "LD_DEBUG": "statistics"}, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    relocations = 0
    for line in result.stderr.splitlines():
        if "final number of relocations:" in line:
            relocations = int(line.rsplit(":", 1)[1])
    return objects, relocations


def measure_setup(standin, port_name, kind, build, env, bundle, directory, body, runs, warmup, work, use_callgrind,
                  variants):
    standin.control("POST", "/reset")
    standin.control("POST", "/proxy", {"script": [], "map": {HOST: port_name}})
    field = contestants(build, standin.ports["proxy"], standin, bundle, directory, body, variants, kind)
    standin.control("POST", "/script", [ANSWER] * ((warmup + runs + 3) * len(field)))
    out, err = os.path.join(work, "out"), os.path.join(work, "err")
    launcher = os.path.join(build, "bench/timed_run")

    for _ in range(warmup):
        for name, argv, marker in field:
            code, *_ = run_once(launcher, argv, env, out, err)
            check_run(name, code, out, err, marker)
    # Everyone sent the same request, and went the same way.
    requests = standin.control("GET", "/requests")
    tunnels = standin.control("GET", "/proxy-requests")
    if len(requests) != warmup * len(field) or len(tunnels) != len(requests):
        sys.exit(f"expected {warmup * len(field)} requests and tunnels, got {len(requests)} and {len(tunnels)}")
    for r in requests:
        if (r["method"], r["path"], r["authority"], r["body"]) != ("POST", "/api/v1/apps", HOST, body):
            sys.exit(f"a contestant sent a different request: {json.dumps(r)}")
    for t in tunnels:
        if (t["method"], t["target"], t["routedTo"]) != ("CONNECT", f"{HOST}:443", port_name):
            sys.exit(f"a contestant took another way: {json.dumps(t)}")
    protocols = [r["protocol"] for r in requests[:len(field)]]

    samples = {name: [] for name, _, _ in field}
    for _ in range(runs):
        for name, argv, marker in field:
            code, wall, cpu, rss = run_once(launcher, argv, env, out, err)
            check_run(name, code, out, err, marker)
            samples[name].append((wall, cpu, rss))

    counts = {}
    if use_callgrind:
        for name, argv, _ in field:
            counts[name] = instructions(argv, env, work)
    loaded = {name: loading(argv, env) for name, argv, _ in field}
    return {"samples": samples, "instructions": counts, "loading": loaded,
            "protocols": dict(zip((name for name, _, _ in field), protocols))}


def median(values):
    return statistics.median(values)


def column(result, name, index):
    return [sample[index] for sample in result["samples"][name]]


def quartiles(values):
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


def ratio(result, a, b, what):
    index = {"wall": 0, "cpu": 1, "rss": 2}[what]
    return median(column(result, a, index)) / median(column(result, b, index))


def paired_ratio(result, a, b, what):
    """Median of the ratios of the runs made side by side in each round."""
    index = {"wall": 0, "cpu": 1, "rss": 2}[what]
    return median([x / y for x, y in zip(column(result, a, index), column(result, b, index))])


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    curl = subprocess.run(["curl", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    openssl = subprocess.run(["openssl", "version"], capture_output=True, text=True).stdout.strip()
    node = subprocess.run(["node", "--version"], capture_output=True, text=True).stdout.strip()
    return {"cpu": model, "nproc": os.cpu_count(), "kernel": platform.release(), "curl": curl,
            "openssl": openssl, "node": node, "load": f"{os.getloadavg()[0]:.2f}",
            "commit": commit(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))}


def commit(repo):
    """The commit measured, and whether the tree had changes beside it."""
    def git(*args):
        return subprocess.run(["git", "-C", repo, *args], capture_output=True, text=True)
    head = git("rev-parse", "--short=12", "HEAD")
    if head.returncode != 0:
        return "an unknown commit (no git checkout)"
    changed = git("status", "--porcelain", "--untracked-files=no").stdout.strip()
    return f"commit {head.stdout.strip()}" + (" with uncommitted changes" if changed else "")


# The markers of scripts/lib/figures.sh around what this script measured.
FIGURES_BEGIN = "<!-- figures written by bench/measure.py; rewritten on every run -->"
FIGURES_END = "<!-- end of figures -->"
NOTES_HEADING = "## Notes"


def kept_notes(path):
    """The hand-written "Notes" section at the end of the file being
    rewritten, kept as it is: its figures are not this run's, so each note
    gives the date and the commit of its own run and repeats no figure of
    the tables."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return []
    lines = text.splitlines()
    if NOTES_HEADING not in lines:
        return []
    return lines[lines.index(NOTES_HEADING):] + [""]


def render(results, info, runs, warmup, bundle_count, body, use_callgrind, isolated, skipped, notes):
    now = datetime.datetime.now().astimezone()
    # The file's REUSE header, the tag spelled in pieces so that this
    # script's own text holds no header but its own.
    tag = "SPDX"
    lines = [
        f"<!-- {tag}-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org> -->",
        f"<!-- {tag}-License-Identifier: Apache-2.0 -->",
        "# Speed benchmark",
        "",
        "A run of createtoken is one HTTPS round trip, and the time a user waits is",
        "mostly process start, library loading, trust store and TLS handshake. This",
        "benchmark times whole processes making the same registration POST on",
        "loopback, side by side, so that createtoken's cost can be read against the",
        "curl command line, against the cheapest verified POST that libcurl can",
        "make, and against a floor that uses OpenSSL alone.",
        "",
        "## How to run",
        "",
        "```sh",
        "bench/run.sh            # or: bench/run.sh --runs 50",
        "```",
        "",
        "It builds a Release tree with the benchmark's programs in `build/bench`,",
        "starts the stand-in server (`tests/standin/server.js`, so Node.js is",
        "needed), measures, and rewrites this file. valgrind gives the instruction",
        "counts (`--no-callgrind` leaves them out); `scripts/install-deps.sh --bench`",
        "installs what is missing.",
        "",
        "## What is measured",
        "",
        f"Every contestant sends `POST {URL}`",
        "with the same form body through the stand-in's CONNECT proxy on 127.0.0.1",
        "(for createtoken: `HTTPS_PROXY` and `https_proxy` name it, `NO_PROXY` and",
        "`no_proxy` are empty). The proxy routes that name to one of the stand-in's",
        "TLS ports, whose certificate covers it; "
        + ("the whole benchmark runs in a network\nnamespace of its own (`unshare -rnm`, with a mount namespace too) with nothing\nbut loopback in it."
           if isolated else "this run could not make a network\nnamespace, so it relied on the proxy alone."),
        "The stand-in checks that each contestant's request arrived with the same",
        "method, path, authority and body, and through the same tunnel. Its sockets",
        "run with Nagle's algorithm off (`bench/standin_nodelay.js`): with it on, the",
        "tunnel holds small TLS records back until the peer's delayed",
        "acknowledgement, which adds 40 ms to about every second run of every client.",
        "",
        "| contestant | what it is | trust store |",
        "|---|---|---|",
        "| createtoken | the built command (`build/bench/createtoken/createtoken`, Release) |"
        " `SSL_CERT_FILE` = bundle, `SSL_CERT_DIR` = directory |",
        "| curl CLI | `curl --data BODY URL` with `--proxy` | `--cacert` bundle, `--capath` directory |",
        "| minimal libcurl | `bench/minimal_libcurl_post.c`: one easy handle, one POST |"
        " `CURLOPT_CAINFO` unset, `CURLOPT_CAPATH` directory |",
        "| OpenSSL floor | `bench/openssl_floor.c`: socket, CONNECT, TLS, HTTP/1.1 by hand |"
        " the test CA file alone |",
        "",
        "In the bundle-only setup the directory is an empty one (for curl too, so",
        "that its built-in default directory plays no part), and the minimal",
        "libcurl program is given the bundle as `CURLOPT_CAINFO`. In the",
        f"distroless setup `{DISTROLESS_DIR}` is, by a bind mount in a mount namespace",
        "of the benchmark's own, a directory that holds nothing but",
        f"`{os.path.basename(DISTROLESS_BUNDLE)}` (the bundle), as in a distroless image;",
        "createtoken runs without `SSL_CERT_FILE` and `SSL_CERT_DIR`, so it uses the",
        "system's places, and curl and the minimal libcurl program are given that",
        "file and directory.",
        "",
        f"The bundle is the system's (`{SYSTEM_BUNDLE}`)",
        f"with the test CA appended, {bundle_count} certificates in all; the directory is a",
        f"copy of `{SYSTEM_DIR}` with the test CA added under its hash. Both verify",
        "the stand-in's chain, so for every contestant but the floor the trust store",
        "is the real one.",
        "",
        f"Each setup makes {warmup} warm-up rounds, then {runs} measured rounds; a round runs",
        "the contestants one after the other, in the order of the table. Each",
        "run is started by `bench/timed_run.c`: wall time runs from its `posix_spawn`",
        "to its `wait4`; CPU time (user + system) and peak resident memory come from",
        "the child's `rusage` (a child's peak counts the memory of the process it",
        "was spawned from, hence the small launcher). "
        + ("Instructions are those that\nvalgrind's callgrind counts in one more run of each (dynamic loader\n"
           "included): a figure that does not drift with the machine's load."
           if use_callgrind else "Instruction counts were not\ntaken in this run."),
        "The shared objects are those that the dynamic loader maps for the program",
        "(`LD_TRACE_LOADED_OBJECTS`), the relocations those it makes in one run",
        "(`LD_DEBUG=statistics`).",
        "",
        "## Results",
        "",
        FIGURES_BEGIN,
        "",
        *textwrap.wrap(f"Written by `bench/measure.py` on {now.strftime('%Y-%m-%d %H:%M %Z')} at {info['commit']}:"
                       f" {info['nproc']} × {info['cpu']}, Linux {info['kernel']}, load average {info['load']};"
                       f" {info['openssl']};"
                       f" {info['curl']}; Node.js {info['node']}.", 76, break_long_words=False,
                       break_on_hyphens=False),
        "",
    ]
    verdicts = []
    for (key, port_name, kind, heading), result in results:
        protocols = result["protocols"]
        lines += [
            f"### {heading} (stand-in port `{port_name}`)",
            "",
            "| contestant | protocol | wall ms, median (quartiles) | CPU ms, median | peak RSS KiB, median |"
            " instructions (callgrind) | shared objects | relocations |",
            "|---|---|---|---|---|---|---|---|",
        ]
        for name in result["samples"]:
            wall = column(result, name, 0)
            low, high = quartiles(wall)
            count = result["instructions"].get(name)
            lines.append(
                f"| {name} | {protocols[name]} | {median(wall) * 1e3:.2f} ({low * 1e3:.2f}–{high * 1e3:.2f}) |"
                f" {median(column(result, name, 1)) * 1e3:.2f} | {median(column(result, name, 2)):.0f} |"
                f" {f'{count / 1e6:.1f} M' if count else '–'} | {result['loading'][name][0]} |"
                f" {result['loading'][name][1]} |")
        lines += [
            "",
            "Ratios, pair by pair (ratio of the medians; in brackets the median of the",
            "ratios of the runs made in the same round):",
            "",
            "| pair | wall | CPU | peak RSS | instructions |",
            "|---|---|---|---|---|",
        ]
        for a, b in PAIRS:
            ia, ib = result["instructions"].get(a), result["instructions"].get(b)
            cells = [f"{ratio(result, a, b, w):.3f} ({paired_ratio(result, a, b, w):.3f})" for w in ("wall", "cpu", "rss")]
            lines.append(f"| {a} ÷ {b} | " + " | ".join(cells) + f" | {f'{ia / ib:.3f}' if ia and ib else '–'} |")
        lines += ["", "| target | ratio | |", "|---|---|---|"]
        for (a, b), what, limit in TARGETS[kind]:
            value = ratio(result, a, b, what)
            label = {"wall": "median wall time", "rss": "median peak RSS"}[what]
            if limit is None:
                lines.append(f"| {label}, {a} ÷ {b} (reported) | {value:.3f} | |")
                continue
            met = value <= limit
            verdicts.append(met)
            lines.append(f"| {label}, {a} ÷ {b} ≤ {limit:.2f} | {value:.3f} | {'met' if met else '**missed**'} |")
        lines.append("")
    for heading, reason in skipped:
        lines += [f"### {heading}", "", f"Not measured: {reason}.", ""]
    lines += [
        "## Reading the figures",
        "",
        "The curl command line parses the whole bundle on every run (OpenSSL reads",
        "every certificate of a CA file up front); createtoken and the minimal",
        "libcurl program look the root up in the hashed directory, and createtoken",
        "reads the bundle only when the directory cannot verify a chain. Then it",
        "scans the bundle's base64 and finds each certificate's subject without",
        "decoding it, and decodes only the certificates that can issue the chain",
        "(the whole bundle, should they not verify it), so the certificates it",
        "trusts are the same. The floor shows what a verified",
        "round trip costs with nothing but OpenSSL: the gap between it and the",
        "minimal libcurl program is libcurl's (its libraries, its set-up, HTTP/2),",
        "and the gap between that and createtoken is what createtoken adds.",
        "",
        f"All targets met: {'yes' if verdicts and all(verdicts) else 'no'}.",
        "",
        FIGURES_END,
        "",
        "## Finding where the time goes",
        "",
        "- Another build of createtoken measured alongside, in the same rounds:",
        "  `bench/run.sh --variant NAME=PATH` (repeatable).",
        "- Every run's figures: `bench/run.sh --samples FILE.json`.",
        "- Instructions by library and function: run a contestant under",
        "  `valgrind --tool=callgrind` with the environment above and read the output",
        "  with `callgrind_annotate`; the dynamic loader's share shows as",
        "  `ld-linux-x86-64.so.2`, and `LD_DEBUG=statistics` gives its relocation",
        "  counts.",
        "- Heap peak: `valgrind --tool=massif`. The rest of the peak resident size is",
        "  the pages of the shared libraries that the run touches.",
        "",
        *notes,
    ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build tree with createtoken and bench/")
    parser.add_argument("--output", required=True, help="the Markdown file to write")
    parser.add_argument("--runs", type=int, default=30, help="measured rounds per setup (at least 20)")
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--no-callgrind", dest="callgrind", action="store_false")
    parser.add_argument("--variant", action="append", default=[], type=lambda text: tuple(text.split("=", 1)),
                        metavar="NAME=PATH", help="another createtoken binary to measure alongside (repeatable)")
    parser.add_argument("--samples", help="also write every run's figures to this JSON file")
    parser.add_argument("--isolated", action="store_true", help="running in a network namespace of its own")
    parser.add_argument("--own-mounts", action="store_true",
                        help="running in a mount namespace of its own (needed for the distroless setup)")
    args = parser.parse_args()
    if args.runs < 20:
        parser.error("--runs must be at least 20")
    if args.callgrind and shutil.which("valgrind") is None:
        sys.exit("valgrind is needed for the instruction counts (or pass --no-callgrind)")
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.abspath(args.build)
    if built_in(build, "CREATETOKEN_SERVER") != f"https://{HOST}":
        sys.exit(f"the benchmark's proxy routing needs a build whose server is https://{HOST}")

    with tempfile.TemporaryDirectory(prefix="createtoken-bench.") as work:
        standin = Standin(repo, work)
        try:
            store = make_trust_store(standin, work)
            body = ("client_name=pelk&redirect_uris=urn%3Aietf%3Awg%3Aoauth%3A2.0%3Aoob"
                    "&scopes=read+write+follow&website=" + urllib.request.quote(built_in(build, "CREATETOKEN_WEBSITE"), safe=""))
            proxy = f"http://127.0.0.1:{standin.ports['proxy']}"
            # The contestants' whole environment: createtoken must never see
            # an address that would take it past the proxy.
            base_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "LANG": "C.UTF-8",
                        "HTTPS_PROXY": proxy, "https_proxy": proxy, "NO_PROXY": "", "no_proxy": ""}
            results = []
            skipped = []
            for setup in SETUPS:
                key, port_name, kind, heading = setup
                if kind == "distroless" and not args.own_mounts:
                    skipped.append((heading, "this run had no mount namespace of its own (unshare -rnm)"))
                    continue
                variables, bundle, directory = trust_for(kind, store)
                print(f"measuring: {key} ...", file=sys.stderr)
                with Distroless(store) if kind == "distroless" else contextlib.nullcontext():
                    results.append((setup, measure_setup(standin, port_name, kind, build, {**base_env, **variables},
                                                         bundle, directory, body, args.runs, args.warmup, work,
                                                         args.callgrind, args.variant)))
        finally:
            standin.close()

    text = render(results, machine(), args.runs, args.warmup, store["count"], body, args.callgrind, args.isolated,
                  skipped, kept_notes(args.output))
    with open(args.output, "w") as f:
        f.write(text)
    if args.samples:
        with open(args.samples, "w") as f:
            json.dump({setup[0]: result for setup, result in results}, f, indent=1)
    print(text)


def built_in(build, name):
    """A value built into createtoken, read back from the build's cache."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(f"{name}:"):
                return line.split("=", 1)[1].strip()
    sys.exit(f"{name} not found in the build's CMakeCache.txt")


if __name__ == "__main__":
    main()
