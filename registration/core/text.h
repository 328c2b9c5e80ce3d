// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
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

    /// The bytes from `first` to `last`, both included.
    static constexpr ByteSet range(unsigned char first, unsigned char last) {
        ByteSet set;
        for (unsigned byte = first; byte <= last; ++byte) {
            set.words_[byte / 64] |= std::uint64_t{1} << (byte % 64);
        }
        return set;
    }

    constexpr bool contains(char c) const {
        const auto byte = static_cast<unsigned char>(c);
        return ((words_[byte / 64] >> (byte % 64)) & 1U) != 0;
    }
    /// Whether every byte of `text` is in the set: true for an empty text.
    constexpr bool containsAll(std::string_view text) const {
        return std::ranges::all_of(text, [this](char c) { return contains(c); });
    }
    /// Whether some byte of `text` is in the set.
    constexpr bool containsAny(std::string_view text) const {
        return std::ranges::any_of(text, [this](char c) { return contains(c); });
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

inline constexpr ByteSet kDigits{"0123456789"};
inline constexpr ByteSet kHexDigits = kDigits | ByteSet{"ABCDEFabcdef"};
inline constexpr ByteSet kLetters{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"};
inline constexpr ByteSet kLettersAndDigits = kLetters | kDigits;
/// The C0 controls and DEL.
inline constexpr ByteSet kControlBytes = ByteSet::range(0x00, 0x1F) | ByteSet{"\x7F"};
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

/// `c` made lower case if it is an ASCII upper-case letter.
char asciiLowerCase(char c);
/// `text` with ASCII upper-case letters made lower case; other bytes stay.
std::string asciiLowerCase(std::string_view text);

/// Whether `a` and `b` are the same header field name: equal byte for byte,
/// except that an ASCII letter also matches its other case.
bool sameFieldName(std::string_view a, std::string_view b);

}  // namespace registration
