// The exchange's rules against a scripted transport: what is sent, how
// redirects are followed, and the text of every failure.

#include <gtest/gtest.h>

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

struct FailureRow {
    const char* name;
    std::string server;
    std::vector<ScriptedAnswer> answers;
    std::string expected;
    size_t requestsMade;
};

TEST(Exchange, FailureTexts) {
    const std::vector<FailureRow> rows = {
        {"no scheme at all", "", {}, "Post /api/v1/apps: unsupported protocol scheme \"\"", 0},
        {"unsupported scheme",
         "ftp://files.example",
         {},
         "Post ftp://files.example/api/v1/apps: unsupported protocol scheme \"ftp\"",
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
        {"redirect to another scheme",
         "https://social.example",
         {{.status = 301, .statusText = "301 Moved Permanently", .location = "file:///etc/passwd"}},
         "Post file:///etc/passwd: unsupported protocol scheme \"file\"",
         1},
        {"redirect failure on the second hop",
         "https://social.example",
         {{.status = 308, .statusText = "308 Permanent Redirect", .location = "/moved"},
          {.failBeforeHead = "Connection refused"}},
         "Post https://social.example/moved: Connection refused",
         2},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedTransport transport({row.answers.begin(), row.answers.end()});
        const auto result = registerApplication(Context{}, settingsFor(row.server), transport);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, row.expected);
        EXPECT_EQ(transport.requests.size(), row.requestsMade);
    }
}

TEST(Exchange, UnparsableServerIsReportedBeforeAnythingIsSent) {
    ScriptedTransport transport({});
    const auto result =
        registerApplication(Context{}, settingsFor("https://ann:pw@social.example:port#top"), transport);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("parse https://ann:***@social.example:port: "))
        << result.error().message;
    EXPECT_TRUE(transport.requests.empty());
}

TEST(Exchange, UnparsableLocationIsQuotedWithTheParserReason) {
    ScriptedTransport transport({{.status = 302, .statusText = "302 Found", .location = "http://[::1/\x01"}});
    const auto result = registerApplication(Context{}, settingsFor("https://social.example"), transport);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with(
        "Post https://social.example/api/v1/apps: failed to parse Location header \"http://[::1/\\x01\": "))
        << result.error().message;
}

TEST(Exchange, UnparsableLocationHidesItsPassword) {
    ScriptedTransport transport({{.status = 301, .statusText = "301", .location = "https://u:secret@[::1/x"}});
    const auto result = registerApplication(Context{}, settingsFor("https://social.example"), transport);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with(
        "Post https://social.example/api/v1/apps: failed to parse Location header \"https://u:***@[::1/x\": "))
        << result.error().message;
    EXPECT_EQ(result.error().message.find("secret"), std::string::npos);
}

TEST(Exchange, EndlessRedirectsStopAfterTenRequests) {
    ScriptedTransport transport({{.status = 302, .statusText = "302 Found", .location = "/again?n=1"}});
    transport.repeatLast = true;
    const auto result = registerApplication(Context{}, settingsFor("https://social.example"), transport);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Post /again?n=1: stopped after 10 redirects");
    EXPECT_EQ(transport.requests.size(), 10u);
}

TEST(Exchange, LastRedirectShownWithoutItsPassword) {
    ScriptedTransport transport({{.status = 307, .statusText = "307", .location = "https://u:secret@b.example/x"}});
    transport.repeatLast = true;
    const auto result = registerApplication(Context{}, settingsFor("https://social.example"), transport);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Post https://u:***@b.example/x: stopped after 10 redirects");
}

TEST(Exchange, SeeOtherBecomesGetWithoutBodyButWithTheFirstHeaders) {
    ScriptedTransport transport(
        {{.status = 302, .statusText = "302 Found", .location = "/elsewhere/apps?v=2"}, {.body = kCredentials}});
    const auto result = registerApplication(Context{}, settingsFor("https://ann:pw@social.example:8443"), transport);

    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(transport.requests.size(), 2u);
    const HttpRequest& second = transport.requests[1];
    EXPECT_EQ(second.method, "GET");
    EXPECT_FALSE(second.body);
    EXPECT_EQ(written(second), "https://ann:***@social.example:8443/elsewhere/apps?v=2");
    Headers expected = kFormContentType;
    expected.emplace_back("Referer", "https://social.example:8443/api/v1/apps");
    EXPECT_EQ(second.headers, expected);
}

TEST(Exchange, TemporaryRedirectRepeatsMethodAndBody) {
    for (const long status : {307L, 308L}) {
        SCOPED_TRACE(status);
        ScriptedTransport transport(
            {{.status = status, .statusText = "", .location = "https://other.example/v2"}, {.body = kCredentials}});
        const auto result = registerApplication(Context{}, settingsFor("https://social.example"), transport);
        ASSERT_TRUE(result) << result.error().message;
        ASSERT_EQ(transport.requests.size(), 2u);
        EXPECT_EQ(transport.requests[1].method, "POST");
        EXPECT_EQ(transport.requests[1].body, transport.requests[0].body);
        EXPECT_EQ(written(transport.requests[1]), "https://other.example/v2");
    }
}

TEST(Exchange, CredentialsGoOnlyWhereTheirAddressNamesThem) {
    ScriptedTransport transport({{.status = 301, .statusText = "", .location = "https://other.example/apps"},
                                 {.status = 301, .statusText = "", .location = "https://me:pw@third.example/apps"},
                                 {.body = kCredentials}});
    const auto result = registerApplication(Context{}, settingsFor("https://ann:pw@social.example"), transport);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(transport.requests.size(), 3u);
    EXPECT_FALSE(transport.requests[1].address.hasUser);
    EXPECT_EQ(transport.requests[2].address.user, "me");
    // The Referer never carries user information.
    EXPECT_EQ(transport.requests[2].headers.back(),
              (std::pair<std::string, std::string>{"Referer", "https://other.example/apps"}));
}

TEST(Exchange, NoRefererFromHttpsToHttp) {
    ScriptedTransport transport({{.status = 303, .statusText = "", .location = "http://plain.example/apps"},
                                 {.status = 303, .statusText = "", .location = "https://social.example/done"},
                                 {.body = "null"}});
    const auto result = registerApplication(Context{}, settingsFor("https://social.example"), transport);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, RegisteredApplication{});
    ASSERT_EQ(transport.requests.size(), 3u);
    EXPECT_EQ(transport.requests[1].headers, kFormContentType);
    EXPECT_EQ(transport.requests[2].headers.back().second, "http://plain.example/apps");
}

}  // namespace
