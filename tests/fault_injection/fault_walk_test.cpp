// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// The built createtoken against the stand-in (through its CONNECT proxy),
// with the fault shim (fault_shim.c) preloaded: the Nth allocation of a run
// fails, or every one from the Nth on, or the Nth socket call meets EAGAIN
// or EINTR, or the Nth call of a library function whose failure the
// program checks fails, for N over the whole run. Every run must end in one
// of three ways: status 0 with both lines exactly; status 1 with exactly
// one failure line, dated in the run's time zone at a second the run
// lasted, its message "out of memory" or a reason after the first
// request's "Post ADDRESS: "; or a crash whose innermost frames lie in a
// library, at a site on the list below. A crash in the program's own code,
// a second line, a lost secret or a hang fails the walk. No run may
// register where the server's certificate is not trusted (no request may
// reach the stand-in then), nor once curl_global_init has failed; with
// standard error a pipe whose reader has gone, a failure ends by SIGPIPE.
//
// A clean run is counted first. By default the walk is thinned so that it
// takes seconds: the first and last hundred N, the allocations made inside
// the watched library calls (fault_shim.c) and those libssl makes as it
// sets up each verification, and an even spread between; FAULT_WALK_FULL=1
// walks every N (scripts/fault-walk.sh), FAULT_WALK_AT only the N it
// lists, showing each ending in full. FAULT_WALK_JOBS runs that many at
// once (default 2).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/json.hpp>

#include "support/command_runner.h"
#include "support/standin.h"

#ifndef CREATETOKEN_BINARY
#error "CREATETOKEN_BINARY must name the built createtoken"
#endif
#ifndef FAULT_SHIM
#error "FAULT_SHIM must name the built fault shim"
#endif
#ifndef CREATETOKEN_BUILT_IN_SERVER
#error "CREATETOKEN_BUILT_IN_SERVER must name the server built into createtoken"
#endif

