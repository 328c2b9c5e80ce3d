// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// The redirect policy on its own: which answers redirect, what the next
// request is, and the failures, with the expected requests written out.

#include "core/redirect_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace registration {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kFirstHeaders{{"Content-Type", "application/x-www-form-urlencoded"}};

Address addressOf(const std::string& text) {
    auto parsed = parseAddress(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? *parsed : Address{};
}

/// The first request of an exchange, sent to `address`.
HttpRequest firstRequest(const std::string& address) {
    return {"POST", addressOf(address), kFirstHeaders, std::string("client_name=pelk")};
}

AnswerHead head(long status, std::optional<std::string> location = std::nullopt) {
    return {status, std::to_string(status), std::move(location)};
}

TEST(RedirectPolicy, WhichAnswersRedirect) {
    struct Row {
        long status;
        bool withLocation;
        bool redirects;
    };
    const std::vector<Row> rows = {
        {301, true, true},  {302, true, true},  {303, true, true},   {301, false, true},  {302, false, true},
        {303, false, true}, {307, true, true},  {308, true, true},   {307, false, false}, {308, false, false},
        {200, true, false}, {201, true, false}, {300, true, false},  {304, true, false},  {305, true, false},
        {306, true, false}, {404, true, false}, {500, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + (row.withLocation ? " with Location" : " without Location"));
        const AnswerHead answer = head(row.status, row.withLocation ? std::optional<std::string>("/x") : std::nullopt);
        EXPECT_EQ(answerRedirects(answer), row.redirects);
        const HttpRequest first = firstRequest("https://social.example/api/v1/apps");
        const RedirectDecision decision = decideAfterAnswer(first, first, answer, 1);
        EXPECT_EQ(std::holds_alternative<FinalAnswer>(decision), !row.redirects);
    }
}

TEST(RedirectPolicy, NextRequest) {
    struct Row {
        const char* name;
        std::string current;  ///< the address that answered
        long status;
        std::string location;
        std::string method;
        bool withBody;
        std::string next;                    ///< written with its password
        std::optional<std::string> referer;  ///< absent: no Referer
    };
    const std::vector<Row> rows = {
        {"301 becomes GET", "https://social.example/api/v1/apps", 301, "/next", "GET", false,
         "https://social.example/next", "https://social.example/api/v1/apps"},
        {"302 becomes GET", "https://social.example/api/v1/apps", 302, "/next", "GET", false,
         "https://social.example/next", "https://social.example/api/v1/apps"},
        {"303 becomes GET", "https://social.example/api/v1/apps", 303, "/next", "GET", false,
         "https://social.example/next", "https://social.example/api/v1/apps"},
        {"307 repeats method and body", "https://social.example/api/v1/apps", 307, "https://other.example/v2", "POST",
         true, "https://other.example/v2", "https://social.example/api/v1/apps"},
        {"308 repeats method and body", "https://social.example/api/v1/apps", 308, "https://other.example/v2", "POST",
         true, "https://other.example/v2", "https://social.example/api/v1/apps"},
        {"Location resolved against the current address", "https://social.example/a/b/c", 302, "../d?x=1", "GET", false,
         "https://social.example/a/d?x=1", "https://social.example/a/b/c"},
        {"Referer without user information, query kept", "https://ann:pw@social.example:8443/api/v1/apps?v=1", 302,
         "/next", "GET", false, "https://ann:pw@social.example:8443/next",
         "https://social.example:8443/api/v1/apps?v=1"},
        {"no Referer from https to http", "https://social.example/api/v1/apps", 301, "http://plain.example/apps", "GET",
         false, "http://plain.example/apps", std::nullopt},
        {"Referer from http to https", "http://plain.example/apps", 301, "https://social.example/done", "GET", false,
         "https://social.example/done", "http://plain.example/apps"},
        {"Referer from http to http", "http://plain.example/apps", 307, "http://plain.example/v2", "POST", true,
         "http://plain.example/v2", "http://plain.example/apps"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HttpRequest first = firstRequest("https://first.example/api/v1/apps");
        HttpRequest current = first;
        current.address = addressOf(row.current);
        // Only the first request's header fields are carried on.
        current.headers.emplace_back("Referer", "https://earlier.example/");

        const RedirectDecision decision = decideAfterAnswer(first, current, head(row.status, row.location), 2);
        ASSERT_TRUE(std::holds_alternative<FollowRedirect>(decision));
        const HttpRequest& next = std::get<FollowRedirect>(decision).next;
        EXPECT_EQ(next.method, row.method);
        EXPECT_EQ(next.body, row.withBody ? std::optional<std::string>("client_name=pelk") : std::nullopt);
        EXPECT_EQ(writeAddress(next.address, UserInfo::Written), row.next);
        Headers expected = kFirstHeaders;
        if (row.referer) {
            expected.emplace_back("Referer", *row.referer);
        }
        EXPECT_EQ(next.headers, expected);
    }
}

TEST(RedirectPolicy, Failures) {
    struct Row {
        const char* name;
        std::string current;
        AnswerHead answer;
        int requestsMade;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"301 without Location", "https://social.example/api/v1/apps", head(301), 1,
         "Post https://social.example/api/v1/apps: 301 response missing Location header"},
        {"302 without Location, password hidden", "https://ann:pw@social.example/api/v1/apps", head(302), 3,
         "Post https://ann:***@social.example/api/v1/apps: 302 response missing Location header"},
        {"303 without Location", "https://social.example/api/v1/apps", head(303), 1,
         "Post https://social.example/api/v1/apps: 303 response missing Location header"},
        {"a redirect of the tenth request shows the Location as received", "https://social.example/loop",
         head(302, "/again?n=1"), 10, "Post /again?n=1: stopped after 10 redirects"},
        {"a 307 of the tenth request, password hidden", "https://social.example/loop",
         head(307, "https://u:secret@b.example/x"), 10, "Post https://u:***@b.example/x: stopped after 10 redirects"},
        {"unparsable Location, password hidden", "https://social.example/api/v1/apps",
         head(301, "https://u:secret@[::1/x"), 1,
         R"(Post https://social.example/api/v1/apps: failed to parse Location header "https://u:***@[::1/x": )"
         R"(missing "]" in host)"},
        {"unparsable Location, control characters escaped", "https://social.example/api/v1/apps",
         head(302, "http://[::1/\x01\n\x1b"), 1,
         R"(Post https://social.example/api/v1/apps: failed to parse Location header "http://[::1/\x01\n\x1b": )"
         R"(invalid control character in URL)"},
        {"unparsable Location outranks the limit", "https://social.example/loop", head(308, "https://h:port/"), 10,
         R"(Post https://social.example/loop: failed to parse Location header "https://h:port/": )"
         R"(invalid port ":port" after host)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HttpRequest first = firstRequest("https://social.example/api/v1/apps");
        HttpRequest current = first;
        current.address = addressOf(row.current);
        const RedirectDecision decision = decideAfterAnswer(first, current, row.answer, row.requestsMade);
        ASSERT_TRUE(std::holds_alternative<Error>(decision));
        EXPECT_EQ(std::get<Error>(decision).message, row.expected);
    }
}

TEST(RedirectPolicy, FollowsUpToTheNinthRequest) {
    const HttpRequest first = firstRequest("https://social.example/api/v1/apps");
    EXPECT_TRUE(std::holds_alternative<FollowRedirect>(decideAfterAnswer(first, first, head(302, "/x"), 9)));
    EXPECT_TRUE(std::holds_alternative<Error>(decideAfterAnswer(first, first, head(302, "/x"), 10)));
}

}  // namespace
}  // namespace registration
