// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// The exchange's failure texts: the %q quoting, the password masking and
// every message form, with the expected texts written out.

#include "core/failure_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace registration {
namespace {

TEST(QuotedValue, EscapesWhatCouldBreakTheLine) {
    struct Row {
        const char* name;
        std::string text;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"empty", "", R"("")"},
        {"printable ASCII stays, blank and tilde included", "a ~Z!", R"("a ~Z!")"},
        {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        {"line feed, carriage return, tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
        {"escape sequence of a terminal", "\x1b[31mred", R"("\x1b[31mred")"},
        {"NUL and other control bytes", std::string("\0\x01\x1f", 3), R"("\x00\x01\x1f")"},
        {"DEL", "\x7f", R"("\x7f")"},
        {"bytes above ASCII, one by one", "\xc3\xa9\xff", R"("\xc3\xa9\xff")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(quotedValue(row.text), row.expected);
    }
}

TEST(QuotedValue, NoByteOutsidePrintableAsciiSurvives) {
    for (int value = 0; value < 256; ++value) {
        const std::string text = quotedValue(std::string(1, static_cast<char>(value)));
        SCOPED_TRACE(text);
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte >= 0x20 && byte < 0x7f);
        }
    }
}

TEST(MaskPassword, HidesWhatLiesBetweenTheFirstColonAndTheLastAt) {
    struct Row {
        const char* name;
        std::string text;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"user and password", "https://ann:pw@host/p", "https://ann:***@host/p"},
        {"empty password", "https://ann:@host", "https://ann:***@host"},
        {"empty user", ":pw@host", ":***@host"},
        {"user without password", "https://ann@host:8443", "https://ann@host:8443"},
        {"no user information", "https://host:8443/p", "https://host:8443/p"},
        {"password with @ and :", "https://u:p:w@d@host:x", "https://u:***@host:x"},
        {"password with an unencoded /", "http://alice:s3c/ret@proxy", "http://alice:***@proxy"},
        {"password with an unencoded ?", "http://alice:s3c?ret@proxy", "http://alice:***@proxy"},
        {"password with an unencoded #", "http://alice:s3c#ret@proxy:3128", "http://alice:***@proxy:3128"},
        {"network-path reference", "//u:pw@host:x", "//u:***@host:x"},
        {"network-path reference holding an address", "//u:pw@https://host/", "//u:***@https://host/"},
        {"setting without scheme", "alice:s3cret@proxy:abc", "alice:***@proxy:abc"},
        {"an @ past the path is no user information", "https://host/a?b=c:d@e", "https://host/a?b=c:d@e"},
        {"a path is no authority", "/a:b@c", "/a:b@c"},
        {"a query is no authority", "?a:b@c", "?a:b@c"},
        {"empty", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(maskPassword(row.text), row.expected);
    }
}

TEST(FailureText, ComposesEachMessageForm) {
    struct Row {
        const char* name;
        std::string text;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"parse, password hidden", parseFailure("https://a:b@h:x", Error{"invalid port \":x\" after host"}).message,
         "parse https://a:***@h:x: invalid port \":x\" after host"},
        {"post", postFailure("https://h/api/v1/apps", "Connection refused").message,
         "Post https://h/api/v1/apps: Connection refused"},
        {"bad request without the server's text", badRequest("422 Unprocessable Entity", "").message,
         "bad request: 422 Unprocessable Entity"},
        {"bad request with the server's text", badRequest("422 Unprocessable Entity", "Name can't be blank").message,
         "bad request: 422 Unprocessable Entity: Name can't be blank"},
        {"the server's text stays unchanged", badRequest("500 Oops", "one\ntwo \"x\"").message,
         "bad request: 500 Oops: one\ntwo \"x\""},
        {"missing Location", missingLocationReason(303), "303 response missing Location header"},
        {"too many redirects", tooManyRedirectsReason(10), "stopped after 10 redirects"},
        {"unparsable Location, password hidden and line feed escaped",
         unparsableLocationReason("https://u:secret@[::1/\n", Error{"invalid control character in URL"}),
         R"(failed to parse Location header "https://u:***@[::1/\n": invalid control character in URL)"},
        {"unsupported scheme", unsupportedSchemeReason("ftp"), R"(unsupported protocol scheme "ftp")"},
        {"no scheme", unsupportedSchemeReason(""), R"(unsupported protocol scheme "")"},
        {"no host", missingHostReason(), "no Host in request URL"},
        {"head cut short", headCutShortReason(), "connection closed inside the head of the answer"},
        {"proxy setting holding a line feed stays one line",
         invalidProxySetting("HTTPS_PROXY", "http://x\n2026/01/01 00:00:00 forged", "invalid control character in URL")
             .message,
         R"(invalid proxy address in HTTPS_PROXY "http://x\n2026/01/01 00:00:00 forged": invalid control character)"
         R"( in URL)"},
        {"proxy setting, password hidden",
         invalidProxySetting("https_proxy", "http://al:pw@proxy:0", "port out of range").message,
         R"(invalid proxy address in https_proxy "http://al:***@proxy:0": port out of range)"},
        {"unsupported proxy scheme", unsupportedProxyScheme("socks4", "HTTPS_PROXY").message,
         R"(unsupported proxy scheme "socks4" in HTTPS_PROXY)"},
        {"proxy refused under CGI", proxyRefusedUnderCgi("http_proxy").message,
         "refusing to use http_proxy value as a proxy because REQUEST_METHOD is set"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.text, row.expected);
    }
}

TEST(FailureText, ComposesTheReasonsOfTheParserReaderAndLimits) {
    using namespace std::chrono_literals;
    struct Row {
        const char* name;
        Error error;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"escape quoted", invalidUrlEscape("%4z"), R"(invalid URL escape "%4z")"},
        {"character of the user information quoted", invalidUserInfoCharacter("\n"),
         R"(invalid character "\n" in user information)"},
        {"port", invalidPort(":x"), R"(invalid port ":x" after host)"},
        {"IPv6 literal", invalidIpv6Address("[::1%zz]"), R"(invalid IPv6 address "[::1%zz]" in host)"},
        {"bracket", missingClosingBracket(), R"(missing "]" in host)"},
        {"proxy fault", invalidProxySetting("HTTPS_PROXY", "http://u:p@h", ProxySettingFault::MalformedUserInformation),
         R"(invalid proxy address in HTTPS_PROXY "http://u:***@h": malformed user information)"},
        {"member of a text field", memberNotText("client_id", JsonKind::Number),
         R"("client_id" holds a number where text was expected)"},
        {"id of the wrong kind", idNotTextOrInteger("id", JsonKind::Boolean),
         R"("id" holds a boolean where text or an integer was expected)"},
        {"id too large", idOutOfRange("id"), R"("id" holds an integer outside the signed 64-bit range)"},
        {"answer of another kind", answerNotAnObject(JsonKind::Array), "answer is an array, not an object"},
        {"answer too large", answerTooLarge(1048576), "answer exceeds 1048576 bytes before its first JSON value ends"},
        {"nothing in the body", endOfAnswer(false), "EOF"},
        {"body ends inside the value", endOfAnswer(true), "unexpected EOF"},
        {"nested too deep", jsonNestedTooDeep(1001, 1000),
         "invalid JSON at byte offset 1001: nested deeper than 1000 levels"},
        {"our word for a parser's fault", invalidJson(7, JsonFault::BadUnicodeEscape),
         R"(invalid JSON at byte offset 7: bad \u escape in a string)"},
        {"the parser's own reason", invalidJson(3, "some reason of the parser"),
         "invalid JSON at byte offset 3: some reason of the parser"},
        {"deadline", deadlineExceeded(), "context deadline exceeded"},
        {"cancelled", contextCanceled(), "context canceled"},
        {"connect limit", connectTimedOut(30s), "connection timed out after 30000 ms"},
        {"handshake limit", handshakeTimedOut(10s), "TLS handshake timeout after 10000 ms"},
        {"silence", serverSilent(5min), "no data from the server for 300000 ms"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.error.message, row.expected);
    }
}

// libcurl's texts pass up as they stand but for a line end at their end,
// since the failure line ends with one of its own.
TEST(FailureText, TransferFailureDropsOnlyTheLineEndAtTheEnd) {
    struct Row {
        const char* name;
        std::string reason;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"as it stands", "Could not resolve host: stand-in.test", "Could not resolve host: stand-in.test"},
        {"line feed", "Recv failure: Connection reset by peer\n", "Recv failure: Connection reset by peer"},
        {"carriage return and line feed", "Proxy CONNECT aborted\r\n", "Proxy CONNECT aborted"},
        {"several line ends", "reason\r\n\n\r", "reason"},
        {"a line end inside stays", "first\r\nsecond\n", "first\r\nsecond"},
        {"blanks at the end stay", "reason \n", "reason "},
        {"nothing but line ends", "\r\n", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(transferFailure(row.reason).message, row.expected);
    }
}

}  // namespace
}  // namespace registration
