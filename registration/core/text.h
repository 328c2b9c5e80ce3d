// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace registration {

/// A set of byte values, built at compile time from the bytes it holds.
class ByteSet {
public:
    constexpr ByteSet() = default;
    constexpr explicit ByteSet(std::string_view members) {
        for (const char c : members) {
            const auto byte = static_cast<unsigned char>(c);
            words_[byte / 64] |= std::uint64_t{1} << (byte % 64);
        }
    }

    constexpr bool contains(char c) const {
        const auto byte = static_cast<unsigned char>(c);
        return ((words_[byte / 64] >> (byte % 64)) & 1U) != 0;
    }

    constexpr ByteSet operator|(const ByteSet& other) const {
        ByteSet both;
        for (std::size_t i = 0; i < words_.size(); ++i) {
            both.words_[i] = words_[i] | other.words_[i];
        }
        return both;
    }

private:
    std::array<std::uint64_t, 4> words_{};
};

inline constexpr ByteSet kLettersAndDigits{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"};
/// RFC 3986 "unreserved": what every percent-encoding here leaves as it is.
inline constexpr ByteSet kUnreserved = kLettersAndDigits | ByteSet{"-._~"};

/// How a blank is written by a percent-encoding.
enum class Blank {
    Percent,  ///< "%20", like any other byte outside the set
    Plus,     ///< "+", as in an application/x-www-form-urlencoded body
};

/// The length of `text` once percent-encoded: bytes in `keep` stand as
/// they are, every other one becomes "%" and two upper-case hex digits.
std::size_t percentEncodedSize(std::string_view text, const ByteSet& keep, Blank blank = Blank::Percent);

/// Appends `text` percent-encoded to `out`, as percentEncodedSize counts.
void appendPercentEncoded(std::string& out, std::string_view text, const ByteSet& keep, Blank blank = Blank::Percent);

/// `text` percent-encoded, as appendPercentEncoded writes it.
std::string percentEncoded(std::string_view text, const ByteSet& keep, Blank blank = Blank::Percent);

/// `text` without the bytes of `blanks` at either end.
std::string_view trimmed(std::string_view text, std::string_view blanks = " \t");

/// `text` with ASCII upper-case letters made lower case; other bytes stay.
std::string asciiLowerCase(std::string_view text);

/// Whether `a` and `b` are the same header field name: equal byte for byte,
/// except that an ASCII letter also matches its other case.
bool sameFieldName(std::string_view a, std::string_view b);

}  // namespace registration
