// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// The exchange's rules against a scripted transport: what is sent, how
// redirects are followed, and the text of every failure.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/exchange.h"
#include "support/scripted_transport.h"

namespace {

using registration::Context;
using registration::HttpRequest;
using registration::RegisteredApplication;
using registration::RegistrationSettings;
using testing_support::ScriptedAnswer;
using testing_support::ScriptedTransport;

using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kFormContentType{{"Content-Type", "application/x-www-form-urlencoded"}};
constexpr const char* kCredentials = R"({"id":"7","client_id":"the-id","client_secret":"the-secret"})";

RegistrationSettings settingsFor(std::string server) {
    return {std::move(server), "pelk", "", "read write follow", "https://example.org/pelk.git"};
}

std::string written(const HttpRequest& request) { return registration::writeAddress(request.address); }

TEST(Exchange, SendsOneFormPostAndReadsTheCredentials) {
    ScriptedTransport transport({{.body = kCredentials}});
    const auto result = registerApplication(Context{}, settingsFor("https://social.example"), transport);

    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, (RegisteredApplication{"7", "", "the-id", "the-secret"}));
    ASSERT_EQ(transport.requests.size(), 1u);
    const HttpRequest& sent = transport.requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(written(sent), "https://social.example/api/v1/apps");
    EXPECT_EQ(sent.headers, kFormContentType);
    EXPECT_EQ(sent.body,
              "client_name=pelk&redirect_uris=urn%3Aietf%3Awg%3Aoauth%3A2.0%3Aoob"
              "&scopes=read+write+follow&website=https%3A%2F%2Fexample.org%2Fpelk.git");
}

TEST(Exchange, StopsReadingAtTheEndOfTheFirstValue) {
    ScriptedTransport transport({{.body = std::string(kCredentials) + " and then a great deal more"}});
    const auto result = registerApplication(Context{}, settingsFor("https://social.example"), transport);

    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->clientSecret, "the-secret");
    EXPECT_EQ(transport.bodyBytesTaken, std::string(kCredentials).size() - 1);
}

// A redirect's own body is never read: neither its bytes nor what they say
// reach the outcome, which comes from the answer the redirects lead to.
TEST(Exchange, LeavesTheBodyOfARedirectUnread) {
    const std::string decoy = R"({"id":"1","client_id":"decoy","client_secret":"decoy"})";
    for (const long status : {301L, 302L, 303L, 307L, 308L}) {
        SCOPED_TRACE(status);
        ScriptedTransport transport({{.status = status, .statusText = "", .location = "/next", .body = decoy},
                                     {.body = std::string(kCredentials) + "\n"}});
        const auto result = registerApplication(Context{}, settingsFor("https://social.example"), transport);

        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result, (RegisteredApplication{"7", "", "the-id", "the-secret"}));
        EXPECT_EQ(transport.requests.size(), 2u);
        EXPECT_EQ(transport.bodyBytesTaken, std::string(kCredentials).size() - 1);
    }
}

struct FailureRow {
    const char* name;
    std::string server;
    std::vector<ScriptedAnswer> answers;
    std::string expected;
    size_t requestsMade;
    bool repeatLast = false;  ///< the last answer comes again and again
};

void expectFailures(const std::vector<FailureRow>& rows) {
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedTransport transport({row.answers.begin(), row.answers.end()});
        transport.repeatLast = row.repeatLast;
        const auto result = registerApplication(Context{}, settingsFor(row.server), transport);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, row.expected);
        EXPECT_EQ(transport.requests.size(), row.requestsMade);
    }
}