namespace {

using standin::server;
using testing_support::CommandOptions;
using testing_support::CommandRun;
using testing_support::describe;
using testing_support::Sink;

/// Far beyond any run here, faulted or not, which ends in well under a
/// second: a run still going then waits for something that never comes.
/// FAULT_WALK_PATIENCE_MS sets another (to see whether such a run ends).
std::chrono::milliseconds patience() {
    const char* text = std::getenv("FAULT_WALK_PATIENCE_MS");
    return std::chrono::milliseconds(text != nullptr ? std::atol(text) : 5'000);
}

const std::string kIssuedLines = "client-id    : cid-1\nclient-secret: sec/ret+1\n";
constexpr const char* kCredentials = R"({"id":"42","client_id":"cid-1","client_secret":"sec/ret+1"})";
constexpr std::string_view kOutOfMemoryMessage = "out of memory";
const std::string kFirstAddress = std::string(CREATETOKEN_BUILT_IN_SERVER) + "/api/v1/apps";

/// The time zone of every run, a POSIX rule that needs no zone file: 5:45
/// ahead of UTC, so that a line dated in UTC, or in whole hours off it,
/// shows.
constexpr const char* kZone = "<+0545>-05:45";
constexpr std::time_t kZoneAheadOfUtc = 5 * 3600 + 45 * 60;

/// "YYYY/MM/DD HH:MM:SS " of `second` in a zone `ahead` of UTC, as the
/// failure line's rule writes it.
std::string stampAt(std::time_t second, std::time_t ahead = kZoneAheadOfUtc) {
    const std::time_t local = second + ahead;
    std::tm parts{};
    gmtime_r(&local, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

/// The seconds a run lasted, by the wall clock.
struct Span {
    std::time_t from = 0;
    std::time_t to = 0;
};

bool datedWithin(std::string_view stamp, Span span, std::time_t ahead = kZoneAheadOfUtc) {
    for (std::time_t second = span.from; second <= span.to; ++second) {
        if (stamp == stampAt(second, ahead)) {
            return true;
        }
    }
    return false;
}

/// Where a walk's runs go, and how they may end.
struct Scene {
    const char* port = "main";      ///< the stand-in's port that the built-in host lands on
    bool trusted = true;            ///< its chain leads to the trusted test CA; else no run may register
    bool stderrBrokenPipe = false;  ///< standard error a pipe whose reader has gone
};

const Scene kTrusted{};
const Scene kUntrusted{"unknownca", false};
const Scene kStderrBrokenPipe{"main", true, true};

/// A crash site that lies in a library and that the program cannot close
/// from its side: the first object below the C library's own frames, and
/// the exported function of it that the crash happened under.
struct LibrarySite {
    const char* object;  ///< regex over the object's file name
    const char* entry;   ///< regex over that library's outermost named frame
    const char* what;
};

/// Library faults that remain, each described with its reproduction in
/// docs/robustness.md.
const std::vector<LibrarySite> kListedLibrarySites = {
    // OpenSSL 3.6: SSL_set_connect_state returns nothing, and when an
    // allocation fails while it makes the new record layers, the SSL is
    // left without its read or its write layer. libcurl cannot tell, and its
    // next SSL_set0_rbio or SSL_set0_wbio calls through the layer that is
    // not there (before the handshake begins).
    {R"(libssl\.so\.3)", "SSL_set0_[rw]bio", "OpenSSL: no record layer after SSL_set_connect_state"},
    // OpenSSL 3.5, on a host whose system configuration names modules
    // (openssl_conf -> ssl_conf -> system_default): with every allocation
    // failing from the Nth on, loading them inside OPENSSL_init_ssl, which
    // curl_global_init calls, ends in OPENSSL_die. Before any connection.
    {R"(libcrypto\.so\.3)", "CONF_modules_load_file_ex",
     "OpenSSL: loading the configuration's modules dies without memory"},
};

/// Waits in a library that only the exchange's own limits end (the TLS
/// handshake's, 10 s, or the stall bound, five minutes): a run that has
/// not ended after patience() and waits there is counted apart, not as a
/// hang of the program's own.
const std::vector<LibrarySite> kListedLibraryWaits = {
    // libcurl 7.88 over h2 (nghttp2 1.52): after a failed allocation while
    // the request goes out or the answer comes in, a part of the exchange
    // is lost without an error, and the transfer waits for data that will
    // not come. It ends with "TLS handshake timeout after 10000 ms" or "no
    // data from the server for 300000 ms" (FAULT_WALK_PATIENCE_MS=330000
    // shows it).
    {R"(libcurl\.so\.4)", "curl_multi_perform|curl_multi_poll",
     "libcurl: a part of the exchange lost, the run ends at a time limit"},
};

enum class Ending {
    Registered,
    OutOfMemoryLine,
    OtherFailureLine,
    ListedLibraryCrash,
    ListedLibraryWait,
    EndedByBrokenPipe,
    // Each of these fails the walk.
    ProgramCrash,
    UnlistedLibraryCrash,
    WrongOutput,
    RegisteredAgainstTheRules,
};

const char* name(Ending ending) {
    switch (ending) {
        case Ending::Registered: return "registered (status 0, both lines)";
        case Ending::OutOfMemoryLine: return "failure line \"out of memory\"";
        case Ending::OtherFailureLine: return "failure line, another reason";
        case Ending::ListedLibraryCrash: return "crash at a listed library site";
        case Ending::ListedLibraryWait: return "a wait at a listed library site, until a time limit";
        case Ending::EndedByBrokenPipe: return "ended by SIGPIPE, standard error a broken pipe";
        case Ending::ProgramCrash: return "crash in own code";
        case Ending::UnlistedLibraryCrash: return "crash at an unlisted library site";
        case Ending::WrongOutput: return "wrong output, status or hang";
        case Ending::RegisteredAgainstTheRules:
            return "registered with an untrusted certificate or after a checked call failed";
    }
    return "?";
}

bool isViolation(Ending ending) { return ending >= Ending::ProgramCrash; }

struct Frame {
    std::string object;  // file name without its directory
    std::string path;
    std::string offset;  // 0x..., for addr2line
    std::string symbol;  // "-" when none is exported there
};

std::vector<Frame> readBacktrace(const std::string& file) {
    std::vector<Frame> frames;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        Frame frame;
        words >> frame.path >> frame.offset >> frame.symbol;
        frame.object = std::filesystem::path(frame.path).filename();
        frames.push_back(frame);
    }
    return frames;
}

bool isCLibraryOrShim(const Frame& frame) {
    static const std::regex kSkipped(R"(libc\.so\.6|ld-linux.*\.so\.2|linux-vdso\.so\.1|fault_shim\.so|\?)");
    return std::regex_match(frame.object, kSkipped);
}

const std::string& programObject() {
    static const std::string object = std::filesystem::path(CREATETOKEN_BINARY).filename();
    return object;
}

/// Function names of the program's own frames, by addr2line.
std::string symbolise(const std::vector<Frame>& frames) {
    std::string command = "addr2line -f -C -e " + std::string(CREATETOKEN_BINARY);
    bool any = false;
    for (const Frame& frame : frames) {
        if (frame.object == programObject()) {
            command += " " + frame.offset;
            any = true;
        }
    }
    if (!any) {
        return "";
    }
    std::string text;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            text.append(buffer, got);
        }
        pclose(pipe);
    }
    return text;
}

std::string show(const std::vector<Frame>& frames, const std::string& symbols) {
    std::string text;
    for (const Frame& frame : frames) {
        text += "  " + frame.object + " " + frame.offset + " " + frame.symbol + "\n";
    }
    if (!symbols.empty()) {
        text += " own frames:\n" + symbols;
    }
    return text;
}

struct Classified {
    Ending ending;
    std::string detail;  // the failure message, or the crash site
};

/// The library and the outermost of its exported functions that the
/// innermost frames below the C library's and the shim's lie in; nullopt
/// when they are the program's own.
std::optional<std::pair<std::string, std::string>> librarySite(const std::vector<Frame>& frames) {
    size_t top = 0;
    while (top < frames.size() && isCLibraryOrShim(frames[top])) {
        ++top;
    }
    if (top == frames.size() || frames[top].object == programObject()) {
        return std::nullopt;
    }
    const std::string library = frames[top].object;
    std::string entry = "-";
    for (size_t i = top; i < frames.size() && frames[i].object == library; ++i) {
        if (frames[i].symbol != "-") {
            entry = frames[i].symbol;
        }
    }
    return std::pair{library, entry};
}

const LibrarySite* findListed(const std::vector<LibrarySite>& list, const std::pair<std::string, std::string>& site) {
    for (const LibrarySite& listed : list) {
        if (std::regex_match(site.first, std::regex(listed.object)) &&
            std::regex_match(site.second, std::regex(listed.entry))) {
            return &listed;
        }
    }
    return nullptr;
}

Classified classifyCrash(const std::vector<Frame>& frames) {
    const auto site = librarySite(frames);
    if (!site) {
        return {Ending::ProgramCrash, show(frames, symbolise(frames))};
    }
    const std::string where = site->first + " under " + site->second;
    if (const LibrarySite* listed = findListed(kListedLibrarySites, *site)) {
        return {Ending::ListedLibraryCrash, where + " (" + listed->what + ")\n" + show(frames, "")};
    }
    return {Ending::UnlistedLibraryCrash, where + "\n" + show(frames, symbolise(frames))};
}

/// The library calls whose failure the program checks, in the shim's order
/// (its enum watched).
/// and the program's load of the time zone.
/// and the verifier's first look at its context, which ends libssl's
/// set-up of a verification.
enum Watched { kCurlGlobalInit, kStoreContextNew, kStoreAddLookup, kTzset, kVerifierStart, kWatchedCalls };
const char* const kWatchedNames[kWatchedCalls] = {"curl_global_init", "X509_STORE_CTX_new", "X509_STORE_add_lookup",
                                                  "tzset", "X509_STORE_CTX_get0_store"};

/// The program's calls of one of them (the shim's struct watched_calls).
struct WatchedCalls {
    unsigned long calls = 0;
    unsigned long failed = 0;
    /// The allocation count before and after each of the first calls.
    std::array<unsigned long, 4> before{};
    std::array<unsigned long, 4> after{};
};

/// What the shim counted in one run (its struct fault_counts).
struct Counts {
    unsigned long allocations = 0;
    unsigned long ioCalls = 0;
    unsigned long injected = 0;
    std::array<WatchedCalls, kWatchedCalls> watched{};

