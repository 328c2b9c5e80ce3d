// SPDX-License-Identifier: Apache-2.0
// The failure texts: the %q quoting, the password masking and every
// message form, with the expected texts written out.

#include "core/failure_text.h"

#include <gtest/gtest.h>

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

TEST(FailureText, TheCommandsOwnForms) {
    struct Row {
        const char* name;
        std::string text;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"credentials not written", credentialsNotWritten("No space left on device").message,
         "credentials not written: No space left on device; the application stays registered on the server"},
        {"OPENSSL_CONF refused, quoted", refusedOpensslConfig("/tmp/a\nb", "not a regular file").message,
         R"(refusing the OpenSSL configuration OPENSSL_CONF="/tmp/a\nb": not a regular file)"},
        {"standard output not held open", standardDescriptorNotOccupied(1, "Too many open files").message,
         "standard output was closed at start and cannot be held open: Too many open files"},
        {"standard input", standardDescriptorNotOccupied(0, "r").message,
         "standard input was closed at start and cannot be held open: r"},
        {"standard error", standardDescriptorNotOccupied(2, "r").message,
         "standard error was closed at start and cannot be held open: r"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.text, row.expected);
    }
    EXPECT_EQ(kOutOfMemory, "out of memory");
}

}  // namespace
}  // namespace registration
