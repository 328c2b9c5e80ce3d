// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// Hostile servers, odd settings and outputs at the level of the built
// command: createtoken run as a shell would run it, its built-in host
// routed through the stand-in's CONNECT proxy to the port a row needs.
// Each run must end with the two lines or the one failure line, within a
// bound on its time and on its peak memory; it opens no file of its own and
// weakens no verification for another tool's variables. The exchange-level
// rows are in exchange_robustness_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "support/command_runner.h"
#include "support/standin.h"
#include "support/standin_answers.h"

#ifndef CREATETOKEN_BINARY
#error "CREATETOKEN_BINARY must name the built createtoken"
#endif
#ifndef OPENSSL_CONFIG_PROBE
#error "OPENSSL_CONFIG_PROBE must name the built openssl_config_probe"
#endif

namespace {

using namespace std::chrono_literals;
using standin::headerValues;
using standin::server;
using testing_support::answer;
using testing_support::CommandOptions;
using testing_support::CommandRun;
using testing_support::describe;
using testing_support::redirect;
using testing_support::runCommand;
using testing_support::script;
using testing_support::Sink;
using testing_support::text;
using testing_support::timeScale;
using testing_support::underWrapper;

namespace json = boost::json;

constexpr const char* kCredentials = R"({"id":42,"client_id":"cid-1","client_secret":"sec/ret+1"})";
const std::string kCap = "answer exceeds 1048576 bytes before its first JSON value ends";
constexpr long long kGiB = 1LL << 30;
constexpr long long kMiB = 1LL << 20;

const std::string kServer = CREATETOKEN_BUILT_IN_SERVER;
const std::string kHost = kServer.substr(std::string_view("https://").size());
const std::string kFirstAddress = kServer + "/api/v1/apps";
const std::string kIssuedLines = "client-id    : cid-1\nclient-secret: sec/ret+1\n";

/// Room over the peak memory of a plain registration that any run may
/// take: far more than the readers keep (at most the 1 MiB cap), far less
/// than the answers here would take if held whole.
constexpr long kMemoryRoomKb = 16 * 1024;

/// The built-in host lands on this stand-in port instead of main.
void routeHostTo(std::string_view port) {
    server().scriptProxy(json::serialize(json::object{{"map", {{kHost, port}}}}));
}

CommandOptions command() {
    CommandOptions options;
    options.program = CREATETOKEN_BINARY;
    options.environment = testing_support::proxiedEnvironment();
    return options;
}

/// The message of a failure line, after its date and time.
std::string failureMessage(const std::string& err) {
    static const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    if (err.size() < 21 || !std::regex_match(err.substr(0, 20), kStamp) || !err.ends_with('\n')) {
        ADD_FAILURE() << "not one dated failure line: \"" << err << "\"";
        return err;
    }
    return err.substr(20, err.size() - 21);
}

/// What a run of the command must end with.
struct Ending {
    std::string out;      ///< exact; the success lines or nothing
    std::string message;  ///< the failure line's message; empty on success
    bool prefixOnly = false;
};

Ending printsCredentials() { return {kIssuedLines, ""}; }
Ending failsWith(std::string message) { return {"", std::move(message)}; }
Ending failsStartingWith(std::string message) { return {"", std::move(message), true}; }

struct CommandRow {
    const char* name;
    const char* port;  ///< where the built-in host is routed
    std::vector<json::object> answers;
    Ending ending;
    std::chrono::milliseconds bound = 3s;
};

long baselineKb();

/// Checks a run's ending, the time it took and its peak memory.
void checkRun(const CommandRun& run, const Ending& ending, std::chrono::milliseconds bound) {
    EXPECT_EQ(run.out, ending.out) << describe(run);
    if (ending.message.empty()) {
        EXPECT_EQ(run.exitStatus, 0) << describe(run);
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_EQ(run.exitStatus, 1) << describe(run);
        const std::string message = failureMessage(run.err);
        if (ending.prefixOnly) {
            EXPECT_TRUE(message.starts_with(ending.message)) << message;
        } else {
            EXPECT_EQ(message, ending.message);
        }
    }
    EXPECT_LT(run.took, bound * timeScale()) << describe(run);
    if (!underWrapper()) {  // under a wrapper the figure is the wrapper's
        // The figure counts the test process as it was at the fork, which
        // grows as rows run (far more so under the sanitizers): the room is
        // over the larger of the two.
        EXPECT_LT(run.maxRssKb, std::max(baselineKb(), run.runnerRssKb) + kMemoryRoomKb) << describe(run);
    }
}

/// Runs the command once and checks it; returns the run for further checks.
CommandRun runAndCheck(const CommandOptions& options, const Ending& ending, std::chrono::milliseconds bound) {
    CommandRun run = runCommand(options);
    checkRun(run, ending, bound);
    return run;
}

/// The peak memory of a plain registration, measured once, before the
/// first run that is held to it.
long baselineKb() {
    static const long measured = [] {
        server().reset();
        server().script(json::array{answer(200, kCredentials)});
        const CommandRun run = runCommand(command());
        EXPECT_EQ(run.out, kIssuedLines) << describe(run);
        server().reset();
        return run.maxRssKb;
    }();
    return measured;
}

/// Runs the command once, with one variable set over the proxied
/// environment, against a stand-in that issues credentials, and checks the
/// run; returns it for further checks.
CommandRun runWithVariable(const char* variable, const std::string& value, const Ending& ending) {
    server().reset();
    server().script(json::array{answer(200, kCredentials)});
    CommandOptions options = command();
    options.environment[variable] = value;
    options.timeLimit = 5s;  // past the bound: a run that would hang is ended and seen
    return runAndCheck(options, ending, 3s);
}

void runCommandRows(const std::vector<CommandRow>& rows) {
    for (const CommandRow& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        routeHostTo(row.port);
        script(row.answers);
        runAndCheck(command(), row.ending, row.bound);
    }
}

class CommandRobustness : public ::testing::Test {
protected:
    void SetUp() override {
        baselineKb();
        server().reset();
    }
};

TEST_F(CommandRobustness, AnswersThatGoOnAfterTheirObject) {
    const std::string block(16 * 1024, 'x');
    runCommandRows({
        {"a stream without end after the object over h2",
         "main",
         {answer(200, kCredentials, {{"endless", block}})},
         printsCredentials()},
        {"the same over http/1.1", "h1", {answer(200, kCredentials, {{"endless", block}})}, printsCredentials()},
        {"silence after the object, the answer never ends",
         "main",
         {answer(200, kCredentials, {{"stall", "body"}})},
         printsCredentials()},
        {"the same over http/1.1", "h1", {answer(200, kCredentials, {{"stall", "body"}})}, printsCredentials()},
        {"4 GiB of gzip after the object",
         "main",
         {answer(200, kCredentials, {{"gzip", true}, {"fill", 4 * kGiB}})},
         printsCredentials()},
        {"50 MiB of blanks after the object",
         "h1",
         {answer(200, kCredentials, {{"fill", 50 * kMiB}})},
         printsCredentials()},
        {"a redirect whose body never ends",
         "main",
         {json::object{{"status", 302}, {"headers", json::array{json::array{"location", "/next"}}}, {"endless", block}},
          answer(200, kCredentials)},
         printsCredentials()},
    });
}

TEST_F(CommandRobustness, AnswersLargerThanTheCap) {
    // fill and endless make the bulk as it is sent, so that no process holds
    // it whole. Blanks end the reader's chunks one byte at a time, so a
    // string that is to reach the cap quickly is made of letters: a block
    // sent without end, or (under gzip, which takes only the body and fill)
    // a body that reaches the cap before the blanks begin.
    const std::string block(64 * 1024, 'x');
    const std::string letters(1024 * 1024, 'x');
    runCommandRows({
        {"a string member without end over h2",
         "main",
         {answer(200, R"({"id":42,"client_id":")", {{"endless", block}})},
         failsWith(kCap)},
        {"the same over http/1.1",
         "h1",
         {answer(200, R"({"id":42,"client_id":")", {{"endless", block}})},
         failsWith(kCap)},
        {"gzip that inflates to 4 GiB of blanks",
         "main",
         {answer(200, "", {{"gzip", true}, {"fill", 4 * kGiB}})},
         failsWith(kCap)},
        {"gzip that inflates to a 4 GiB string",
         "h1",
         {answer(200, R"({"client_secret":")" + letters, {{"gzip", true}, {"fill", 4 * kGiB}})},
         failsWith(kCap)},
        {"a refusal whose body inflates to 4 GiB",
         "main",
         {answer(422, R"({"error":")" + letters, {{"gzip", true}, {"fill", 4 * kGiB}})},
         failsWith("bad request: 422 Unprocessable Entity")},
    });
}

/// A home directory with the settings files of other tools: a .curlrc
/// that turns verification off, a .netrc with credentials for the
/// built-in host. Removed with the object.
class ToolHome {
public:
    ToolHome() {
        std::ofstream(dir_.file(".curlrc")) << "insecure\n";
        std::ofstream(dir_.file(".netrc")) << "machine " << kHost << " login netrc-user password netrc-password\n";
    }

    const std::string& path() const { return dir_.path(); }

private:
    testing_support::ScratchDir dir_;
};

/// Variables that other tools honour to trust `caFile` or to stop
/// verifying, and to find their settings files in `home`.
std::map<std::string, std::string> otherToolsVariables(const std::string& caFile, const ToolHome& home) {
    return {
        {"CURL_CA_BUNDLE", caFile},      {"REQUESTS_CA_BUNDLE", caFile},
        {"NODE_EXTRA_CA_CERTS", caFile}, {"GIT_SSL_CAINFO", caFile},
        {"SSL_NO_VERIFY", "1"},          {"NODE_TLS_REJECT_UNAUTHORIZED", "0"},
        {"GIT_SSL_NO_VERIFY", "1"},      {"PYTHONHTTPSVERIFY", "0"},
        {"CURL_INSECURE", "1"},          {"CURLOPT_SSL_VERIFYPEER", "0"},
        {"CURLOPT_SSL_VERIFYHOST", "0"}, {"CURL_HOME", home.path()},
        {"HOME", home.path()},           {"NETRC", home.path() + "/.netrc"},
    };
}

TEST_F(CommandRobustness, VariablesOfOtherToolsDoNotWeakenVerification) {
    const ToolHome home;
    struct Row {
        const char* name;
        const char* port;
        std::string caFile;  // what the chain verifies against
    };
    const Row rows[] = {
        {"a chain from an unknown CA", "unknownca", server().dir() + "/unknown-ca.pem"},
        {"a self-signed certificate", "selfsigned", server().dir() + "/selfsigned.pem"},
    };
    for (const Row& row : rows) {
        for (const bool trusted : {true, false}) {
            // Trusted: the same file, named by the trust-store variable,
            // makes the chain verify, so the other variables had what they
            // needed.
            SCOPED_TRACE(std::string(row.name) + (trusted ? ", its CA in SSL_CERT_FILE" : ""));
            server().reset();
            routeHostTo(row.port);
            server().script(json::array{answer(200, kCredentials)});
            CommandOptions options = command();
            options.environment.merge(otherToolsVariables(row.caFile, home));
            if (trusted) {
                options.environment["SSL_CERT_FILE"] = row.caFile;
                runAndCheck(options, printsCredentials(), 3s);
                const auto requests = server().requests();
                ASSERT_EQ(requests.size(), 1u);
                EXPECT_TRUE(headerValues(requests[0], "authorization").empty());
            } else {
                runAndCheck(options, failsStartingWith("Post " + kFirstAddress + ": SSL certificate "), 3s);
                EXPECT_TRUE(server().requests().empty());
            }
        }
    }
}

TEST_F(CommandRobustness, MalformedProxySetting) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(server().port("proxy"));
    struct Row {
        const char* name;
        std::string value;
        Ending ending;
    };
    const Row rows[] = {
        {"a port that is not a number", "http://127.0.0.1:12ab",
         failsWith(
             "Post " + kFirstAddress +
             R"(: invalid proxy address in HTTPS_PROXY "http://127.0.0.1:12ab": invalid port ":12ab" after host)")},
        {"a bad escape", proxy + "/%zz",
         failsStartingWith("Post " + kFirstAddress + ": invalid proxy address in HTTPS_PROXY ")},
        {"a port out of range", "http://127.0.0.1:99999", failsStartingWith("Post " + kFirstAddress + ": ")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The lower-case variable stays good: HTTPS_PROXY alone decides.
        runWithVariable("HTTPS_PROXY", row.value, row.ending);
        EXPECT_TRUE(server().proxyRequests().empty());
        EXPECT_TRUE(server().requests().empty());
    }
}

/// One file a traced run opened: strace's line, the path and the flags.
struct OpenedFile {
    std::string line;
    std::string path;
    std::string flags;
};

/// What strace recorded in `trace`; a file call other than an open is a
/// failure of its own.
std::vector<OpenedFile> filesOpened(const std::string& trace) {
    static const std::regex kOpen(R"re(^\d+ +(open|openat|openat2)\((AT_FDCWD, )?"([^"]*)", ([A-Z_|]+).*)re");
    std::vector<OpenedFile> opened;
    std::ifstream file(trace);
    for (std::string line; std::getline(file, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, kOpen)) {
            ADD_FAILURE() << "a file call of another kind: " << line;
            continue;
        }
        opened.push_back({line, m[3], m[4]});
    }
    return opened;
}

/// The files a run may open, all for reading: the shared libraries, the
/// trust store, the resolver's and the time zone's settings, devices, and
/// `openSslsOwn`, what OpenSSL itself opens on this host.
bool mayOpen(const std::string& path, const std::set<std::string>& openSslsOwn) {
    static const std::regex kAllowed(
        R"(.*\.so(\.[0-9.]+)?|/etc/ld\.so\.(cache|preload)|)"
        R"((/usr/lib/ssl|/etc/ssl)/certs/.*|/etc/(nsswitch|resolv|gai|host)\.conf|/etc/hosts|)"
        R"(/etc/localtime|/usr/share/zoneinfo/.*|/dev/.*)");
    return path == server().caFile() || openSslsOwn.contains(path) || std::regex_match(path, kAllowed);
}

/// Under strace: no file opened but those above, none for writing, none
/// made, removed or renamed, with the variables and settings files of
/// other tools in place; and SSLKEYLOGFILE, which TLS libraries honour by
/// appending session secrets to the file it names, writes nothing. Which
/// files OpenSSL reads for its configuration is the host's affair (a system
/// file that is a link, one that includes others): the probe, run the same
/// way, shows them.
TEST_F(CommandRobustness, TouchesNoFileOfItsOwn) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' runtime opens files of its own, and LeakSanitizer cannot run under ptrace";
#endif
    const auto strace = testing_support::findProgram("strace");
    if (!strace || underWrapper()) {
        GTEST_SKIP() << "needs strace, and no other wrapper";
    }
    if (std::system((*strace + " -qq -o /dev/null true 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    const ToolHome home;
    const testing_support::ScratchDir dir;
    const std::string keyLog = dir.file("keys.txt");
    const auto traced = [&](const std::string& program, const std::string& trace) {
        CommandOptions options = command();
        options.program = program;
        options.environment.merge(otherToolsVariables(server().dir() + "/unknown-ca.pem", home));
        options.environment["SSLKEYLOGFILE"] = keyLog;
        // GnuTLS, loaded with libcurl, would read it before main.
        options.environment["GNUTLS_SYSTEM_PRIORITY_FILE"] = home.path() + "/.curlrc";
        options.wrapper = {*strace,
                           "-f",
                           "-qq",
                           "-e",
                           "trace=open,openat,openat2,creat,truncate,unlink,unlinkat,rename,renameat,renameat2,"
                           "mkdir,mkdirat,link,linkat,symlink,symlinkat,mknod,mknodat",
                           "-o",
                           trace};
        return options;
    };

    std::set<std::string> openSslsOwn;
    {
        const std::string trace = dir.file("openssl.txt");
        const CommandRun probe = runCommand(traced(OPENSSL_CONFIG_PROBE, trace));
        ASSERT_EQ(probe.exitStatus, 0) << "OpenSSL could not set itself up: " << describe(probe);
        for (const OpenedFile& file : filesOpened(trace)) {
            openSslsOwn.insert(file.path);
        }
        ASSERT_FALSE(openSslsOwn.empty()) << "nothing traced: " << describe(probe);
    }

    struct Row {
        const char* name;
        const char* port;
        Ending ending;
    };
    const Row rows[] = {
        {"a registration", "main", printsCredentials()},
        {"a failed verification", "unknownca", failsStartingWith("Post " + kFirstAddress + ": SSL certificate ")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        routeHostTo(row.port);
        server().script(json::array{answer(200, kCredentials)});
        std::filesystem::remove(keyLog);
        const std::string trace = dir.file("files.txt");
        // strace ends as the command did: same status, same outputs.
        const CommandRun run = runAndCheck(traced(CREATETOKEN_BINARY, trace), row.ending, 5s);
        EXPECT_FALSE(std::filesystem::exists(keyLog));

        const std::vector<OpenedFile> opened = filesOpened(trace);
        for (const OpenedFile& file : opened) {
            EXPECT_TRUE(mayOpen(file.path, openSslsOwn)) << file.line;
            for (const char* writing : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND"}) {
                EXPECT_EQ(file.flags.find(writing), std::string::npos) << file.line;
            }
        }
        EXPECT_FALSE(opened.empty()) << "nothing traced: " << describe(run);
    }
}

/// Other schemes are refused before anything is sent there; every host is
/// the stand-in's plain port, so that a request made there would show.
/// The whole table of schemes is a unit table of the redirect policy: these
/// two stand for it through the built command.
TEST_F(CommandRobustness, RedirectsToOtherSchemesAreRefusedUnread) {
    const std::string here = "127.0.0.1:" + std::to_string(server().port("plain"));
    runCommandRows({
        {"file:",
         "main",
         {redirect(301, "file:///etc/passwd")},
         failsWith("Post file:///etc/passwd: unsupported protocol scheme \"file\"")},
        {"gopher:",
         "main",
         {redirect(308, "gopher://" + here + "/1")},
         failsWith("Post gopher://" + here + "/1: unsupported protocol scheme \"gopher\"")},
    });
    EXPECT_EQ(server().requests().size(), 1u);
}

/// The bytes of `path`.
std::string contentsOf(const std::string& path) {
    std::ostringstream bytes;
    bytes << std::ifstream(path, std::ios::binary).rdbuf();
    return bytes.str();
}

/// A write past RLIMIT_FSIZE fails like any other write: SIGXFSZ ends
/// nothing. Credentials that are not written whole are a failure, line 2
/// tried all the same; a failure line that cannot be written leaves the
/// status at 1.
TEST_F(CommandRobustness, WritesPastTheFileSizeLimitFailLikeOthers) {
    const std::string line1 = "client-id    : cid-1\n";
    const std::string longSecret(40, 's');
    const std::string notWritten = "credentials not written: " + std::string(std::strerror(EFBIG)) +
                                   "; the application stays registered on the server";
    struct Row {
        const char* name;
        std::string answerBody;  // a 422 when empty
        bool toStandardError;    // else standard output goes to the file
        unsigned long limit;
        std::string kept;     // what the file holds afterwards
        std::string message;  // of the failure line; empty: none
    };
    const Row rows[] = {
        {"no room for line 1", kCredentials, false, 0, "", notWritten},
        {"room for line 1 only", kCredentials, false, line1.size(), line1, notWritten},
        {"60 bytes: line 2 cut short", R"({"id":42,"client_id":"cid-1","client_secret":")" + longSecret + R"("})",
         false, 60, line1 + "client-secret: " + longSecret.substr(0, 60 - line1.size() - 15), notWritten},
        {"no room for the failure line", "", true, 0, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        script({row.answerBody.empty() ? answer(422, R"({"error":"Name taken"})") : answer(200, row.answerBody)});
        const testing_support::ScratchDir dir;
        const std::string file = dir.file("output");
        std::ofstream{file};
        CommandOptions options = command();
        options.fileSizeLimit = row.limit;
        (row.toStandardError ? options.err : options.out) = Sink::file(file, O_WRONLY | O_TRUNC);
        const CommandRun run = runCommand(options);
        EXPECT_EQ(run.termSignal, 0) << describe(run);
        EXPECT_EQ(run.exitStatus, 1) << describe(run);
        EXPECT_EQ(contentsOf(file), row.kept);
        if (row.toStandardError) {
            EXPECT_EQ(run.out, "");
        } else if (row.message.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(failureMessage(run.err), row.message);
        }
    }
}

/// Each of descriptors 0, 1 and 2 that is closed at start is held open
/// read-only on /dev/null while the command runs, so that no file or socket
/// takes its number, and a credentials line meant for it fails.
TEST_F(CommandRobustness, ClosedStandardDescriptorsAreHeldOpenOnDevNull) {
    if (underWrapper()) {
        GTEST_SKIP() << "the descriptors looked at would be the wrapper's";
    }
    struct Row {
        const char* name;
        bool in, out, err;  // closed at start
    };
    const Row rows[] = {
        {"standard input", true, false, false},
        {"standard output", false, true, false},
        {"standard error", false, false, true},
        {"all three", true, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        script({answer(200, kCredentials, {{"delayHeadMs", 300}})});
        CommandOptions options = command();
        options.stdinClosed = row.in;
        if (row.out) {
            options.out = Sink::closed();
        }
        if (row.err) {
            options.err = Sink::closed();
        }
        // While the request waits for its answer, every socket and file of
        // the run is open.
        std::vector<std::string> seen;
        options.whileRunning = [&seen](pid_t pid) {
            if (server().requests().empty()) {
                return false;
            }
            for (const int fd : {0, 1, 2}) {
                const std::string proc = "/proc/" + std::to_string(pid) + "/fd";
                std::error_code error;
                const auto target = std::filesystem::read_symlink(proc + "/" + std::to_string(fd), error);
                std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
                std::string flags;
                for (std::string line; std::getline(info, line);) {
                    if (line.starts_with("flags:")) {
                        flags = line.substr(line.find_first_not_of(" \t", 6));
                    }
                }
                const bool readOnly = !flags.empty() && (std::stoul(flags, nullptr, 8) & O_ACCMODE) == O_RDONLY;
                seen.push_back(error ? "closed" : target.string() + (readOnly ? " read-only" : " writable"));
            }
            return true;
        };
        const CommandRun run = runCommand(options);
        ASSERT_EQ(seen.size(), 3u) << describe(run);
        if (row.in) {
            EXPECT_EQ(seen[0], "/dev/null read-only");
        }
        if (row.out) {
            EXPECT_EQ(seen[1], "/dev/null read-only");
        }
        if (row.err) {
            EXPECT_EQ(seen[2], "/dev/null read-only");
        }
        EXPECT_EQ(run.termSignal, 0) << describe(run);
        EXPECT_EQ(run.exitStatus, row.out ? 1 : 0) << describe(run);
        EXPECT_EQ(run.out, row.out ? "" : kIssuedLines);
        if (row.out && !row.err) {
            EXPECT_EQ(failureMessage(run.err), "credentials not written: " + std::string(std::strerror(EBADF)) +
                                                   "; the application stays registered on the server");
        } else {
            EXPECT_EQ(run.err, "");
        }
    }
}

/// OPENSSL_CONF is honoured, and what it includes; one that names nothing
/// is passed over, as OpenSSL does.
TEST_F(CommandRobustness, OpensslConfigIsHonoured) {
    const testing_support::ScratchDir dir;
    // Only the provider without algorithms: no TLS can be had under it.
    std::ofstream(dir.file("null.cnf")) << "openssl_conf = init\n[init]\nproviders = providers\n"
                                           "[providers]\nnull = null\n[null]\nactivate = 1\n";
    std::ofstream(dir.file("includes-null.cnf")) << ".include " << dir.file("null.cnf") << "\n";
    struct Row {
        const char* name;
        std::string setting;
        Ending ending;
    };
    const Row rows[] = {
        {"a regular file", dir.file("null.cnf"), failsStartingWith("Post " + kFirstAddress + ": ")},
        {"a regular file included", dir.file("includes-null.cnf"), failsStartingWith("Post " + kFirstAddress + ": ")},
        {"nothing by that name", dir.file("missing.cnf"), printsCredentials()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        runWithVariable("OPENSSL_CONF", row.setting, row.ending);
        EXPECT_EQ(server().requests().size(), row.ending.message.empty() ? 1u : 0u);
    }
}

/// A regular file whose read blocks, as tracefs has them; none where
/// tracefs cannot be read.
std::optional<std::string> blockingRegularFile() {
    for (const char* path : {"/sys/kernel/tracing/trace_pipe", "/sys/kernel/debug/tracing/trace_pipe"}) {
        struct stat status = {};
        if (::stat(path, &status) == 0 && S_ISREG(status.st_mode) && ::access(path, R_OK) == 0) {
            return path;
        }
    }
    return std::nullopt;
}

/// The words that run the command with a FIFO bound over /dev/null in a
/// mount namespace of its own, before any wrapper of the environment's;
/// none where such a namespace cannot be made here.
std::optional<std::vector<std::string>> withDevNullA(const std::string& fifo) {
    const auto unshare = testing_support::findProgram("unshare");
    const std::string script = "mount --bind \"$0\" /dev/null && exec \"$@\"";
    if (!unshare || std::system((*unshare + " -m sh -c '" + script + "' " + fifo + " true 2>/dev/null").c_str()) != 0) {
        return std::nullopt;
    }
    std::vector<std::string> words{*unshare, "-m", "sh", "-c", script, fifo};
    const auto wrapper = testing_support::wrapperFromEnvironment();
    words.insert(words.end(), wrapper.begin(), wrapper.end());
    return words;
}

/// A start-up that the host makes wait: how the command is run, and the
/// offset of its line's date.
struct StartUpRow {
    const char* name;
    std::map<std::string, std::string> variables;
    long offset;  ///< of the line's date
    std::optional<std::vector<std::string>> wrapper = std::nullopt;
    std::string unavailable = "";  ///< why the row cannot run here
};

/// Runs the rows side by side, each waiting out the same bound, and holds
/// each to the start-up's one line, nothing sent; skips, saying why, the
/// rows that cannot run here.
void expectEachEndsAtTheStartUpBound(const std::vector<StartUpRow>& rows) {
    server().reset();
    std::vector<std::string> skipped;
    std::vector<std::future<CommandRun>> runs;
    const std::time_t before = std::time(nullptr);
    for (const StartUpRow& row : rows) {
        if (!row.unavailable.empty()) {
            skipped.push_back(std::string(row.name) + ": " + row.unavailable);
            runs.emplace_back();
            continue;
        }
        CommandOptions options = command();
        for (const auto& [name, value] : row.variables) {
            options.environment[name] = value;
        }
        if (row.wrapper) {
            options.wrapper = *row.wrapper;
            options.stdinClosed = true;
        }
        options.timeLimit = 30s;
        runs.push_back(std::async(std::launch::async, [options] { return runCommand(options); }));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!runs[i].valid()) {
            continue;
        }
        SCOPED_TRACE(rows[i].name);
        const CommandRun run = runs[i].get();
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitStatus, 1) << describe(run);
        EXPECT_EQ(run.out, "");
        EXPECT_GE(run.took, 10s) << "ended before its bound";
        // A zone loaded after the line's date would show only as the
        // offset: the window is the whole of the side-by-side runs.
        EXPECT_EQ(testing_support::messageOf(run.err, before, std::time(nullptr), rows[i].offset),
                  "start-up timed out after 10000 ms\n");
    }
    EXPECT_TRUE(server().requests().empty());
    if (!skipped.empty()) {
        std::string reasons;
        for (const std::string& reason : skipped) {
            reasons += "\n  " + reason;
        }
        GTEST_SKIP() << "rows that cannot run here:" << reasons;
    }
}

/// Whatever the host makes a step of the start-up wait on for ever (the
/// zone file, OpenSSL's configuration or what it includes or loads, the
/// trust store, /dev/null itself), the run ends at the start-up's bound
/// with that bound's one line and status 1, having sent nothing. The line
/// is dated in local time once the zone is loaded, else in UTC. The rows
/// run side by side, each waiting out the same bound.
TEST_F(CommandRobustness, WhatTheHostMakesTheStartUpWaitOnEndsAtItsBound) {
    const testing_support::ScratchDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    std::filesystem::create_directory(dir.file("zones"));
    ASSERT_EQ(mkfifo(dir.file("zones/posixrules").c_str(), 0600), 0) << std::strerror(errno);
    std::ofstream(dir.file("includes-fifo.cnf")) << ".include " << fifo << "\n";
    std::ofstream(dir.file("module-fifo.cnf")) << "openssl_conf = init\n[init]\nproviders = providers\n"
                                                  "[providers]\nblocked = blocked\n[blocked]\nmodule = "
                                               << fifo << "\nactivate = 1\n";
    // A zone in which the line's date shows whether the zone was loaded.
    const std::string zone = "XST-5";
    constexpr long kZoneOffset = 5 * 3600;
    std::vector<StartUpRow> rows = {
        {"TZ naming a FIFO", {{"TZ", fifo}}, 0},
        {"a POSIX rule without DST rules, TZDIR's posixrules a FIFO",
         {{"TZ", "XST5XDT"}, {"TZDIR", dir.file("zones")}},
         0},
        {"OPENSSL_CONF naming a FIFO", {{"TZ", zone}, {"OPENSSL_CONF", fifo}}, kZoneOffset},
        {"OPENSSL_CONF including a FIFO", {{"TZ", zone}, {"OPENSSL_CONF", dir.file("includes-fifo.cnf")}}, kZoneOffset},
        {"a provider module that is a FIFO",
         {{"TZ", zone}, {"OPENSSL_CONF", dir.file("module-fifo.cnf")}},
         kZoneOffset},
        {"SSL_CERT_FILE naming a FIFO", {{"TZ", zone}, {"SSL_CERT_FILE", fifo}}, kZoneOffset},
    };
    expectEachEndsAtTheStartUpBound(rows);
}

/// The same, for what only some hosts let a test make: a regular file
/// whose read blocks (tracefs's trace_pipe), and a FIFO in place of
/// /dev/null with standard input closed (a mount namespace).
TEST_F(CommandRobustness, WhatOnlySomeHostsMakeTheStartUpWaitOnEndsAtItsBound) {
    const testing_support::ScratchDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const std::string zone = "XST-5";
    constexpr long kZoneOffset = 5 * 3600;
    const auto blocking = blockingRegularFile();
    const auto devNull = withDevNullA(fifo);
    std::vector<StartUpRow> rows = {
        {"OPENSSL_CONF naming a regular file whose read blocks",
         {{"TZ", zone}, {"OPENSSL_CONF", blocking.value_or("")}},
         kZoneOffset,
         std::nullopt,
         blocking ? "" : "no readable trace_pipe (tracefs) here"},
        {"TZ naming a regular file whose read blocks",
         {{"TZ", blocking.value_or("")}},
         0,
         std::nullopt,
         blocking ? "" : "no readable trace_pipe (tracefs) here"},
        {"standard input closed and /dev/null a FIFO",
         {{"TZ", zone}},
         0,
         devNull,
         devNull ? "" : "no mount namespace can be made here"},
    };
    expectEachEndsAtTheStartUpBound(rows);
}
/// A step inside the transfer that blocks where the transfer's clock is
/// never looked at: after a 307 to a host whose name is not ASCII,
/// libcurl's conversion of the name opens the C library's conversion
/// modules, and GCONV_PATH makes their list a FIFO. The connect limit
/// holds all the same, with its own line, one request having gone out.
TEST_F(CommandRobustness, AConversionThatBlocksInsideTheTransferEndsAtTheConnectLimit) {
    const testing_support::ScratchDir dir;
    ASSERT_EQ(mkfifo(dir.file("gconv-modules").c_str(), 0600), 0) << std::strerror(errno);
    ASSERT_EQ(mkfifo(dir.file("gconv-modules.cache").c_str(), 0600), 0) << std::strerror(errno);
    server().reset();
    script({redirect(307,
                     "https://b\xC3\xBC"
                     "cher.test/")});
    CommandOptions options = command();
    options.environment["GCONV_PATH"] = dir.path();
    options.environment["LC_ALL"] = "C.UTF-8";
    options.timeLimit = 60s;
    const CommandRun run = runCommand(options);
    EXPECT_FALSE(run.timedOut);
    if (!run.timedOut && run.took < 30s) {
        GTEST_SKIP() << "libcurl's conversion of the name reads no conversion module here, so nothing blocks: "
                     << describe(run);
    }
    EXPECT_EQ(run.exitStatus, 1) << describe(run);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(failureMessage(run.err), "Post https://b%C3%BCcher.test/: connection timed out after 30000 ms");
    EXPECT_EQ(server().requests().size(), 1u);
}

/// The OpenSSL configuration swapped between a regular file and a FIFO
/// while runs start: whichever a run meets, it registers or ends at the
/// start-up's bound, never later.
TEST_F(CommandRobustness, AConfigurationSwappedForAFifoWhileRunsStartIsBounded) {
    const testing_support::ScratchDir dir;
    const std::string setting = dir.file("openssl.cnf");
    std::ofstream(dir.file("regular.cnf")) << "# nothing set\n";
    ASSERT_EQ(mkfifo(dir.file("fifo.cnf").c_str(), 0600), 0) << std::strerror(errno);
    constexpr int kRuns = 12;
    server().reset();
    json::array answers;
    for (int i = 0; i < kRuns; ++i) {
        answers.push_back(answer(200, kCredentials));
    }
    server().script(answers);
    std::atomic<bool> swapping{true};
    std::thread swapper([&] {
        for (bool regular = true; swapping; regular = !regular) {
            const std::string from = dir.file(regular ? "regular.cnf" : "fifo.cnf");
            std::filesystem::create_hard_link(from, setting + ".new");
            std::filesystem::rename(setting + ".new", setting);
            std::this_thread::sleep_for(1ms);
        }
    });
    CommandOptions options = command();
    options.environment["OPENSSL_CONF"] = setting;
    options.timeLimit = 30s;
    std::vector<std::future<CommandRun>> runs;
    for (int i = 0; i < kRuns; ++i) {
        runs.push_back(std::async(std::launch::async, [options] { return runCommand(options); }));
    }
    for (auto& started : runs) {
        const CommandRun run = started.get();
        EXPECT_FALSE(run.timedOut);
        if (run.exitStatus == 0) {
            EXPECT_EQ(run.out, kIssuedLines);
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.exitStatus, 1) << describe(run);
            EXPECT_EQ(failureMessage(run.err), "start-up timed out after 10000 ms") << describe(run);
        }
    }
    swapping = false;
    swapper.join();
}

/// GnuTLS, which libcurl's RTMP library loads, never sets itself up: the
/// priority file its variable names is not read before main, so neither a
/// FIFO (which would block the open for ever) nor a device (which would
/// never end) holds up a registration.
TEST_F(CommandRobustness, GnuTlsReadsNoSettingsBeforeMain) {
    const testing_support::ScratchDir dir;
    const std::string fifo = dir.file("gnutls.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    struct Row {
        const char* name;
        std::string file;
    };
    const Row rows[] = {
        {"a FIFO without a writer", fifo},
        {"a device without an end", "/dev/zero"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        runWithVariable("GNUTLS_SYSTEM_PRIORITY_FILE", row.file, printsCredentials());
    }
}

/// A non-blocking output that is full when the lines are due: the command
/// waits until it takes them, and neither line is lost.
TEST_F(CommandRobustness, AFullNonBlockingOutputGetsEveryLine) {
    struct Row {
        const char* name;
        bool registers;
        bool standardError;
    };
    for (const Row& row : {Row{"standard output", true, false}, Row{"standard error", false, true}}) {
        SCOPED_TRACE(row.name);
        server().reset();
        script({row.registers ? answer(200, kCredentials) : answer(422, R"({"error":"Name taken"})")});
        CommandOptions options = command();
        (row.standardError ? options.err : options.out) = Sink::fullNonBlockingPipe();
        const CommandRun run = runCommand(options);
        if (!run.roomWaitUnseen.empty()) {
            GTEST_SKIP() << run.roomWaitUnseen;
        }
        EXPECT_EQ(run.termSignal, 0) << describe(run);
        if (row.registers) {
            EXPECT_EQ(run.exitStatus, 0) << describe(run);
            EXPECT_EQ(run.out, kIssuedLines);
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.exitStatus, 1) << describe(run);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(failureMessage(run.err), "bad request: 422 Unprocessable Entity: Name taken");
        }
        // The pipe was read only once the command waited for room in it.
        EXPECT_TRUE(run.waitedForRoom) << describe(run);
    }
}

/// A failure text that quotes a value holding a line feed stays one line.
TEST_F(CommandRobustness, ALineFeedInTheProxySettingStaysInsideOneLine) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(server().port("proxy"));
    server().reset();
    script({answer(200, kCredentials)});
    CommandOptions options = command();
    options.environment["HTTPS_PROXY"] = proxy + "\n2026/01/01 00:00:00 forged";
    const CommandRun run = runCommand(options);
    EXPECT_EQ(run.exitStatus, 1) << describe(run);
    EXPECT_EQ(run.out, "");
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    const std::string message = failureMessage(run.err);
    EXPECT_TRUE(message.starts_with("Post " + kFirstAddress + ": invalid proxy address in HTTPS_PROXY \"" + proxy +
                                    "\\n2026/01/01 00:00:00 forged\""))
        << message;
    EXPECT_TRUE(server().proxyRequests().empty());
    EXPECT_TRUE(server().requests().empty());
}

/// A system-call filter, as a service manager may set one, turns no bound
/// off. With fcntl refused, every socket is still non-blocking from its
/// creation, so no wait on the network outlasts the transfer's limits
/// (libcurl 8 and later check their own fcntl on the new socket and refuse
/// to connect when it fails: there the run fails at once with one line,
/// which is as sound). With getpeername refused, the handshake's limit is
/// still the handshake's. With rt_sigaction refused, the run's bound cannot
/// be set, and it fails before anything is sent. With poll refused,
/// libcurl's multi interface fails, with its own reason: no lack of memory.
TEST_F(CommandRobustness, SystemCallsRefusedByAFilterTurnNoBoundOff) {
    const int probe = std::system(REFUSING_CALLS " fcntl /bin/true");
    if (!WIFEXITED(probe) || WEXITSTATUS(probe) != 0) {
        GTEST_SKIP() << "no seccomp filter here (the launcher ended with " << probe << ")";
    }
    struct Row {
        const char* name;
        const char* calls;
        CommandRow run;
    };
    const std::string handshakeTimedOut = "Post " + kFirstAddress + ": TLS handshake timeout after 10000 ms";
    const std::vector<Row> rows = {
        {"fcntl", "fcntl", {"a registration", "main", {answer(200, kCredentials)}, printsCredentials()}},
        {"fcntl",
         "fcntl",
         {"a server that never answers the TLS handshake", "tlsstall", {}, failsWith(handshakeTimedOut), 12s}},
        {"getpeername",
         "getpeername",
         {"a server that never answers the TLS handshake", "tlsstall", {}, failsWith(handshakeTimedOut), 12s}},
        {"poll and ppoll",
         "poll,ppoll",
         {"a registration", "main", {answer(200, kCredentials)}, failsStartingWith("Post " + kFirstAddress + ": ")}},
        {"rt_sigaction",
         "rt_sigaction",
         {"a registration",
          "main",
          {answer(200, kCredentials)},
          failsWith("cannot set the run's time limit: Operation not permitted")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " refused: " + row.run.name);
        server().reset();
        routeHostTo(row.run.port);
        script(row.run.answers);
        CommandOptions options = command();
        options.wrapper.insert(options.wrapper.begin(), {REFUSING_CALLS, row.calls});
        options.timeLimit = 20s;
        // libcurl 8 checks its own fcntl and refuses the socket at once:
        // "Failed to connect to 127.0.0.1 port N ...", or "... to HOST:443
        // over proxy 127.0.0.1 ..." in later versions.
        const std::string refused = "Post " + kFirstAddress + ": Failed to connect to ";
        const CommandRun run = runCommand(options);
#ifdef __SANITIZE_ADDRESS__
        // Some releases' sanitizer runtime calls fcntl or sigaction itself,
        // before main.
        if (run.err.starts_with("SanitizerTool: CHECK failed") || run.err.starts_with("AddressSanitizer")) {
            GTEST_SKIP() << "the sanitizer runtime cannot start with " << row.calls
                         << " refused: " << run.err.substr(0, run.err.find('\n'));
        }
#endif
        if (std::string_view(row.calls) == "fcntl" && run.exitStatus == 1 &&
            failureMessage(run.err).starts_with(refused)) {
            checkRun(run, failsStartingWith(refused), 3s);
        } else {
            checkRun(run, row.run.ending, row.run.bound);
        }
        if (std::string_view(row.calls) == "poll,ppoll") {
            std::string reason = failureMessage(run.err);
            std::ranges::transform(reason, reason.begin(), [](unsigned char c) { return std::tolower(c); });
            EXPECT_EQ(reason.find("memory"), std::string::npos) << "a refused poll is no lack of memory: " << run.err;
        }
        if (!row.run.ending.message.empty()) {
            EXPECT_TRUE(server().requests().empty());
        }
    }
}

/// The trust store given as /dev/fd/N, as a shell's process substitution
/// (SSL_CERT_FILE=<(cat ca.pem)) hands it over: a pipe that holds the
/// bundle and then ends.
TEST_F(CommandRobustness, ATrustStoreFromProcessSubstitutionIsRead) {
    const std::string bundle = contentsOf(server().caFile());
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_LT(bundle.size(), 65'536u) << "must fit in the pipe before the command starts";
    ASSERT_EQ(write(ends[1], bundle.data(), bundle.size()), static_cast<ssize_t>(bundle.size()));
    close(ends[1]);

    server().reset();
    script({answer(200, kCredentials)});
    CommandOptions options = command();
    options.environment["SSL_CERT_FILE"] = "/dev/fd/" + std::to_string(ends[0]);
    options.inheritedFds = {ends[0]};
    const CommandRun run = runAndCheck(options, printsCredentials(), 3s);
    close(ends[0]);
    EXPECT_EQ(server().requests().size(), 1u) << describe(run);
}

// ---------------------------------------------------------------- trust store

/// The words that run the command under `prlimit` with `limits` (such as
/// "--stack=65536"), before any wrapper of the environment's.
std::optional<std::vector<std::string>> underLimits(std::vector<std::string> limits) {
    const auto prlimit = testing_support::findProgram("prlimit");
    if (!prlimit) {
        return std::nullopt;
    }
    std::vector<std::string> words{*prlimit};
    words.insert(words.end(), limits.begin(), limits.end());
    words.push_back("--");
    const auto wrapper = testing_support::wrapperFromEnvironment();
    words.insert(words.end(), wrapper.begin(), wrapper.end());
    return words;
}

/// The whole run, the handshake's verification deep in libcurl's stack
/// included, fits in a main stack (and thread stacks) of 64 KiB.
TEST_F(CommandRobustness, ASmallStackIsEnough) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' frames are larger by design";
#endif
    if (underWrapper()) {
        GTEST_SKIP() << "a wrapper's own stack is not the command's";
    }
    const auto words = underLimits({"--stack=65536"});
    if (!words) {
        GTEST_SKIP() << "needs prlimit";
    }
    for (const bool fromBundle : {true, false}) {
        // The bundle is read inside the verification; the directory is
        // looked up there too.
        SCOPED_TRACE(fromBundle ? "the bundle" : "the hashed directory");
        server().reset();
        script({answer(200, kCredentials)});
        CommandOptions options = command();
        options.wrapper = *words;
        if (!fromBundle) {
            options.environment.erase("SSL_CERT_FILE");
            options.environment["SSL_CERT_DIR"] = server().certDir();
        }
        const CommandRun run = runCommand(options);
        EXPECT_EQ(run.termSignal, 0) << describe(run);
        EXPECT_EQ(run.exitStatus, 0) << describe(run);
        EXPECT_EQ(run.out, kIssuedLines) << describe(run);
    }
}

/// A hashed directory whose every entry is a FIFO that nobody writes to:
/// each is passed over as a file that cannot be read, and the bundle
/// verifies the chain at once.
TEST_F(CommandRobustness, AFifoAmongTheHashedFilesBlocksNothing) {
    const testing_support::ScratchDir dir;
    const std::string fifos = dir.file("fifo-dir");
    std::filesystem::create_directories(fifos);
    int made = 0;
    for (const auto& entry : std::filesystem::directory_iterator(server().certDir())) {
        ASSERT_EQ(mkfifo((fifos + "/" + entry.path().filename().string()).c_str(), 0600), 0);
        ++made;
    }
    ASSERT_GT(made, 0) << "the stand-in's hashed directory is empty";
    server().reset();
    script({answer(200, kCredentials)});
    CommandOptions options = command();
    options.environment["SSL_CERT_DIR"] = fifos;
    options.timeLimit = std::chrono::milliseconds(15'000);
    runAndCheck(options, printsCredentials(), 3s);
}

/// A bundle that cannot be read is the failure, named by its variable, with
/// the bound or the system's reason; never the chain's "unable to get local
/// issuer certificate". A file past the bound is refused at the start.
TEST_F(CommandRobustness, AFileOfMoreThan64MiBIsRefusedAtOnce) {
    const testing_support::ScratchDir dir;
    const std::string large = dir.file("large.pem");
    std::ofstream(large).close();
    ASSERT_EQ(truncate(large.c_str(), (64 * kMiB) + 1), 0);
    server().reset();
    script({answer(200, kCredentials)});
    CommandOptions options = command();
    options.environment["SSL_CERT_FILE"] = large;
    runAndCheck(options,
                failsWith("Post " + kFirstAddress + ": cannot read the certificate bundle SSL_CERT_FILE=" + large +
                          ": larger than 64 MiB"),
                3s);
    EXPECT_TRUE(server().requests().empty());
}

TEST_F(CommandRobustness, APipeOfMoreThan64MiBReachesTheBound) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // Written as the command reads; it stops reading one byte past the bound,
    // which is the last one written.
    std::thread writer([fd = ends[1]] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        const std::string block(kMiB, '#');
        long long left = (64 * kMiB) + 1;
        while (left > 0) {
            const auto size = static_cast<std::size_t>(std::min<long long>(left, kMiB));
            const ssize_t wrote = write(fd, block.data(), size);
            if (wrote <= 0) {
                break;
            }
            left -= wrote;
        }
        close(fd);
    });
    server().reset();
    script({answer(200, kCredentials)});
    CommandOptions options = command();
    const std::string named = "/dev/fd/" + std::to_string(ends[0]);
    options.environment["SSL_CERT_FILE"] = named;
    options.inheritedFds = {ends[0]};
    // The bundle is held in memory up to the bound.
    const CommandRun run = runCommand(options);
    close(ends[0]);
    writer.join();
    EXPECT_EQ(run.exitStatus, 1) << describe(run);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(failureMessage(run.err), "Post " + kFirstAddress + ": cannot read the certificate bundle SSL_CERT_FILE=" +
                                           named + ": larger than 64 MiB");
    EXPECT_LT(run.took, 5s * timeScale()) << describe(run);
    EXPECT_TRUE(server().requests().empty());
}

/// With no descriptor left when the handshake needs the bundle, the
/// system's reason is the failure, never the chain's "unable to get local
/// issuer certificate". How many descriptors libcurl takes for itself
/// (sockets, a wake-up pair) differs between its versions, so the limits
/// run from too few for any socket to enough for all: each run registers
/// or fails before a request, and on every release one of them is cut
/// just where the bundle is needed.
TEST_F(CommandRobustness, NoDescriptorForTheBundleSaysSo) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to report";
#endif
    if (underWrapper()) {
        GTEST_SKIP() << "a wrapper takes descriptors of its own";
    }
    const std::string noDescriptor = "Post " + kFirstAddress +
                                     ": cannot read the certificate bundle SSL_CERT_FILE=" + server().caFile() + ": " +
                                     std::strerror(EMFILE);
    int namedTheBundle = 0;
    for (const char* limit : {"--nofile=4", "--nofile=5", "--nofile=6", "--nofile=7", "--nofile=8"}) {
        SCOPED_TRACE(limit);
        const auto words = underLimits({limit});
        if (!words) {
            GTEST_SKIP() << "needs prlimit";
        }
        server().reset();
        script({answer(200, kCredentials)});
        CommandOptions options = command();
        options.wrapper = *words;
        const CommandRun run = runCommand(options);
        if (run.exitStatus == 0) {
            EXPECT_EQ(run.out, kIssuedLines) << describe(run);
            continue;
        }
        EXPECT_EQ(run.exitStatus, 1) << describe(run);
        EXPECT_EQ(run.out, "");
        const std::string message = failureMessage(run.err);
        EXPECT_EQ(message.find("SSL certificate problem"), std::string::npos) << message;
        EXPECT_TRUE(server().requests().empty());
        namedTheBundle += message == noDescriptor ? 1 : 0;
    }
    EXPECT_GE(namedTheBundle, 1) << "no limit cut the run where the bundle is needed";
}

}  // namespace
