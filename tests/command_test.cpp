// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// The built createtoken end to end: its real built-in server, reached
// through the stand-in's CONNECT proxy (which tunnels the built-in host
// name to the stand-in, whose certificate from the per-run test CA covers
// it), with the outputs, exit status and signals a shell would see.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "support/command_runner.h"
#include "support/standin.h"

#ifndef CREATETOKEN_BINARY
#error "CREATETOKEN_BINARY must name the built createtoken"
#endif

namespace {

using namespace std::chrono_literals;
using standin::server;
using testing_support::CommandOptions;
using testing_support::CommandRun;
using testing_support::describe;
using testing_support::messageOf;
using testing_support::runCommand;
using testing_support::Sink;
using testing_support::timeScale;
using testing_support::underWrapper;

constexpr std::string_view kServer = CREATETOKEN_BUILT_IN_SERVER;
constexpr std::string_view kWebsite = CREATETOKEN_BUILT_IN_WEBSITE;
const std::string kHost{kServer.substr(std::string_view("https://").size())};

/// Every run here, the stalled ones included, ends well within this.
constexpr auto kQuick = 5s;

/// The form encoding as its rule states it: letters, digits, "-", ".", "_"
/// and "~" stand as they are, a blank becomes "+", and every other byte
/// becomes "%" and two upper-case hexadecimal digits.
std::string formEncodedByTheRule(std::string_view text) {
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += c;
        } else if (c == ' ') {
            encoded += '+';
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            encoded += {'%', kHex[byte >> 4], kHex[byte & 15]};
        }
    }
    return encoded;
}

constexpr std::string_view kDefaultWebsite = "https://codeberg.org/pelk/createtoken.git";
constexpr std::string_view kDefaultWebsiteEncoded = "https%3A%2F%2Fcodeberg.org%2Fpelk%2Fcreatetoken.git";

/// Written out for the default website; a build configured with another
/// one gets its value encoded by the rule.
const std::string kExpectedBody =
    "client_name=pelk&redirect_uris=urn%3Aietf%3Awg%3Aoauth%3A2.0%3Aoob"
    "&scopes=read+write+follow&website=" +
    (kWebsite == kDefaultWebsite ? std::string(kDefaultWebsiteEncoded) : formEncodedByTheRule(kWebsite));

TEST(ExpectedBody, FollowsTheRuleAsStated) {
    // The rule's own examples: ":" %3A, "/" %2F, "*" %2A, "+" %2B, "&" %26, "~" stays.
    EXPECT_EQ(formEncodedByTheRule("a b:/*+&~\xc3\xa9"), "a+b%3A%2F%2A%2B%26~%C3%A9");
    EXPECT_EQ(formEncodedByTheRule(kDefaultWebsite), kDefaultWebsiteEncoded);
}

boost::json::object jsonAnswer(long status, const boost::json::value& body) {
    return {{"status", status},
            {"headers", boost::json::array{boost::json::array{"content-type", "application/json"}}},
            {"body", boost::json::serialize(body)}};
}

boost::json::object credentials(std::string_view clientId, std::string_view clientSecret) {
    return jsonAnswer(200, boost::json::object{{"id", "7"}, {"client_id", clientId}, {"client_secret", clientSecret}});
}

void answerWith(boost::json::object entry) { server().script(boost::json::array{std::move(entry)}); }

/// The built-in host lands on this stand-in port instead of main.
void routeHostTo(std::string_view port) {
    server().scriptProxy(boost::json::serialize(boost::json::object{{"map", {{kHost, port}}}}));
}

std::string text(const boost::json::value& object, const char* key) {
    const auto& member = object.at(key);
    return member.is_null() ? std::string("(null)") : std::string(member.as_string());
}

CommandOptions command() {
    CommandOptions options;
    options.program = CREATETOKEN_BINARY;
    options.environment = testing_support::proxiedEnvironment();
    return options;
}

