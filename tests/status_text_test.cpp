// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// Status texts: the standard phrases (RFC 9110 and the IANA registry) and
// the HTTP/1.x status line; the rules for the lines of an HTTP/1.x head.

#include "core/status_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace registration {
namespace {

TEST(StatusText, StandardPhraseForACode) {
    struct Row {
        long status;
        std::string phrase;
    };
    const std::vector<Row> rows = {
        {100, "Continue"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {204, "No Content"},
        {226, "IM Used"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {413, "Request Entity Too Large"},
        {418, "I'm a teapot"},
        {422, "Unprocessable Entity"},
        {429, "Too Many Requests"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
        {511, "Network Authentication Required"},
        // Codes without a phrase.
        {0, ""},
        {99, ""},
        {306, ""},
        {420, ""},
        {599, ""},
        {1000, ""},
        {-200, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        EXPECT_EQ(reasonPhrase(row.status), row.phrase);
        EXPECT_EQ(statusTextForCode(row.status), std::to_string(row.status) + " " + row.phrase);
    }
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
