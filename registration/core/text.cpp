// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "core/text.h"

#include <algorithm>

namespace registration {

// Its conditions mirror the branches of appendPercentEncoded, and the two must change together.
// With kUnreserved, "a b" counts 5 bytes as "a%20b" and 3 as "a+b".
std::size_t percentEncodedSize(std::string_view text, const ByteSet& keep, Blank blank) {
    std::size_t size = 0;
    for (const char c : text) {
        size += (keep.contains(c) || (c == ' ' && blank == Blank::Plus)) ? 1U : 3U;
    }
    return size;
}

void appendPercentEncoded(std::string& out, std::string_view text, const ByteSet& keep, Blank blank) {
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    for (const char c : text) {
        // `keep` is asked before the blank rule, so a blank that is in `keep` stays a blank even
        // with Blank::Plus.
        if (keep.contains(c)) {
            out.push_back(c);
        } else if (c == ' ' && blank == Blank::Plus) {
            out.push_back('+');
        } else {
            // Where char is signed, a byte such as 0xE9 is negative and would index outside kHex.
            // As unsigned it splits into 14 and 9, giving "%E9".
            const auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(kHex[byte >> 4U]);
            out.push_back(kHex[byte & 0x0FU]);
        }
    }
}

std::string percentEncoded(std::string_view text, const ByteSet& keep, Blank blank) {
    std::string out;
    out.reserve(percentEncodedSize(text, keep, blank));
    appendPercentEncoded(out, text, keep, blank);
    return out;
}

// The result is a view into `text` and is valid only as long as the bytes behind it.
std::string_view trimmed(std::string_view text, std::string_view blanks) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    // Some byte outside `blanks` exists by now, so the backward search cannot fail: " ab " has
    // first 1 and last 2, hence length 2.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

char asciiLowerCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string asciiLowerCase(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        c = asciiLowerCase(c);
    }
    return lowered;
}

bool sameFieldName(std::string_view a, std::string_view b) {
    // Texts of different length never match, so a name is not equal to a mere prefix of it.
    return std::ranges::equal(a, b, [](char x, char y) { return asciiLowerCase(x) == asciiLowerCase(y); });
}

}  // namespace registration