    /// After this, the run must not register: libcurl would set itself up
    /// again, unchecked.
    bool libcurlSetUpFailed() const { return watched[kCurlGlobalInit].failed > 0; }
};

Counts readCounts(const std::string& file) {
    Counts counts;
    std::ifstream in(file, std::ios::binary);
    std::array<unsigned long, 3 + kWatchedCalls * 10> words{};  // as the shim lays them out
    in.read(reinterpret_cast<char*>(words.data()), sizeof words);
    counts.allocations = words[0];
    counts.ioCalls = words[1];
    counts.injected = words[2];
    for (size_t i = 0; i < kWatchedCalls; ++i) {
        const unsigned long* at = words.data() + 3 + i * 10;
        WatchedCalls& calls = counts.watched[i];
        calls.calls = at[0];
        calls.failed = at[1];
        std::copy(at + 2, at + 6, calls.before.begin());
        std::copy(at + 6, at + 10, calls.after.begin());
    }
    return counts;
}

/// Whether a failure line's message is one the program can write: "out of
/// memory", or a reason of printable characters after the first request's
/// "Post ADDRESS: " (every failure of a walk's run comes from that request).
bool knownFailureMessage(std::string_view message) {
    if (message == kOutOfMemoryMessage) {
        return true;
    }
    const std::string prefix = "Post " + kFirstAddress + ": ";
    if (!message.starts_with(prefix) || message.size() == prefix.size()) {
        return false;
    }
    return std::all_of(message.begin(), message.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
}

/// `zoneUnloaded`: an allocation failed at or before the load of the time
/// zone, which then falls back to UTC (it cannot be loaded without memory).
Classified classify(const CommandRun& run, const std::string& backtraceFile, const Scene& scene, Span span,
                    const Counts& counts, bool zoneUnloaded) {
    if (run.signalSent || run.timedOut) {
        const auto frames = readBacktrace(backtraceFile);
        const auto site = librarySite(frames);
        if (const LibrarySite* listed = site ? findListed(kListedLibraryWaits, *site) : nullptr) {
            return {Ending::ListedLibraryWait,
                    site->first + " under " + site->second + " (" + listed->what + ")\n" + show(frames, "")};
        }
        return {Ending::WrongOutput, "did not end within " + std::to_string(patience().count()) + " ms; " +
                                         describe(run) + "; where it waited:\n" + show(frames, symbolise(frames))};
    }
    if (run.termSignal == SIGPIPE && scene.stderrBrokenPipe && run.out.empty()) {
        return {Ending::EndedByBrokenPipe, ""};
    }
    if (run.termSignal != 0) {
        const auto frames = readBacktrace(backtraceFile);
        if (frames.empty()) {
            return {Ending::WrongOutput,
                    "killed by signal " + std::to_string(run.termSignal) + ", no backtrace; " + describe(run)};
        }
        return classifyCrash(frames);
    }
    const std::string& err = run.err;
    constexpr size_t kStampSize = std::string_view("YYYY/MM/DD HH:MM:SS ").size();
    std::optional<Classified> own;
    if (run.exitStatus == 0 && run.out == kIssuedLines && err.empty()) {
        if (!scene.trusted || counts.libcurlSetUpFailed()) {
            return {Ending::RegisteredAgainstTheRules, describe(run)};
        }
        own = {Ending::Registered, ""};
    } else if (run.exitStatus == 1 && run.out.empty() && err.size() > kStampSize && err.ends_with('\n') &&
               err.find('\n') == err.size() - 1) {
        const std::string stamp = err.substr(0, kStampSize);
        const std::string message = err.substr(kStampSize, err.size() - kStampSize - 1);
        if (!datedWithin(stamp, span) && !(zoneUnloaded && datedWithin(stamp, span, 0))) {
            return {Ending::WrongOutput, "not dated in " + std::string(kZone) + " between " + stampAt(span.from) +
                                             "and " + stampAt(span.to) + "; " + describe(run)};
        }
        if (!knownFailureMessage(message)) {
            return {Ending::WrongOutput, "a failure line of no known form; " + describe(run)};
        }
        own = {message == kOutOfMemoryMessage ? Ending::OutOfMemoryLine : Ending::OtherFailureLine, message};
    }
    if (!own) {
        return {Ending::WrongOutput, describe(run)};
    }
    return *own;
}

bool fullWalk() {
    const char* full = std::getenv("FAULT_WALK_FULL");
    return full != nullptr && std::string_view(full) == "1";
}

/// FAULT_WALK_AT: a comma-separated list of N to run alone, each ending
/// shown in full (to reproduce one case).
std::vector<unsigned long> onlyAt() {
    std::vector<unsigned long> ns;
    const char* text = std::getenv("FAULT_WALK_AT");
    std::istringstream list(text != nullptr ? text : "");
    for (std::string item; std::getline(list, item, ',');) {
        ns.push_back(std::stoul(item));
    }
    return ns;
}

bool onlySome() { return !onlyAt().empty(); }

unsigned jobs() {
    const char* text = std::getenv("FAULT_WALK_JOBS");
    const int wanted = text != nullptr ? std::atoi(text) : 2;
    return static_cast<unsigned>(std::clamp(wanted, 1, 16));
}

/// A margin past a clean run's count: a faulted run may make more calls
/// on its failure path than a clean one does in all.
unsigned long withMargin(unsigned long count) { return count + count / 20 + 10; }

/// The N of the allocations that a clean run made inside the watched
/// library calls (the first few of each).
std::vector<unsigned long> insideCheckedCalls(const Counts& clean) {
    std::vector<unsigned long> ns;
    for (const WatchedCalls& calls : clean.watched) {
        for (size_t i = 0; i < std::min<size_t>(calls.calls, calls.before.size()); ++i) {
            for (unsigned long n = calls.before[i] + 1; n <= calls.after[i]; ++n) {
                ns.push_back(n);
            }
        }
    }
    return ns;
}

/// Allocations libssl makes as it sets up a verification, before it calls
/// the verifier: when one fails, the chain has not been judged at all.
constexpr unsigned long kVerificationSetUp = 64;

/// The N of the allocations a clean run made inside the watched library
/// calls (the first few of each), and of the last kVerificationSetUp
/// before each of the first verifications.
std::vector<unsigned long> aroundCheckedCalls(const Counts& clean) {
    std::vector<unsigned long> ns = insideCheckedCalls(clean);
    const WatchedCalls& verifier = clean.watched[kVerifierStart];
    for (size_t i = 0; i < std::min<size_t>(verifier.calls, verifier.before.size()); ++i) {
        const unsigned long start = verifier.before[i];
        for (unsigned long n = start > kVerificationSetUp ? start - kVerificationSetUp + 1 : 1; n <= start; ++n) {
            ns.push_back(n);
        }
    }
    return ns;
}

/// Every N from 1 to the clean run's `count` and a margin past it in the
/// full walk; else the first and the last `edge` N of the clean run, about
/// `spread` more evenly between, ten spread over the margin, and `also`.
std::vector<unsigned long> walkOver(unsigned long count, unsigned long edge, unsigned long spread,
                                    const std::vector<unsigned long>& also = {}) {
    if (onlySome()) {
        return onlyAt();
    }
    const unsigned long last = withMargin(count);
    std::vector<unsigned long> ns;
    if (fullWalk() || count <= 2 * edge + spread) {
        for (unsigned long n = 1; n <= last; ++n) {
            ns.push_back(n);
        }
        return ns;
    }
    std::set<unsigned long> chosen;
    for (unsigned long n = 1; n <= edge; ++n) {
        chosen.insert(n);
        chosen.insert(count + 1 - n);
    }
    const unsigned long step = std::max(1UL, (count - 2 * edge) / spread);
    for (unsigned long n = edge + 1; n <= count - edge; n += step) {
        chosen.insert(n);
    }
    for (unsigned long n = count + 1; n <= last; n += std::max(1UL, (last - count) / 10)) {
        chosen.insert(n);
    }
    chosen.insert(also.begin(), also.end());
    return {chosen.begin(), chosen.end()};
}

struct Fault {
    const char* mode;  // FAULT_MODE
    bool persist = false;
    const char* error = "EAGAIN";  // FAULT_ERRNO, io only
    const char* call = "";         // FAULT_CALL, call only
};

/// One run of a walk, as it ended.
struct Walked {
    unsigned long n = 0;
    Classified ending;
    Counts counts;
};

class FaultWalk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        clean_ = std::nullopt;
        untrustedClean_ = std::nullopt;
        if (!testing_support::underWrapper()) {
            clean_ = countCleanRun(kTrusted);
            untrustedClean_ = countCleanRun(kUntrusted);
        }
    }

