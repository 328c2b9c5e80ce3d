#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# Checks that the tables the README and the manual page share say the same:
# under each README heading below, the first table's rows, and in the manual
# page's section of the same name, its .TP entries (tag, then the first
# paragraph). Rows are compared after markup is taken out (Markdown code
# spans; roff fonts, escapes and macros), in order. Exits 1 naming each row
# that differs or is missing on one side.
#
#   scripts/check-docs.sh [README MANPAGE]   (default: README.md docs/createtoken.1.in)
#   scripts/check-docs.sh --self-test        (shows that a changed copy fails)
#
# A man entry may go on after its first paragraph (.IP, .PP): what follows
# is the reference's own detail and is not compared.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# README heading <TAB> manual page section
shared_sections=$'Output\tOUTPUT\nExit status\tEXIT STATUS\nEnvironment\tENVIRONMENT\nLimits\tLIMITS'

# Prints "section<TAB>key<TAB>meaning" for each row of the first table under
# each shared "## " heading.
readme_rows() {
  awk -F'\t' -v sections="$shared_sections" '
    BEGIN {
      n = split(sections, lines, "\n")
      for (i = 1; i <= n; i++) { split(lines[i], pair, "\t"); wanted[pair[1]] = 1 }
    }
    function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
    /^## / { section = substr($0, 4); inTable = 0; done = (section in wanted) ? 0 : 1; next }
    done { next }
    /^\|/ {
      if (!inTable) { inTable = 1; header = 1; next }       # the header row
      if (header) { header = 0; next }                     # the |---| row
      row = $0
      gsub(/\\\|/, "\001", row)                            # an escaped | is text
      gsub(/`/, "", row)
      sub(/^\|/, "", row); sub(/\|[ \t]*$/, "", row)
      cells = split(row, cell, "|")
      meaning = trim(cell[2])
      for (i = 3; i <= cells; i++) meaning = meaning " | " trim(cell[i])
      key = trim(cell[1])
      gsub(/\001/, "|", key); gsub(/\001/, "|", meaning)
      print section "\t" key "\t" meaning
      next
    }
    inTable { done = 1 }                                   # only the first table
  ' "$1"
}

# Prints "section<TAB>tag<TAB>first paragraph" for each .TP entry of each
# shared section, as plain text.
man_rows() {
  awk -v sections="$shared_sections" '
    BEGIN {
      n = split(sections, lines, "\n")
      for (i = 1; i <= n; i++) { split(lines[i], pair, "\t"); wanted[pair[2]] = 1 }
    }
    function unescape(s) {
      gsub(/\\f\[[^]]*\]/, "", s); gsub(/\\f\(../, "", s); gsub(/\\f./, "", s)
      gsub(/\\\(aq/, "\047", s); gsub(/\\\((dq|lq|rq)/, "\"", s)
      gsub(/\\\(em/, "--", s); gsub(/\\-/, "-", s)
      gsub(/\\[ ~]/, " ", s); gsub(/\\[&|^]/, "", s); gsub(/\\e/, "\\", s)
      return s
    }
    # The arguments of a font macro, quotes honoured: joined by blanks for
    # .B and .I, run together for the alternating ones (.BR, .IR, ...).
    function macroText(line,    name, rest, args, n, i, c, quoted, arg, text) {
      name = line; sub(/[ \t].*$/, "", name)
      rest = line; if (!sub(/^[^ \t]+[ \t]+/, "", rest)) rest = ""
      n = 0; arg = ""; quoted = 0; inArg = 0
      for (i = 1; i <= length(rest); i++) {
        c = substr(rest, i, 1)
        if (c == "\"") { if (quoted && substr(rest, i + 1, 1) == "\"") { arg = arg c; i++ } else { quoted = !quoted; inArg = 1 } continue }
        if (!quoted && (c == " " || c == "\t")) { if (inArg) { args[++n] = arg; arg = ""; inArg = 0 } continue }
        arg = arg c; inArg = 1
      }
      if (inArg) args[++n] = arg
      text = ""
      for (i = 1; i <= n; i++) text = text ((name == ".B" || name == ".I") && i > 1 ? " " : "") args[i]
      return text
    }
    function flush() {
      if (state != "") print section "\t" tag "\t" body
      state = ""; tag = ""; body = ""
    }
    function add(text) {
      text = unescape(text)
      if (state == "tag") { tag = text; state = "body"; return }
      body = body == "" ? text : (joined ? body text : body " " text)
      joined = 0
    }
    /^\.\\"/ { next }
    /^\.SH/ {
      flush()
      section = $0; sub(/^\.SH[ \t]*/, "", section); gsub(/"/, "", section)
      inSection = section in wanted
      next
    }
    !inSection { next }
    /^\.TP/ { flush(); state = "tag"; next }
    /^\.(B|I|BR|RB|IR|RI|BI|IB)([ \t]|$)/ { if (state != "") add(macroText($0)); next }
    /^\./ { if (state == "body") { flush() } next }     # any other request ends the paragraph
    { if (state != "") { line = $0; if (sub(/\\c$/, "", line)) { add(line); joined = 1 } else add(line) } }
    END { flush() }
  ' "$1"
}

compare() {  # readme-file man-file
  local readme=$1 man=$2
  awk -F'\t' -v readmeName="$readme" -v manName="$man" -v sections="$shared_sections" '
    BEGIN {
      n = split(sections, lines, "\n")
      for (i = 1; i <= n; i++) { split(lines[i], pair, "\t"); manSection[pair[1]] = pair[2]; order[i] = pair[1] }
      sectionCount = n
    }
    FILENAME == ARGV[1] { r[$1, $2] = $3; rKeys[$1] = rKeys[$1] (rKeys[$1] == "" ? "" : ", ") "\"" $2 "\""; rCount[$1]++; rAt[$1, rCount[$1]] = $2; next }
    { m[$1, $2] = $3; mKeys[$1] = mKeys[$1] (mKeys[$1] == "" ? "" : ", ") "\"" $2 "\""; mCount[$1]++; mAt[$1, mCount[$1]] = $2; next }
    function problem(text) { print "check-docs: " text > "/dev/stderr"; problems++ }
    END {
      for (s = 1; s <= sectionCount; s++) {
        rs = order[s]; ms = manSection[rs]
        if (!rCount[rs]) { problem(readmeName ": no table under \"## " rs "\""); continue }
        if (!mCount[ms]) { problem(manName ": no .TP entries in section " ms); continue }
        before = problems
        for (i = 1; i <= rCount[rs]; i++) {
          key = rAt[rs, i]
          if (!((ms, key) in m)) { problem(rs ": row \"" key "\" is in " readmeName " but not in " manName " (" ms ")"); continue }
          if (r[rs, key] != m[ms, key]) {
            problem(rs ": row \"" key "\" differs\n  " readmeName ": " r[rs, key] "\n  " manName ": " m[ms, key])
          }
        }
        for (i = 1; i <= mCount[ms]; i++) {
          key = mAt[ms, i]
          if (!((rs, key) in r)) problem(ms ": entry \"" key "\" is in " manName " but not in " readmeName " (" rs ")")
        }
        if (problems == before && rKeys[rs] != mKeys[ms]) {
          problem(rs ": the rows are in a different order\n  " readmeName ": " rKeys[rs] "\n  " manName ": " mKeys[ms])
        }
      }
      if (problems) { print "check-docs: " problems " difference(s) between " readmeName " and " manName > "/dev/stderr"; exit 1 }
    }
  ' <(readme_rows "$readme") <(man_rows "$man")
}

# Changes one row on one side of a scratch copy at a time, and expects the
# check to fail naming that row; the unchanged copy must pass.
# shellcheck disable=SC2016  # the sed scripts match Markdown backticks
self_test() {
  local failures=0
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/check-docs.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  expect() {  # name, row-the-message-must-name, sed-script, file-to-change (readme|man)
    local name=$1 row=$2 script=$3 side=$4
    cp "$root/README.md" "$scratch/README.md"
    cp "$root/docs/createtoken.1.in" "$scratch/createtoken.1.in"
    local target="$scratch/README.md"
    [[ $side == man ]] && target="$scratch/createtoken.1.in"
    sed -i -e "$script" "$target"
    if cmp -s "$target" "$([[ $side == man ]] && echo "$root/docs/createtoken.1.in" || echo "$root/README.md")"; then
      echo "self-test: $name: the edit changed nothing (the docs moved on?)" >&2
      failures=$((failures + 1))
      return
    fi
    local output status=0
    output=$(cd "$scratch" && compare README.md createtoken.1.in 2>&1) || status=$?
    if ((status == 0)) || ! grep -qF "\"$row\"" <<<"$output"; then
      echo "self-test: $name: expected a failure naming \"$row\", got status $status:" >&2
      echo "$output" >&2
      failures=$((failures + 1))
    else
      echo "self-test: $name: fails as it should:"
      echo "    ${output//$'\n'/$'\n'    }"
    fi
  }
  cp "$root/README.md" "$root/docs/createtoken.1.in" "$scratch/"
  if ! (cd "$scratch" && compare README.md createtoken.1.in); then
    echo "self-test: the unchanged copies do not pass" >&2
    failures=$((failures + 1))
  fi
  expect "a README meaning changed" "SSL_CERT_DIR" '/^| `SSL_CERT_DIR`/s/colon-separated/comma-separated/' readme
  expect "a man page limit changed" "TLS handshake, from the TCP connection" '/^TLS handshake/{n;s/10 s/20 s/}' man
  expect "a README row dropped" "1" '/^| `1` |/d' readme
  expect "a man page tag renamed" "SSLKEYLOGFILE_TOO" '/^\.SH ENVIRONMENT/,/^\.SH/{s/^\.B SSLKEYLOGFILE$/.B SSLKEYLOGFILE_TOO/}' man
  expect "two README rows swapped" "TZ" '/^| `TZ`/{h;d};/^| `SSLKEYLOGFILE`/G' readme
  # Markup and line breaks are not content: a reflowed entry still agrees.
  cp "$root/README.md" "$root/docs/createtoken.1.in" "$scratch/"
  sed -i -e '/^standard output or error is a pipe/{N;s/\n/ /}' -e 's/^\.B REQUEST_METHOD$/.BR REQUEST_METHOD ""/' \
    "$scratch/createtoken.1.in"
  if cmp -s "$scratch/createtoken.1.in" "$root/docs/createtoken.1.in" ||
    ! (cd "$scratch" && compare README.md createtoken.1.in); then
    echo "self-test: a reflowed manual page entry does not pass (or the edit changed nothing)" >&2
    failures=$((failures + 1))
  fi
  ((failures == 0)) && echo "self-test: passed"
  ((failures == 0))
}

case "${1:-}" in
  --self-test) self_test ;;
  "") (cd "$root" && compare README.md docs/createtoken.1.in) ;;
  *) compare "$1" "${2:?usage: check-docs.sh [README MANPAGE] | --self-test}" ;;
esac