// Given as &requestArrived: on 32-bit ARM a Thumb function's address is
// odd, and UBSan takes a reference bound to the function for a misaligned
// one.
bool requestArrived() { return !server().requests().empty(); }

std::string successOutput(std::string_view clientId, std::string_view clientSecret) {
    return "client-id    : " + std::string(clientId) + "\nclient-secret: " + std::string(clientSecret) + "\n";
}

class Command : public ::testing::Test {
protected:
    void SetUp() override { server().reset(); }

    /// Runs the command, checking that it ended within kQuick.
    static CommandRun run(const CommandOptions& options) {
        CommandRun result = runCommand(options);
        EXPECT_LT(result.took, kQuick * timeScale()) << describe(result);
        return result;
    }
};

TEST_F(Command, PrintsTheIssuedCredentialsOverBothProtocols) {
    struct Row {
        const char* port;
        const char* protocol;
    };
    for (const Row& row : {Row{"main", "h2"}, Row{"h1", "http/1.1"}}) {
        SCOPED_TRACE(row.protocol);
        server().reset();
        routeHostTo(row.port);
        answerWith(credentials("7ZLpd0-GjQhXhT9rB1m8Q3Cy", "pW3cE0wWq1ON/zS2+G3mU8"));

        const CommandRun result = run(command());
        EXPECT_EQ(result.out, successOutput("7ZLpd0-GjQhXhT9rB1m8Q3Cy", "pW3cE0wWq1ON/zS2+G3mU8")) << describe(result);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exitStatus, 0);

        const auto tunnels = server().proxyRequests();
        ASSERT_EQ(tunnels.size(), 1u);
        EXPECT_EQ(text(tunnels[0], "method"), "CONNECT");
        EXPECT_EQ(text(tunnels[0], "target"), kHost + ":443");
        const auto requests = server().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(text(requests[0], "protocol"), row.protocol);
        EXPECT_EQ(text(requests[0], "sni"), kHost);
        EXPECT_EQ(text(requests[0], "authority"), kHost);
        EXPECT_EQ(text(requests[0], "method"), "POST");
        EXPECT_EQ(text(requests[0], "path"), "/api/v1/apps");
        EXPECT_EQ(text(requests[0], "body"), kExpectedBody);
    }
}

TEST_F(Command, IgnoresItsArguments) {
    const std::vector<std::string> argumentSets[] = {
        {"--help"},
        {"-h", "--version", "-v"},
        {"--server=https://other.test", "https://other.test", "register", "now", "--"},
    };
    for (const auto& arguments : argumentSets) {
        SCOPED_TRACE(arguments.front());
        server().reset();
        answerWith(credentials("id-1", "secret-1"));
        CommandOptions options = command();
        options.arguments = arguments;

        const CommandRun result = run(options);
        EXPECT_EQ(result.out, successOutput("id-1", "secret-1")) << describe(result);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exitStatus, 0);
        const auto requests = server().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(text(requests[0], "authority"), kHost);
        EXPECT_EQ(text(requests[0], "body"), kExpectedBody);
    }
}

TEST_F(Command, PrintsValuesByteForByte) {
    struct Row {
        const char* name;
        const char* clientId;
        const char* clientSecret;
        const char* expected;
    };
    const Row rows[] = {
        {"percent signs", "%s%n%d", "100%", "client-id    : %s%n%d\nclient-secret: 100%\n"},
        {"blanks at either end", "  id ", " secret  ", "client-id    :   id \nclient-secret:  secret  \n"},
        {"a line feed splits its line", "id\npart", "sec\nret", "client-id    : id\npart\nclient-secret: sec\nret\n"},
        {"an empty client secret", "id-only", "", "client-id    : id-only\nclient-secret: \n"},
        {"both empty", "", "", "client-id    : \nclient-secret: \n"},
        {"UTF-8 and a tab", "\xc3\xa9t\xc3\xa9", "a\tb", "client-id    : \xc3\xa9t\xc3\xa9\nclient-secret: a\tb\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        answerWith(credentials(row.clientId, row.clientSecret));
        const CommandRun result = run(command());
        EXPECT_EQ(result.out, row.expected) << describe(result);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exitStatus, 0);
    }
}

