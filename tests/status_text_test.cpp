// SPDX-License-Identifier: Apache-2.0
// Status texts: the standard phrases (RFC 9110 and the IANA registry) and
// the HTTP/1.x status line.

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

}  // namespace
}  // namespace registration