    void SetUp() override {
        if (testing_support::underWrapper()) {
            GTEST_SKIP() << "the shim replaces the allocator, which a wrapper such as valgrind does too";
        }
        ASSERT_TRUE(clean_) << "the clean run did not register";
        ASSERT_TRUE(untrustedClean_) << "the clean run with an untrusted certificate did not end with a failure line";
    }

    static const Counts& cleanRun(const Scene& scene) { return scene.trusted ? *clean_ : *untrustedClean_; }

    static std::string scratch(const std::string& what, unsigned long n) {
        return ::testing::TempDir() + "fault-walk-" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(n);
    }

    static CommandOptions options(const Fault& fault, unsigned long n, const std::string& counts,
                                  const std::string& backtrace, const Scene& scene) {
        CommandOptions options;
        options.program = CREATETOKEN_BINARY;
        options.environment = testing_support::proxiedEnvironment();
        options.environment["LD_PRELOAD"] = FAULT_SHIM;
        options.environment["FAULT_MODE"] = fault.mode;
        options.environment["FAULT_AT"] = std::to_string(n);
        options.environment["FAULT_PERSIST"] = fault.persist ? "1" : "0";
        options.environment["FAULT_ERRNO"] = fault.error;
        options.environment["FAULT_CALL"] = fault.call;
        options.environment["FAULT_COUNTS"] = counts;
        options.environment["FAULT_BACKTRACE"] = backtrace;
        options.environment["TZ"] = kZone;
        if (scene.stderrBrokenPipe) {
            options.err = Sink::brokenPipe();
        }
        // A run that has not ended by then is sent SIGABRT, so that the
        // shim shows where it waits; it counts as not ending.
        options.timeLimit = patience() + std::chrono::milliseconds(5'000);
        options.signalToSend = SIGABRT;
        options.sendWhen = [started = std::chrono::steady_clock::now(), wait = patience()] {
            return std::chrono::steady_clock::now() - started > wait * testing_support::timeScale();
        };
        return options;
    }

    /// The stand-in answers each of `runs` runs once, on the scene's port.
    static void prepareServer(const Scene& scene, size_t runs) {
        server().reset();
        if (std::string_view(scene.port) != "main") {
            const std::string host =
                std::string(CREATETOKEN_BUILT_IN_SERVER).substr(std::string_view("https://").size());
            server().scriptProxy(boost::json::serialize(boost::json::object{{"map", {{host, scene.port}}}}));
        }
        // Every run takes at most one answer; the ones left over do no harm.
        boost::json::array answers;
        for (size_t i = 0; i < runs; ++i) {
            answers.push_back(answer());
        }
        server().script(answers);
    }

    static Walked runOnce(const Fault& fault, unsigned long n, const Scene& scene) {
        const std::string counts = scratch("counts", n) + fault.mode + fault.call + scene.port;
        const std::string backtrace = scratch("bt", n) + fault.mode + fault.call + scene.port;
        std::filesystem::remove(backtrace);
        const std::time_t from = std::time(nullptr);
        const CommandRun run = testing_support::runCommand(options(fault, n, counts, backtrace, scene));
        const Span span{from, std::time(nullptr)};
        Walked walked{n, {}, readCounts(counts)};
        const WatchedCalls& zone = walked.counts.watched[kTzset];
        const bool zoneUnloaded = std::string_view(fault.mode) == "alloc" &&
                                  (zone.calls == 0 || (n <= zone.after[0] && (fault.persist || n > zone.before[0])));
        walked.ending = classify(run, backtrace, scene, span, walked.counts, zoneUnloaded);
        std::filesystem::remove(counts);
        std::filesystem::remove(backtrace);
        return walked;
    }

    /// A run without faults: it registers, or with an untrusted
    /// certificate ends with a failure line without a request.
    static std::optional<Counts> countCleanRun(const Scene& scene) {
        prepareServer(scene, 1);
        const Walked clean = runOnce({"count"}, 0, scene);
        const Ending expected = scene.trusted ? Ending::Registered : Ending::OtherFailureLine;
        EXPECT_EQ(name(clean.ending.ending), std::string(name(expected))) << clean.ending.detail;
        if (clean.ending.ending != expected || clean.counts.allocations == 0) {
            return std::nullopt;
        }
        std::printf("fault walk: a clean run%s makes %lu allocations and %lu socket calls",
                    scene.trusted ? "" : " with an untrusted certificate", clean.counts.allocations,
                    clean.counts.ioCalls);
        for (size_t i = 0; i < kWatchedCalls; ++i) {
            std::printf("%s %lu %s", i == 0 ? "; it calls" : ",", clean.counts.watched[i].calls, kWatchedNames[i]);
        }
        std::printf("\n");
        return clean.counts;
    }

    static boost::json::object answer() {
        return {{"status", 200},
                {"headers", boost::json::array{boost::json::array{"content-type", "application/json"}}},
                {"body", kCredentials}};
    }

    /// Runs the command once for every N, `jobs()` at a time, and checks
    /// each ending; prints the figures of the walk.
    static std::vector<Walked> walk(const std::string& title, const Fault& fault, const std::vector<unsigned long>& ns,
                                    const Scene& scene = kTrusted) {
        prepareServer(scene, ns.size());
        std::vector<Walked> walked(ns.size());
        std::atomic<size_t> next{0};
        auto worker = [&] {
            for (size_t i; (i = next++) < ns.size();) {
                walked[i] = runOnce(fault, ns[i], scene);
            }
        };
        std::vector<std::thread> workers;
        for (unsigned j = 0; j < jobs(); ++j) {
            workers.emplace_back(worker);
        }
        for (auto& w : workers) {
            w.join();
        }

        std::map<Ending, size_t> byKind;
        std::map<std::string, size_t> sites;
        std::map<std::string, unsigned long> firstAt;
        size_t faulted = 0;
        std::vector<Classified> endings;
        for (const Walked& one : walked) {
            endings.push_back(one.ending);
        }
        for (size_t i = 0; i < ns.size(); ++i) {
            ++byKind[endings[i].ending];
            faulted += walked[i].counts.injected > 0 ? 1U : 0U;
            if (endings[i].ending == Ending::ListedLibraryCrash || endings[i].ending == Ending::ListedLibraryWait) {
                const std::string site = endings[i].detail.substr(0, endings[i].detail.find('\n'));
                ++sites[site];
                firstAt.emplace(site, ns[i]);
            }
            if (onlySome()) {
                std::printf("fault walk: N=%lu: %s: %s\n", ns[i], name(endings[i].ending), endings[i].detail.c_str());
            }
            if (endings[i].ending == Ending::OtherFailureLine) {
                ++sites["failure line: " + endings[i].detail];
            }
            if (isViolation(endings[i].ending)) {
                ADD_FAILURE() << title << ", N=" << ns[i] << ": " << name(endings[i].ending) << "\n"
                              << endings[i].detail;
            }
        }
        const size_t requests = server().requests().size();
        if (onlySome()) {
            std::printf("fault walk: the stand-in took %zu whole requests, its proxy %zu tunnels\n", requests,
                        server().proxyRequests().size());
        }
        if (!scene.trusted) {
            EXPECT_EQ(requests, 0U) << title << ": a request went out over a chain that is not trusted";
        }
        std::printf("fault walk: %s: %zu runs, N from %lu to %lu (%s), %zu with a fault injected\n", title.c_str(),
                    ns.size(), ns.empty() ? 0 : ns.front(), ns.empty() ? 0 : ns.back(),
                    fullWalk() ? "every N" : "thinned", faulted);
        for (const auto& [kind, count] : byKind) {
            std::printf("fault walk:   %6zu  %s\n", count, name(kind));
        }
        for (const auto& [site, count] : sites) {
            const auto first = firstAt.find(site);
            std::printf("fault walk:   %6zu  at %s", count, site.c_str());
            if (first != firstAt.end()) {
                std::printf(" (first at N=%lu)", first->second);
            }
            std::printf("\n");
        }
        std::fflush(stdout);
        return walked;
    }

    static std::optional<Counts> clean_;
    static std::optional<Counts> untrustedClean_;
};

std::optional<Counts> FaultWalk::clean_;
std::optional<Counts> FaultWalk::untrustedClean_;

TEST_F(FaultWalk, EachAllocationFailsOnce) {
    walk("the Nth allocation fails", {"alloc"}, walkOver(clean_->allocations, 100, 200, aroundCheckedCalls(*clean_)));
}

TEST_F(FaultWalk, EachAllocationFailsOnceWithAnUntrustedCertificate) {
    walk("the Nth allocation fails, the certificate untrusted", {"alloc"},
         walkOver(untrustedClean_->allocations, 50, 100, aroundCheckedCalls(*untrustedClean_)), kUntrusted);
}

TEST_F(FaultWalk, EveryAllocationFailsFromTheNthOn) {
    walk("every allocation from the Nth on fails", {"alloc", true}, walkOver(clean_->allocations, 20, 60));
}

// "out of memory" written inside a transfer, with the run's SIGPIPE
// ignored, must still end the run by it: from an N inside the
// verification, which runs in the handshake, the first failed operator new
// is the verifier's.
TEST_F(FaultWalk, EveryAllocationFailsFromTheNthOnWithStandardErrorABrokenPipe) {
    walk("every allocation from the Nth on fails, standard error a broken pipe", {"alloc", true},
         walkOver(clean_->allocations, 20, 60, aroundCheckedCalls(*clean_)), kStderrBrokenPipe);
}

// Each call the program makes of a checked library function fails in turn,
// as that function reports a failure.
TEST_F(FaultWalk, EachCheckedLibraryCallFails) {
    struct Row {
        const char* name;
        Watched call;
        Scene scene;
    };
    const Row rows[] = {
        {"curl_global_init", kCurlGlobalInit, kTrusted},
        {"X509_STORE_CTX_new", kStoreContextNew, kTrusted},
        {"X509_STORE_CTX_new, the certificate untrusted", kStoreContextNew, kUntrusted},
        {"X509_STORE_add_lookup", kStoreAddLookup, kTrusted},
        {"X509_STORE_add_lookup, the certificate untrusted", kStoreAddLookup, kUntrusted},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const unsigned long calls = cleanRun(row.scene).watched[row.call].calls;
        ASSERT_GT(calls, 0U) << "a clean run makes no such call";
        std::vector<unsigned long> ns;
        for (unsigned long n = 1; n <= calls + 1; ++n) {
            ns.push_back(n);
        }
        const auto walked = walk(std::string("the Nth call fails: ") + row.name,
                                 {"call", false, "", kWatchedNames[row.call]}, onlySome() ? onlyAt() : ns, row.scene);
        if (row.call == kCurlGlobalInit) {
            for (const Walked& one : walked) {
                if (one.counts.watched[kCurlGlobalInit].failed > 0) {
                    EXPECT_TRUE(
                        one.ending.detail.starts_with("Post " + kFirstAddress + ": cannot initialise libcurl: "))
                        << "N=" << one.n << ": " << one.ending.detail;
                }
            }
        }
    }
}

TEST_F(FaultWalk, EachSocketCallMeetsEagainOnce) {
    walk("the Nth socket call meets EAGAIN", {"io", false, "EAGAIN"}, walkOver(clean_->ioCalls, 100, 100));
}

TEST_F(FaultWalk, EachSocketCallMeetsEintrOnce) {
    walk("the Nth socket call meets EINTR", {"io", false, "EINTR"}, walkOver(clean_->ioCalls, 100, 100));
}

}  // namespace
