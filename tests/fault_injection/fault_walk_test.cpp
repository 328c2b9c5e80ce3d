// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// The built createtoken against the stand-in (through its CONNECT proxy),
// with the fault shim (fault_shim.c) preloaded: the Nth allocation of a run
// fails, or every one from the Nth on, or the Nth socket call meets EAGAIN
// or EINTR, for N over the whole run. Every run must end in one of three
// ways: status 0 with both lines exactly; status 1 with exactly one dated
// line; or a crash whose innermost frames lie in a library, at a site on
// the list below. A crash in the program's own code, a second line, a lost
// secret or a hang fails the walk.
//
// A clean run is counted first. By default the walk is thinned so that it
// takes seconds: the first and last hundred N and an even spread between;
// FAULT_WALK_FULL=1 walks every N (scripts/fault-walk.sh), FAULT_WALK_AT
// only the N it lists, showing each ending in full. FAULT_WALK_JOBS runs
// that many at once (default 2).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

namespace {

using standin::server;
using testing_support::CommandOptions;
using testing_support::CommandRun;
using testing_support::describe;

/// Far beyond any run here, faulted or not, which ends in well under a
/// second: a run still going then waits for something that never comes.
/// FAULT_WALK_PATIENCE_MS sets another (to see whether such a run ends).
std::chrono::milliseconds patience() {
    const char* text = std::getenv("FAULT_WALK_PATIENCE_MS");
    return std::chrono::milliseconds(text != nullptr ? std::atol(text) : 5'000);
}

const std::string kIssuedLines = "client-id    : cid-1\nclient-secret: sec/ret+1\n";
constexpr const char* kCredentials = R"({"id":"42","client_id":"cid-1","client_secret":"sec/ret+1"})";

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

/// Lines that a library writes to standard error of its own accord, before
/// the program's own output; each described in docs/robustness.md.
const char* const kListedLibraryLines[] = {
    // GnuTLS (loaded with libcurl, unused by it here) reports a failed
    // allocation in its load-time initialiser on standard error.
    R"(Error in GnuTLS initialization: [^\n]*\n)",
};

enum class Ending {
    Registered,
    OutOfMemoryLine,
    OtherFailureLine,
    ListedLibraryCrash,
    ListedLibraryWait,
    // Each of these fails the walk.
    ProgramCrash,
    UnlistedLibraryCrash,
    WrongOutput,
};

const char* name(Ending ending) {
    switch (ending) {
        case Ending::Registered: return "registered (status 0, both lines)";
        case Ending::OutOfMemoryLine: return "failure line \"out of memory\"";
        case Ending::OtherFailureLine: return "failure line, another reason";
        case Ending::ListedLibraryCrash: return "crash at a listed library site";
        case Ending::ListedLibraryWait: return "a wait at a listed library site, until a time limit";
        case Ending::ProgramCrash: return "crash in own code";
        case Ending::UnlistedLibraryCrash: return "crash at an unlisted library site";
        case Ending::WrongOutput: return "wrong output, status or hang";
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
    std::string detail;       // the failure message, or the crash site
    std::string libraryLine;  // a listed library's line before the program's own output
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

Classified classify(const CommandRun& run, const std::string& backtraceFile) {
    static const std::regex kFailureLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n)");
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
    if (run.termSignal != 0) {
        const auto frames = readBacktrace(backtraceFile);
        if (frames.empty()) {
            return {Ending::WrongOutput,
                    "killed by signal " + std::to_string(run.termSignal) + ", no backtrace; " + describe(run)};
        }
        return classifyCrash(frames);
    }
    std::string err = run.err;
    std::string libraryLine;
    for (const char* listed : kListedLibraryLines) {
        std::smatch found;
        if (std::regex_search(err, found, std::regex(listed), std::regex_constants::match_continuous)) {
            libraryLine = found.str();
            err.erase(0, libraryLine.size());
        }
    }
    std::optional<Classified> own;
    if (run.exitStatus == 0 && run.out == kIssuedLines && err.empty()) {
        own = {Ending::Registered, ""};
    } else if (run.exitStatus == 1 && run.out.empty() && std::regex_match(err, kFailureLine)) {
        const std::string message = err.substr(20, err.size() - 21);
        own = {message == "out of memory" ? Ending::OutOfMemoryLine : Ending::OtherFailureLine, message};
    }
    if (!own) {
        return {Ending::WrongOutput, describe(run)};
    }
    own->libraryLine = libraryLine.empty() ? "" : libraryLine.substr(0, libraryLine.size() - 1);
    return *own;
}

/// What the shim counted in one run (its struct fault_counts).
struct Counts {
    unsigned long allocations = 0;
    unsigned long ioCalls = 0;
    unsigned long injected = 0;
};

Counts readCounts(const std::string& file) {
    Counts counts;
    std::ifstream in(file, std::ios::binary);
    unsigned long words[3] = {};
    in.read(reinterpret_cast<char*>(words), sizeof words);
    counts.allocations = words[0];
    counts.ioCalls = words[1];
    counts.injected = words[2];
    return counts;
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

/// Every N from 1 to the clean run's `count` and a margin past it in the
/// full walk; else the first and the last `edge` N of the clean run, about
/// `spread` more evenly between, and ten spread over the margin.
std::vector<unsigned long> walkOver(unsigned long count, unsigned long edge, unsigned long spread) {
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
    return {chosen.begin(), chosen.end()};
}

struct Fault {
    const char* mode;  // FAULT_MODE
    bool persist = false;
    const char* error = "EAGAIN";  // FAULT_ERRNO, io only
};

class FaultWalk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        clean_ = std::nullopt;
        if (!testing_support::underWrapper()) {
            clean_ = countCleanRun();
        }
    }

    void SetUp() override {
        if (testing_support::underWrapper()) {
            GTEST_SKIP() << "the shim replaces the allocator, which a wrapper such as valgrind does too";
        }
        ASSERT_TRUE(clean_) << "the clean run did not register";
    }

    static std::string scratch(const std::string& what, unsigned long n) {
        return ::testing::TempDir() + "fault-walk-" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(n);
    }

    static CommandOptions options(const Fault& fault, unsigned long n, const std::string& counts,
                                  const std::string& backtrace) {
        CommandOptions options;
        options.program = CREATETOKEN_BINARY;
        options.environment = testing_support::proxiedEnvironment();
        options.environment["LD_PRELOAD"] = FAULT_SHIM;
        options.environment["FAULT_MODE"] = fault.mode;
        options.environment["FAULT_AT"] = std::to_string(n);
        options.environment["FAULT_PERSIST"] = fault.persist ? "1" : "0";
        options.environment["FAULT_ERRNO"] = fault.error;
        options.environment["FAULT_COUNTS"] = counts;
        options.environment["FAULT_BACKTRACE"] = backtrace;
        options.environment["TZ"] = "UTC0";
        // A run that has not ended by then is sent SIGABRT, so that the
        // shim shows where it waits; it counts as not ending.
        options.timeLimit = patience() + std::chrono::milliseconds(5'000);
        options.signalToSend = SIGABRT;
        options.sendWhen = [started = std::chrono::steady_clock::now(), wait = patience()] {
            return std::chrono::steady_clock::now() - started > wait * testing_support::timeScale();
        };
        return options;
    }

    static std::optional<Counts> countCleanRun() {
        server().reset();
        server().script(boost::json::array{answer()});
        const std::string counts = scratch("clean-counts", 0);
        const CommandRun run = testing_support::runCommand(options({"count"}, 0, counts, scratch("clean-bt", 0)));
        const Counts counted = readCounts(counts);
        std::filesystem::remove(counts);
        EXPECT_EQ(run.out, kIssuedLines) << describe(run);
        EXPECT_EQ(run.exitStatus, 0);
        if (run.out != kIssuedLines || counted.allocations == 0) {
            return std::nullopt;
        }
        std::printf("fault walk: a clean run makes %lu allocations and %lu socket calls\n", counted.allocations,
                    counted.ioCalls);
        return counted;
    }

    static boost::json::object answer() {
        return {{"status", 200},
                {"headers", boost::json::array{boost::json::array{"content-type", "application/json"}}},
                {"body", kCredentials}};
    }

    /// Runs the command once for every N, `jobs()` at a time, and checks
    /// each ending; prints the figures of the walk.
    static void walk(const std::string& title, const Fault& fault, const std::vector<unsigned long>& ns) {
        server().reset();
        // Every run takes at most one answer; the ones left over do no harm.
        boost::json::array answers;
        for (size_t i = 0; i < ns.size(); ++i) {
            answers.push_back(answer());
        }
        server().script(answers);

        std::vector<Classified> endings(ns.size());
        std::vector<unsigned long> injected(ns.size());
        std::atomic<size_t> next{0};
        auto worker = [&] {
            for (size_t i; (i = next++) < ns.size();) {
                const std::string counts = scratch("counts", ns[i]) + fault.mode;
                const std::string backtrace = scratch("bt", ns[i]) + fault.mode;
                std::filesystem::remove(backtrace);
                const CommandRun run = testing_support::runCommand(options(fault, ns[i], counts, backtrace));
                endings[i] = classify(run, backtrace);
                injected[i] = readCounts(counts).injected;
                std::filesystem::remove(counts);
                std::filesystem::remove(backtrace);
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
        for (size_t i = 0; i < ns.size(); ++i) {
            ++byKind[endings[i].ending];
            faulted += injected[i] > 0 ? 1U : 0U;
            if (endings[i].ending == Ending::ListedLibraryCrash || endings[i].ending == Ending::ListedLibraryWait) {
                const std::string site = endings[i].detail.substr(0, endings[i].detail.find('\n'));
                ++sites[site];
                firstAt.emplace(site, ns[i]);
            }
            if (!endings[i].libraryLine.empty()) {
                ++sites["stderr first: " + endings[i].libraryLine];
            }
            if (onlySome()) {
                std::printf("fault walk: N=%lu: %s: %s%s%s\n", ns[i], name(endings[i].ending),
                            endings[i].detail.c_str(),
                            endings[i].libraryLine.empty() ? "" : "; stderr first: ", endings[i].libraryLine.c_str());
            }
            if (endings[i].ending == Ending::OtherFailureLine) {
                ++sites["failure line: " + endings[i].detail];
            }
            if (isViolation(endings[i].ending)) {
                ADD_FAILURE() << title << ", N=" << ns[i] << ": " << name(endings[i].ending) << "\n"
                              << endings[i].detail;
            }
        }
        if (onlySome()) {
            std::printf("fault walk: the stand-in took %zu whole requests, its proxy %zu tunnels\n",
                        server().requests().size(), server().proxyRequests().size());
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
    }

    static std::optional<Counts> clean_;
};

std::optional<Counts> FaultWalk::clean_;

TEST_F(FaultWalk, EachAllocationFailsOnce) {
    walk("the Nth allocation fails", {"alloc"}, walkOver(clean_->allocations, 100, 200));
}

TEST_F(FaultWalk, EveryAllocationFailsFromTheNthOn) {
    walk("every allocation from the Nth on fails", {"alloc", true}, walkOver(clean_->allocations, 20, 60));
}

TEST_F(FaultWalk, EachSocketCallMeetsEagainOnce) {
    walk("the Nth socket call meets EAGAIN", {"io", false, "EAGAIN"}, walkOver(clean_->ioCalls, 100, 100));
}

TEST_F(FaultWalk, EachSocketCallMeetsEintrOnce) {
    walk("the Nth socket call meets EINTR", {"io", false, "EINTR"}, walkOver(clean_->ioCalls, 100, 100));
}

}  // namespace