TEST(Exchange, FailureTexts) {
    expectFailures({
        {"unparsable server, fragment left out and password hidden",
         "https://ann:pw@social.example:port#top",
         {},
         "parse https://ann:***@social.example:port: invalid port \":port\" after host",
         0},
        {"no host", "https://", {}, "Post https:///api/v1/apps: no Host in request URL", 0},
        {"transport failure shows no password",
         "https://ann:hunter2@social.example/base",
         {{.failBeforeHead = "Could not resolve host: social.example"}},
         "Post https://ann:***@social.example/base/api/v1/apps: Could not resolve host: social.example",
         1},
        {"201 is no success",
         "https://social.example",
         {{.status = 201, .statusText = "201 Created", .body = kCredentials}},
         "bad request: 201 Created",
         1},
        {"refusal with an error text",
         "https://social.example",
         {{.status = 422,
           .statusText = "422 Unprocessable Entity",
           .body = R"({"error":"Validation failed: Name can't be blank"})"}},
         "bad request: 422 Unprocessable Entity: Validation failed: Name can't be blank",
         1},
        {"refusal with an error text of two lines, unchanged",
         "https://social.example",
         {{.status = 422, .statusText = "422 Unprocessable Entity", .body = R"({"error":"one\ntwo"})"}},
         "bad request: 422 Unprocessable Entity: one\ntwo",
         1},
        {"refusal with an empty error text",
         "https://social.example",
         {{.status = 422, .statusText = "422 Unprocessable Entity", .body = R"({"error":""})"}},
         "bad request: 422 Unprocessable Entity",
         1},
        {"refusal with an error object",
         "https://social.example",
         {{.status = 422, .statusText = "422 Unprocessable Entity", .body = R"({"error":{"text":"x"}})"}},
         "bad request: 422 Unprocessable Entity",
         1},
        {"refusal that is not JSON",
         "https://social.example",
         {{.status = 500, .statusText = "500 Oops", .body = "<html>down</html>"}},
         "bad request: 500 Oops",
         1},
        {"refusal whose body breaks off",
         "https://social.example",
         {{.status = 503,
           .statusText = "503 Service Unavailable",
           .body = R"({"error":"bus)",
           .failAfterBody = "connection reset"}},
         "bad request: 503 Service Unavailable",
         1},
        {"empty answer", "https://social.example", {{.body = ""}}, "EOF", 1},
        {"answer cut inside the object",
         "https://social.example",
         {{.body = R"({"client_id":"a)"}},
         "unexpected EOF",
         1},
        {"connection breaks inside the answer",
         "https://social.example",
         {{.body = R"({"client_id":"a)", .failAfterBody = "transfer closed with 12 bytes remaining to read"}},
         "transfer closed with 12 bytes remaining to read",
         1},
        {"redirect without Location",
         "https://social.example",
         {{.status = 302, .statusText = "302 Found"}},
         "Post https://social.example/api/v1/apps: 302 response missing Location header",
         1},
        {"307 without Location is final",
         "https://social.example",
         {{.status = 307, .statusText = "307 Temporary Redirect"}},
         "bad request: 307 Temporary Redirect",
         1},
        {"redirect failure on the second hop",
         "https://social.example",
         {{.status = 308, .statusText = "308 Permanent Redirect", .location = "/moved"},
          {.failBeforeHead = "Connection refused"}},
         "Post https://social.example/moved: Connection refused",
         2},
        {"unparsable Location, quoted with the parser's reason",
         "https://social.example",
         {{.status = 302, .statusText = "302 Found", .location = "http://[::1/\x01"}},
         R"(Post https://social.example/api/v1/apps: failed to parse Location header "http://[::1/\x01": )"
         R"(invalid control character in URL)",
         1},
        {"unparsable Location without its password",
         "https://social.example",
         {{.status = 301, .statusText = "301", .location = "https://u:secret@[::1/x"}},
         R"(Post https://social.example/api/v1/apps: failed to parse Location header "https://u:***@[::1/x": )"
         R"(missing "]" in host)",
         1},
        {"endless redirects stop after ten requests",
         "https://social.example",
         {{.status = 302, .statusText = "302 Found", .location = "/again?n=1"}},
         "Post /again?n=1: stopped after 10 redirects",
         10,
         true},
        {"last redirect shown without its password",
         "https://social.example",
         {{.status = 307, .statusText = "307", .location = "https://u:secret@b.example/x"}},
         "Post https://u:***@b.example/x: stopped after 10 redirects",
         10,
         true},
    });
}

/// A transport that could not be made fails the exchange as its first
/// request failing to reach the server would: after the checks made before
/// anything is sent, with that request's address.
TEST(Exchange, FailureWithoutATransport) {
    const registration::Error reason{"cannot read the certificate bundle SSL_CERT_FILE=/x: No such file or directory"};
    EXPECT_EQ(registration::failureWithoutTransport(settingsFor("https://ann:pw@social.example/base"), reason).message,
              "Post https://ann:***@social.example/base/api/v1/apps: " + reason.message);
    for (const char* server : {"https://social.example", "https://ann:pw@social.example:port", "https://",
                               "ftp://files.example", "http://[::1]:8080/x?y"}) {
        SCOPED_TRACE(server);
        ScriptedTransport failing({{.failBeforeHead = reason.message}});
        const auto overTransport = registerApplication(Context{}, settingsFor(server), failing);
        ASSERT_FALSE(overTransport);
        EXPECT_EQ(registration::failureWithoutTransport(settingsFor(server), reason).message,
                  overTransport.error().message);
    }
}

/// Only http and https are sent to, whether the server's address or a
/// redirect names another scheme; nothing is asked of the transport for it.
TEST(Exchange, RefusesEveryOtherScheme) {
    const ScriptedAnswer credentials{.body = kCredentials};
    const auto redirectTo = [](long status, std::string location) {
        return ScriptedAnswer{.status = status, .statusText = std::to_string(status), .location = std::move(location)};
    };
    const auto refused = [](const std::string& shown, const char* scheme) {
        return "Post " + shown + ": unsupported protocol scheme \"" + scheme + "\"";
    };
    expectFailures({
        {"server without scheme", "", {}, refused("/api/v1/apps", ""), 0},
        {"server without scheme but a host", "//social.example", {}, refused("//social.example/api/v1/apps", ""), 0},
        {"ftp server", "ftp://files.example", {}, refused("ftp://files.example/api/v1/apps", "ftp"), 0},
        {"file server", "file:///srv", {}, refused("file:///srv/api/v1/apps", "file"), 0},
        {"ws server with credentials",
         "ws://ann:pw@social.example",
         {},
         refused("ws://ann:***@social.example/api/v1/apps", "ws"),
         0},
    });

    struct Target {
        long status;
        std::string location;
        std::string shown;
        const char* scheme;
    };
    const Target targets[] = {
        {301, "file:///etc/passwd", "file:///etc/passwd", "file"},
        {302, "FILE:///etc/passwd", "file:///etc/passwd", "file"},
        {303, "file://localhost/etc/shadow", "file://localhost/etc/shadow", "file"},
        {307, "ftp://plain.example:8080/pub/file", "ftp://plain.example:8080/pub/file", "ftp"},
        {303, "ftp://ann:s3cret@plain.example/x", "ftp://ann:***@plain.example/x", "ftp"},
        {308, "gopher://plain.example:8080/1", "gopher://plain.example:8080/1", "gopher"},
        {301, "data:application/json;base64,e30=", "data:application/json;base64,e30=", "data"},
        {302, "javascript:alert(document.domain)", "javascript:alert%28document.domain%29", "javascript"},
        {303, "dict://plain.example:8080/d:credentials", "dict://plain.example:8080/d:credentials", "dict"},
        {307, "ldap://plain.example:8080/dc=example,dc=org", "ldap://plain.example:8080/dc=example,dc=org", "ldap"},
        {308, "telnet://plain.example:8080", "telnet://plain.example:8080", "telnet"},
        {301, "tftp://plain.example:8080/boot", "tftp://plain.example:8080/boot", "tftp"},
        {302, "smb://plain.example:8080/share", "smb://plain.example:8080/share", "smb"},
        {303, "scp://plain.example:8080/etc/passwd", "scp://plain.example:8080/etc/passwd", "scp"},
        {307, "sftp://plain.example:8080/etc/passwd", "sftp://plain.example:8080/etc/passwd", "sftp"},
        {308, "imap://plain.example:8080/INBOX", "imap://plain.example:8080/INBOX", "imap"},
        {301, "pop3://plain.example:8080/1", "pop3://plain.example:8080/1", "pop3"},
        {302, "smtp://plain.example:8080", "smtp://plain.example:8080", "smtp"},
        {303, "rtsp://plain.example:8080/stream", "rtsp://plain.example:8080/stream", "rtsp"},
        {307, "mqtt://plain.example:8080/topic", "mqtt://plain.example:8080/topic", "mqtt"},
        {308, "ws://plain.example:8080/socket", "ws://plain.example:8080/socket", "ws"},
        {301, "wss://plain.example:8080/socket", "wss://plain.example:8080/socket", "wss"},
        {302, "https+unix://plain.example:8080/x", "https+unix://plain.example:8080/x", "https+unix"},
    };
    std::vector<FailureRow> rows;
    for (const Target& t : targets) {
        rows.push_back({t.scheme,
                        "https://social.example",
                        {redirectTo(t.status, t.location), credentials},
                        refused(t.shown, t.scheme),
                        1});
    }
    expectFailures(rows);

    // The two that are sent to, in either case.
    for (const char* server : {"HTTP://social.example", "HTTPS://social.example"}) {
        SCOPED_TRACE(server);
        ScriptedTransport transport({credentials});
        EXPECT_TRUE(registerApplication(Context{}, settingsFor(server), transport));
    }
}

/// One request as the transport saw it, written out.
struct SentRequest {
    std::string method;
    std::string address;  ///< with its password
    bool withBody;
    Headers headers;

    friend bool operator==(const SentRequest&, const SentRequest&) = default;
    friend std::ostream& operator<<(std::ostream& os, const SentRequest& r) {
        os << r.method << " " << r.address << (r.withBody ? " with body" : " without body");
        for (const auto& [name, value] : r.headers) os << " [" << name << ": " << value << "]";
        return os;
    }
};

SentRequest sent(const HttpRequest& request, const std::string& firstBody) {
    EXPECT_TRUE(!request.body || *request.body == firstBody) << "a body other than the first request's";
    return {request.method, registration::writeAddress(request.address, registration::UserInfo::Written),
            request.body.has_value(), request.headers};
}

Headers withReferer(std::string referer) {
    Headers headers = kFormContentType;
    headers.emplace_back("Referer", std::move(referer));
    return headers;
}

TEST(Exchange, FollowsRedirectsHopByHop) {
    struct Row {
        const char* name;
        std::string server;
        std::vector<ScriptedAnswer> answers;  ///< the last one gives the credentials
        std::vector<SentRequest> requests;
    };
    const auto redirectTo = [](long status, std::string location) {
        return ScriptedAnswer{.status = status, .statusText = "", .location = std::move(location)};
    };
    const ScriptedAnswer credentials{.body = kCredentials};
    const std::vector<Row> rows = {
        {"302 becomes GET without body but with the first headers",
         "https://ann:pw@social.example:8443",
         {redirectTo(302, "/elsewhere/apps?v=2"), credentials},
         {{"POST", "https://ann:pw@social.example:8443/api/v1/apps", true, kFormContentType},
          {"GET", "https://ann:pw@social.example:8443/elsewhere/apps?v=2", false,
           withReferer("https://social.example:8443/api/v1/apps")}}},
        {"307 repeats method and body",
         "https://social.example",
         {redirectTo(307, "https://other.example/v2"), credentials},
         {{"POST", "https://social.example/api/v1/apps", true, kFormContentType},
          {"POST", "https://other.example/v2", true, withReferer("https://social.example/api/v1/apps")}}},
        {"308 repeats method and body",
         "https://social.example",
         {redirectTo(308, "https://other.example/v2"), credentials},
         {{"POST", "https://social.example/api/v1/apps", true, kFormContentType},
          {"POST", "https://other.example/v2", true, withReferer("https://social.example/api/v1/apps")}}},
        {"credentials go only where their address names them",
         "https://ann:pw@social.example",
         {redirectTo(301, "https://other.example/apps"), redirectTo(301, "https://me:pw@third.example/apps"),
          credentials},
         {{"POST", "https://ann:pw@social.example/api/v1/apps", true, kFormContentType},
          {"GET", "https://other.example/apps", false, withReferer("https://social.example/api/v1/apps")},
          {"GET", "https://me:pw@third.example/apps", false, withReferer("https://other.example/apps")}}},
        {"no Referer from https to http, but from http to https",
         "https://social.example",
         {redirectTo(303, "http://plain.example/apps"), redirectTo(303, "https://social.example/done"), credentials},
         {{"POST", "https://social.example/api/v1/apps", true, kFormContentType},
          {"GET", "http://plain.example/apps", false, kFormContentType},
          {"GET", "https://social.example/done", false, withReferer("http://plain.example/apps")}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedTransport transport({row.answers.begin(), row.answers.end()});
        const auto result = registerApplication(Context{}, settingsFor(row.server), transport);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result, (RegisteredApplication{"7", "", "the-id", "the-secret"}));
        std::vector<SentRequest> requests;
        for (const HttpRequest& request : transport.requests) {
            requests.push_back(sent(request, *transport.requests.front().body));
        }
        EXPECT_EQ(requests, row.requests);
    }
}

}  // namespace