TEST_F(Command, FailureIsOneDatedLineOnStandardError) {
    struct Row {
        const char* name;
        const char* port;  // where the built-in host is routed
        std::optional<boost::json::object> answer;
        bool trustTestCa;
        std::string expected;  // the line after its date and time
        // Instead, for libcurl's reason after "Post ADDRESS: ": OpenSSL's
        // words, which every version keeps; libcurl's around them change
        // ("SSL certificate problem: ...", "SSL certificate OpenSSL verify
        // result: ... (20)").
        std::string certificateFault = {};
    };
    const std::string post = "Post " + std::string(kServer) + "/api/v1/apps: ";
    const Row rows[] = {
        {"the server's reason", "main",
         jsonAnswer(422, boost::json::object{{"error", "Validation failed: Redirect URI must be an absolute URI."}}),
         true, "bad request: 422 Unprocessable Entity: Validation failed: Redirect URI must be an absolute URI.\n"},
        {"a reason that ends in a line feed gets no second one", "main",
         jsonAnswer(422, boost::json::object{{"error", "Name taken\n"}}), true,
         "bad request: 422 Unprocessable Entity: Name taken\n"},
        {"line feeds inside the reason are kept", "h1", jsonAnswer(422, boost::json::object{{"error", "one\ntwo"}}),
         true, "bad request: 422 Unprocessable Entity: one\ntwo\n"},
        {"a refusal that is not JSON", "h1", boost::json::object{{"status", 503}, {"body", "<html>busy</html>"}}, true,
         "bad request: 503 Service Unavailable\n"},
        {"an answer cut short", "main", boost::json::object{{"status", 200}, {"body", R"({"client_id":"cid)"}}, true,
         "unexpected EOF\n"},
        {"a certificate from an unknown authority", "unknownca", std::nullopt, true, "",
         "unable to get local issuer certificate"},
        {"the test CA is not trusted without SSL_CERT_FILE", "main", std::nullopt, false, "",
         "unable to get local issuer certificate"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        routeHostTo(row.port);
        if (row.answer) {
            answerWith(*row.answer);
        }
        CommandOptions options = command();
        options.environment["TZ"] = "UTC0";
        if (!row.trustTestCa) {
            options.environment.erase("SSL_CERT_FILE");
        }

        const std::time_t before = std::time(nullptr);
        const CommandRun result = run(options);
        const std::time_t after = std::time(nullptr);
        EXPECT_EQ(result.exitStatus, 1) << describe(result);
        EXPECT_EQ(result.out, "");
        const std::string message = messageOf(result.err, before, after, 0);
        if (row.certificateFault.empty()) {
            EXPECT_EQ(message, row.expected);
        } else {
            EXPECT_TRUE(message.starts_with(post + "SSL certificate ")) << message;
            EXPECT_NE(message.find(row.certificateFault), std::string::npos) << message;
            EXPECT_EQ(message.find('\n'), message.size() - 1) << message;
        }
        EXPECT_EQ(server().requests().size(), row.answer ? 1u : 0u);
    }
}

TEST_F(Command, TheFailureLineShowsLocalTimeOfTZ) {
    struct Zone {
        std::string tz;
        long offset;  // seconds east of UTC
    };
    std::vector<Zone> zones = {{"UTC0", 0}, {"NPT-5:45", 20'700}, {"ABC+23", -82'800}, {"XYZ-23", 82'800}};
    if (std::filesystem::exists("/usr/share/zoneinfo/Asia/Kathmandu")) {
        zones.push_back({"Asia/Kathmandu", 20'700});
    }
    std::vector<std::string> stamps;
    for (const Zone& zone : zones) {
        SCOPED_TRACE(zone.tz);
        server().reset();
        answerWith(jsonAnswer(422, boost::json::object{{"error", "Name taken"}}));
        CommandOptions options = command();
        options.environment["TZ"] = zone.tz;
        const std::time_t before = std::time(nullptr);
        const CommandRun result = run(options);
        const std::time_t after = std::time(nullptr);
        EXPECT_EQ(result.exitStatus, 1) << describe(result);
        std::string stamp;
        EXPECT_EQ(messageOf(result.err, before, after, zone.offset, &stamp),
                  "bad request: 422 Unprocessable Entity: Name taken\n");
        stamps.push_back(stamp);
    }
    ASSERT_TRUE(std::all_of(stamps.begin(), stamps.end(), [](const std::string& s) { return s.size() == 19; }));
    // The same failure, moments apart: two zones, two times of day, and
    // 46 hours apart, always two dates.
    EXPECT_NE(stamps[0].substr(11), stamps[1].substr(11));
    EXPECT_NE(stamps[2].substr(0, 10), stamps[3].substr(0, 10));
}

/// The failure line's message when the credentials did not reach their
/// reader for the system's `reason`.
std::string notWritten(int error) {
    return "credentials not written: " + std::string(std::strerror(error)) +
           "; the application stays registered on the server\n";
}

TEST_F(Command, FailedWritesAndBrokenPipes) {
    struct Row {
        const char* name;
        bool registers;  // the server issues credentials, else refuses
        Sink out;
        Sink err;
        std::vector<int> ignored;
        std::vector<int> blocked;
        int exitStatus;  // -1: ended by termSignal
        int termSignal;
        std::string message;  // of the failure line on a captured stderr; empty: none
    };
    const Row rows[] = {
        {"stdout on a full device", true, Sink::file("/dev/full"), Sink::capture(), {}, {}, 1, 0, notWritten(ENOSPC)},
        {"stdout not open for writing",
         true,
         Sink::file("/dev/null", O_RDONLY),
         Sink::capture(),
         {},
         {},
         1,
         0,
         notWritten(EBADF)},
        {"stdout closed", true, Sink::closed(), Sink::capture(), {}, {}, 1, 0, notWritten(EBADF)},
        {"stdout and stderr closed", true, Sink::closed(), Sink::closed(), {}, {}, 1, 0, ""},
        {"stderr on a full device", false, Sink::capture(), Sink::file("/dev/full"), {}, {}, 1, 0, ""},
        {"stderr closed", false, Sink::capture(), Sink::closed(), {}, {}, 1, 0, ""},
        {"stdout a pipe without reader", true, Sink::brokenPipe(), Sink::capture(), {}, {}, -1, SIGPIPE, ""},
        {"the same with SIGPIPE ignored at start",
         true,
         Sink::brokenPipe(),
         Sink::capture(),
         {SIGPIPE},
         {},
         -1,
         SIGPIPE,
         ""},
        {"the same with SIGPIPE blocked at start",
         true,
         Sink::brokenPipe(),
         Sink::capture(),
         {},
         {SIGPIPE},
         -1,
         SIGPIPE,
         ""},
        {"stderr a pipe without reader", false, Sink::capture(), Sink::brokenPipe(), {}, {}, -1, SIGPIPE, ""},
        {"the same with SIGPIPE ignored at start",
         false,
         Sink::capture(),
         Sink::brokenPipe(),
         {SIGPIPE},
         {},
         -1,
         SIGPIPE,
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.err.kind == Sink::Kind::Closed && underWrapper()) {
            continue;  // valgrind does not start without its standard error
        }
        server().reset();
        answerWith(row.registers ? credentials("id-1", "secret-1")
                                 : jsonAnswer(422, boost::json::object{{"error", "Name taken"}}));
        CommandOptions options = command();
        options.environment["TZ"] = "UTC0";
        options.out = row.out;
        options.err = row.err;
        options.ignoredSignals = row.ignored;
        options.blockedSignals = row.blocked;

        const std::time_t before = std::time(nullptr);
        const CommandRun result = run(options);
        const std::time_t after = std::time(nullptr);
        EXPECT_EQ(result.exitStatus, row.exitStatus) << describe(result);
        EXPECT_EQ(result.termSignal, row.termSignal) << describe(result);
        EXPECT_EQ(result.out, "");
        if (row.message.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(messageOf(result.err, before, after, 0), row.message);
        }
        EXPECT_EQ(server().requests().size(), 1u);
    }
}

/// strace shows every write request to standard output and error: one per line, the
/// second made even when the first failed, then the failure line; none after a
/// broken pipe.
TEST_F(Command, WriteRequestsOfTheTwoLines) {
    const auto strace = testing_support::findProgram("strace");
    if (!strace || underWrapper()) {
        GTEST_SKIP() << "needs strace, and no other wrapper";
    }
    struct Row {
        const char* name;
        Sink out;
        std::vector<int> ignored;
        int exitStatus;
        int termSignal;
        std::vector<std::string> writes;  // the start of each traced write, in order
    };
    const std::string lost = R"(write(2, ")";  // the failure line
    const std::string line1 = R"(write(1, "client-id    : id-1\n", 20) = -1 )";
    const std::string line2 = R"(write(1, "client-secret: secret-1\n", 24) = -1 )";
    const Row rows[] = {
        {"stdout on a full device", Sink::file("/dev/full"), {}, 1, 0, {line1 + "ENOSPC", line2 + "ENOSPC", lost}},
        {"stdout a pipe without reader", Sink::brokenPipe(), {}, -1, SIGPIPE, {line1 + "EPIPE"}},
        {"the same with SIGPIPE ignored at start", Sink::brokenPipe(), {SIGPIPE}, -1, SIGPIPE, {line1 + "EPIPE"}},
    };
    const testing_support::ScratchDir dir;
    const std::string trace = dir.file("writes.txt");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        answerWith(credentials("id-1", "secret-1"));
        CommandOptions options = command();
        options.wrapper = {*strace, "-f", "-qq", "-e", "trace=write", "-o", trace};
        // LeakSanitizer cannot work under ptrace; the other runs look for leaks.
        std::string& asan = options.environment["ASAN_OPTIONS"];
        asan += asan.empty() ? "detect_leaks=0" : ":detect_leaks=0";
        options.out = row.out;
        options.ignoredSignals = row.ignored;
        const CommandRun result = run(options);
        if (result.err.find("ptrace") != std::string::npos) {
            GTEST_SKIP() << "strace cannot trace here: " << result.err;
        }
        // strace ends as the command did, by its signal or with its status.
        EXPECT_EQ(result.exitStatus, row.exitStatus) << describe(result);
        EXPECT_EQ(result.termSignal, row.termSignal) << describe(result);

        std::ifstream file(trace);
        std::vector<std::string> writes;
        for (std::string line; std::getline(file, line);) {
            // Writes to other descriptors are not the command's output (a
            // sanitizer probes memory through pipes of its own).
            for (const char* output : {" write(1, ", " write(2, "}) {
                if (const auto at = line.find(output); at != std::string::npos) {
                    writes.push_back(line.substr(at + 1));
                }
            }
        }
        ASSERT_EQ(writes.size(), row.writes.size()) << ::testing::PrintToString(writes);
        for (size_t i = 0; i < writes.size(); ++i) {
            EXPECT_TRUE(writes[i].starts_with(row.writes[i])) << writes[i];
        }
    }
}

TEST_F(Command, InterruptHangUpAndTerminationEndAStalledRun) {
    struct Row {
        const char* name;
        int signal;
        std::vector<int> ignored;
        std::vector<int> blocked;
    };
    const Row rows[] = {
        {"SIGTERM", SIGTERM, {}, {}},
        {"SIGINT", SIGINT, {}, {}},
        {"SIGHUP", SIGHUP, {}, {}},
        {"SIGTERM ignored at start", SIGTERM, {SIGTERM}, {}},
        {"SIGTERM blocked at start", SIGTERM, {}, {SIGTERM}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        answerWith({{"status", 200}, {"stall", "head"}});
        CommandOptions options = command();
        options.ignoredSignals = row.ignored;
        options.blockedSignals = row.blocked;
        options.signalToSend = row.signal;
        options.sendWhen = &requestArrived;

        const CommandRun result = run(options);
        EXPECT_TRUE(result.signalSent);
        EXPECT_EQ(result.termSignal, row.signal) << describe(result);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(Command, InterruptAndHangUpIgnoredAtStartStayIgnored) {
    for (const int signal : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        server().reset();
        // Late enough that the signal arrives while the run waits for it.
        boost::json::object late = credentials("id-1", "secret-1");
        late["delayHeadMs"] = 1000;
        answerWith(late);
        CommandOptions options = command();
        options.ignoredSignals = {signal};
        options.signalToSend = signal;
        options.sendWhen = &requestArrived;

        const CommandRun result = run(options);
        EXPECT_TRUE(result.signalSent);
        EXPECT_EQ(result.exitStatus, 0) << describe(result);
        EXPECT_EQ(result.out, successOutput("id-1", "secret-1"));
        EXPECT_EQ(result.err, "");
    }
}

/// Whatever a started command leaves behind ends with its run: when the
/// command ends with a child still running, and at the time limit.
TEST(CommandRunner, WhatItStartsEndsWithTheRun) {
    if (underWrapper()) {
        GTEST_SKIP() << "the runner's own check: once, without the wrapper and its time scale";
    }
    struct Row {
        const char* name;
        const char* script;  // prints the pid of a child that would outlive it
        bool timesOut;
    };
    const Row rows[] = {
        {"ended, a child still running", "sleep 30 & echo $!", false},
        {"at the time limit", "sleep 30 & echo $!; exec sleep 30", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CommandOptions options;
        options.program = "/bin/sh";
        options.arguments = {"-c", row.script};
        options.environment = testing_support::proxiedEnvironment();
        options.wrapper.clear();
        options.timeLimit = 500ms;
        CommandRun result;
        if (row.timesOut) {
            EXPECT_NONFATAL_FAILURE(result = runCommand(options), "still running after");
        } else {
            result = runCommand(options);
        }
        EXPECT_EQ(result.timedOut, row.timesOut) << describe(result);
        EXPECT_LT(result.took, 5s * timeScale());
        const pid_t child = std::stoi(result.out);
        // Gone, or a zombie that only waits for its new parent to reap it.
        const auto state = [child] {
            std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            return close == std::string::npos ? 'X' : line.at(close + 2);
        };
        const auto until = std::chrono::steady_clock::now() + 2s * timeScale();
        while (state() != 'X' && state() != 'Z' && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(state() == 'X' || state() == 'Z') << "pid " << child << " is in state " << state();
    }
}

TEST_F(Command, RefusesToStartWithoutTheTestProxy) {
    struct Row {
        const char* name;
        const char* variable;
        std::optional<std::string> value;  // nullopt: unset
    };
    const Row rows[] = {
        {"no HTTPS_PROXY", "HTTPS_PROXY", std::nullopt},
        {"https_proxy elsewhere", "https_proxy", "http://proxy.example:3128"},
        {"a host exempt", "NO_PROXY", "mastodon.social"},
        {"no no_proxy", "no_proxy", std::nullopt},
        {"an http proxy elsewhere", "HTTP_PROXY", "http://10.0.0.1:3128"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CommandOptions options = command();
        if (row.value) {
            options.environment[row.variable] = *row.value;
        } else {
            options.environment.erase(row.variable);
        }
        CommandRun result;
        EXPECT_NONFATAL_FAILURE(result = runCommand(options), "refusing to start");
        EXPECT_EQ(result.exitStatus, -1);
        EXPECT_EQ(result.termSignal, 0);
    }
    EXPECT_TRUE(server().proxyRequests().empty());
}

}  // namespace
