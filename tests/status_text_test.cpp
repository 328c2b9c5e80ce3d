// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// Status texts: the standard phrases (RFC 9110 and the IANA registry) and
// the HTTP/1.x status line; the rules for the lines of an HTTP/1.x head.

#include "core/status_text.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace registration {
namespace {

/// The IANA HTTP Status Code Registry, every assigned code with the
/// phrase the registry gives it (RFC 9110 unless noted).
const std::map<long, std::string> kRegistry = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},   // RFC 2518
    {103, "Early Hints"},  // RFC 8297
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},      // RFC 4918
    {208, "Already Reported"},  // RFC 5842
    {226, "IM Used"},           // RFC 3229
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},             // RFC 4918
    {424, "Failed Dependency"},  // RFC 4918
    {425, "Too Early"},          // RFC 8470
    {426, "Upgrade Required"},
    {428, "Precondition Required"},            // RFC 6585
    {429, "Too Many Requests"},                // RFC 6585
    {431, "Request Header Fields Too Large"},  // RFC 6585
    {451, "Unavailable For Legal Reasons"},    // RFC 7725
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},          // RFC 2295
    {507, "Insufficient Storage"},             // RFC 4918
    {508, "Loop Detected"},                    // RFC 5842
    {510, "Not Extended"},                     // RFC 2774
    {511, "Network Authentication Required"},  // RFC 6585
};

/// Where the status text keeps the name of the code's earlier RFC, as
/// servers and clients have long written it.
const std::map<long, std::string> kEarlierNames = {
    {413, "Request Entity Too Large"},         // RFC 2616
    {414, "Request URI Too Long"},             // RFC 2616, without its hyphen
    {416, "Requested Range Not Satisfiable"},  // RFC 2616
    {418, "I'm a teapot"},                     // RFC 2324; the registry's "(Unused)"
    {422, "Unprocessable Entity"},             // RFC 4918
};

// Every code from below 100 to past 999: each assigned one has its phrase,
// no other has any.
TEST(StatusText, StandardPhraseForEveryCode) {
    for (long status = -1; status <= 1000; ++status) {
        SCOPED_TRACE(status);
        std::string phrase;
        if (const auto earlier = kEarlierNames.find(status); earlier != kEarlierNames.end()) {
            phrase = earlier->second;
        } else if (const auto registered = kRegistry.find(status); registered != kRegistry.end()) {
            phrase = registered->second;
        }
        EXPECT_EQ(reasonPhrase(status), phrase);
        EXPECT_EQ(statusTextForCode(status), std::to_string(status) + " " + phrase);
    }
    EXPECT_EQ(statusTextForCode(-200), "-200 ");
}

TEST(StatusText, RestOfTheStatusLineAfterTheVersion) {
    struct Row {
        const char* name;
        std::string line;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"usual line", "HTTP/1.1 200 OK\r\n", "200 OK"},
        {"the server's own phrase", "HTTP/1.1 201 Made It\r\n", "201 Made It"},
        {"leading blanks dropped, inner ones kept", "HTTP/1.1   422 Unprocessable  Entity\r\n",
         "422 Unprocessable  Entity"},
        {"trailing blank kept", "HTTP/1.1 200 OK \r\n", "200 OK "},
        {"bare line feed", "HTTP/1.0 500 Oops\n", "500 Oops"},
        {"no line end", "HTTP/1.1 204", "204"},
        {"code without phrase", "HTTP/1.1 599 \r\n", "599 "},
        {"version only", "HTTP/1.1\r\n", ""},
        {"version and blanks", "HTTP/1.1   \r\n", ""},
        {"empty", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(statusTextFromLine(row.line), row.expected);
    }
}

// The rules hold for the head as libcurl hands it over: one line at a
// time, line end included, interim answers' heads before the final one.
TEST(StatusText, HeadLineRules) {
    const std::string badCode = "malformed HTTP status line: the code is not three digits";
    const std::string folded = "malformed HTTP head: the line after the status line begins with a blank";
    struct Row {
        const char* name;
        std::vector<std::string> lines;  ///< all but the last must pass
        std::string expected;            ///< the last line's failure, or empty
    };
    const std::vector<Row> rows = {
        {"a usual head", {"HTTP/1.1 200 OK\r\n", "content-type: application/json\r\n", "\r\n"}, ""},
        {"a code without phrase", {"HTTP/1.1 204\r\n"}, ""},
        {"blanks before the code", {"HTTP/1.1   200 OK\r\n"}, ""},
        {"HTTP/2 as libcurl writes it", {"HTTP/2 200 \r\n"}, ""},
        {"a field folded later is left to libcurl", {"HTTP/1.1 200 OK\r\n", "a: 1\r\n", " 2\r\n"}, ""},
        {"an interim answer, then the final one",
         {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "a: 1\r\n"},
         ""},
        {"four digits", {"HTTP/1.1 2000 OK\r\n"}, badCode},
        {"two digits", {"HTTP/1.1 20 OK\r\n"}, badCode},
        {"four digits without phrase", {"HTTP/1.1 2000\r\n"}, badCode},
        {"a letter in the code", {"HTTP/1.1 2O0 OK\r\n"}, badCode},
        {"a letter straight after the code", {"HTTP/1.1 200X OK\r\n"}, badCode},
        {"a tab straight after the code", {"HTTP/1.1 200\tOK\r\n"}, badCode},
        {"a sign", {"HTTP/1.1 +20 OK\r\n"}, badCode},
        {"no code", {"HTTP/1.1\r\n"}, badCode},
        {"no code, blanks only", {"HTTP/1.1  \r\n"}, badCode},
        {"an interim answer's code too", {"HTTP/1.1 1000 Continue\r\n"}, badCode},
        {"a blank-led line after the status line", {"HTTP/1.1 200 OK\r\n", " content-length: 3\r\n"}, folded},
        {"a tab-led line after the status line", {"HTTP/1.1 200 OK\r\n", "\tx\r\n"}, folded},
        {"after the final status line following an interim answer",
         {"HTTP/1.1 103 Early Hints\r\n", "link: </a>\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", " x: 1\r\n"},
         folded},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HeadLineRules rules;
        for (std::size_t i = 0; i + 1 < row.lines.size(); ++i) {
            const auto checked = rules.check(row.lines[i]);
            ASSERT_TRUE(checked) << row.lines[i] << ": " << checked.error().message;
        }
        const auto last = rules.check(row.lines.back());
        if (row.expected.empty()) {
            EXPECT_TRUE(last) << last.error().message;
        } else {
            ASSERT_FALSE(last);
            EXPECT_EQ(last.error().message, row.expected);
        }
    }
}

}  // namespace
}  // namespace registration
