// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "core/status_text.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/failure_text.h"
#include "core/text.h"

namespace registration {
namespace {

// Sorted by code, for a binary search.
constexpr std::pair<long, std::string_view> kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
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
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

// The returned view points into the string literals of the table, so it stays valid for the whole
// run and callers may keep it without copying.
std::string_view reasonPhrase(long status) {
    const auto* end = std::end(kPhrases);
    // The search yields the first entry whose code is not below `status`, which need not be an
    // equal one: 306 lands on the entry for 307. It relies on the table staying in ascending
    // order.
    const auto* it = std::lower_bound(std::begin(kPhrases), end, status,
                                      [](const auto& entry, long code) { return entry.first < code; });
    // The end test has to come first, because a code above the last entry, such as 599, leaves
    // `it` with nothing to read.
    return it != end && it->first == status ? it->second : std::string_view{};
}

std::string statusTextForCode(long status) {
    std::string text = std::to_string(status);
    text += ' ';
    text += reasonPhrase(status);
    return text;
}

// Works by cutting the text at its first blank: "HTTP/1.1 404 Not Found\r\n" loses its line end,
// then everything up to and including the blank, which leaves "404 Not Found".
std::string statusTextFromLine(std::string_view statusLine) {
    while (!statusLine.empty() && (statusLine.back() == '\n' || statusLine.back() == '\r')) {
        statusLine.remove_suffix(1);
    }
    const auto blank = statusLine.find(' ');
    // With no blank there is nothing after the version, so the status text is empty.
    if (blank == std::string_view::npos) {
        return {};
    }
    statusLine.remove_prefix(blank + 1);
    // Further blanks before the code are skipped as well. If only blanks were left, `first` is
    // npos, and passing that to substr would throw.
    const auto first = statusLine.find_first_not_of(' ');
    return std::string(first == std::string_view::npos ? std::string_view{} : statusLine.substr(first));
}

// The outcome for a line depends on the line before it, so one object has to see the header lines
// in the order they arrived.
Result<void> HeadLineRules::check(std::string_view line) {
    if (line.starts_with("HTTP/")) {
        afterStatusLine_ = true;
        // The version also ends at a line end: "HTTP/1.1\r\n" leaves "\r\n", whose code has length
        // 0 and is refused below.
        const auto afterVersion = line.find_first_of(" \r\n");
        std::string_view rest = afterVersion == std::string_view::npos ? std::string_view{} : line.substr(afterVersion);
        // find_first_not_of gives npos when `rest` is empty or all blanks. Taking the minimum
        // turns that into the full size, since remove_prefix must not go past the end.
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        const auto codeLength = std::min(rest.find_first_of(" \r\n"), rest.size());
        // The length is compared first, so the three bytes tested for digits are exactly the code:
        // "2000" fails by its length 4, "20x" by its last byte.
        if (codeLength != 3 || !kDigits.containsAll(rest.substr(0, 3))) {
            return Error{statusCodeNotThreeDigitsReason()};
        }
        // Returning here leaves `afterStatusLine_` set for the next call.
        return {};
    }
    // The exchange is the left operand, so the flag is cleared by whichever line follows the
    // status line, folded or not. A folded line further down the head therefore passes this check.
    if (std::exchange(afterStatusLine_, false) && (line.starts_with(' ') || line.starts_with('\t'))) {
        return Error{lineFoldedOntoStatusLineReason()};
    }
    return {};
}

}  // namespace registration
