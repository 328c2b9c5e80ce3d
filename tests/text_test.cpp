// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// Byte sets, percent-encoding, trimming and ASCII case.

#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace registration {
namespace {

TEST(ByteSet, RangesAndWholeTexts) {
    // Across the boundaries of the set's 64-bit words, and up to the last byte.
    constexpr ByteSet span = ByteSet::range(0x3E, 0x81);
    // Both ends of the range belong to the set. 0x3E to 0x81 is 62 to 129, so it starts in the
    // first word (0 to 63), fills the second (64 to 127) and ends in the third, and 0x3D and 0x82
    // lie just outside.
    EXPECT_FALSE(span.contains('\x3D'));
    EXPECT_TRUE(span.contains('\x3E'));
    EXPECT_TRUE(span.contains('\x40'));
    EXPECT_TRUE(span.contains('\x81'));
    EXPECT_FALSE(span.contains('\x82'));
    // The top byte is included and the range does not wrap round to 0x00. Where char is signed
    // '\xFF' is negative, so the lookup has to take it as 255.
    EXPECT_TRUE(ByteSet::range(0xF0, 0xFF).contains('\xFF'));
    EXPECT_FALSE(ByteSet::range(0xF0, 0xFF).contains('\x00'));

    // An empty text has no byte outside the set and none inside it: containsAll holds and
    // containsAny does not.
    EXPECT_TRUE(kDigits.containsAll(""));
    EXPECT_TRUE(kDigits.containsAll("0129"));
    EXPECT_FALSE(kDigits.containsAll("12a"));
    EXPECT_FALSE(kControlBytes.containsAny(""));
    // Blank (0x20) and '~' (0x7E) are the printable neighbours of the control bytes; bytes from
    // 0x80 up do not count as control bytes either.
    EXPECT_FALSE(kControlBytes.containsAny(" ~\x80\xFF"));
    // The length is given because a plain literal would end at the NUL that is under test.
    EXPECT_TRUE(kControlBytes.containsAny(std::string("a\0", 2)));
    EXPECT_TRUE(kControlBytes.containsAny("a\x1F"));
    EXPECT_TRUE(kControlBytes.containsAny("a\x7F"));
}

TEST(PercentEncoded, KeepsTheGivenSetAndEncodesEveryOtherByte) {
    struct Row {
        const char* name;
        std::string text;
        ByteSet keep;
        Blank blank;
        std::string expected;
    };
    // A plus in the text becomes %2B even with Blank::Plus, or it could not be told from an
    // encoded blank.
    const std::vector<Row> rows = {
        {"empty", "", kUnreserved, Blank::Percent, ""},
        {"unreserved stay", "AZaz09-._~", kUnreserved, Blank::Percent, "AZaz09-._~"},
        {"blank as %20", "a b", kUnreserved, Blank::Percent, "a%20b"},
        {"blank as +", "a b", kUnreserved, Blank::Plus, "a+b"},
        {"a plus is encoded either way", "+", kUnreserved, Blank::Plus, "%2B"},
        {"a set of its own", "a/b:c", ByteSet{"/"} | kLettersAndDigits, Blank::Percent, "a/b%3Ac"},
        {"upper-case hex, every byte on its own", std::string("\0\xc3\xa9\xff", 4), kUnreserved, Blank::Percent,
         "%00%C3%A9%FF"},
        {"nothing kept", "ab", ByteSet{}, Blank::Percent, "%61%62"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(percentEncoded(row.text, row.keep, row.blank), row.expected);
        // The size must agree with the text actually built: "a b" takes 5 bytes with %20 and 3
        // with a plus.
        EXPECT_EQ(percentEncodedSize(row.text, row.keep, row.blank), row.expected.size());
    }
}

TEST(Trimmed, DropsTheGivenBlanksAtBothEnds) {
    EXPECT_EQ(trimmed(""), "");
    EXPECT_EQ(trimmed(" \t "), "");
    EXPECT_EQ(trimmed("\t a b \t"), "a b");
    // Without a second argument only blanks and tabs are dropped, so line ends stay unless they
    // are named.
    EXPECT_EQ(trimmed("\na\n"), "\na\n");
    EXPECT_EQ(trimmed("\r\na\r\n", "\r\n"), "a");
}

TEST(AsciiLowerCase, LowersOnlyAsciiLetters) {
    EXPECT_EQ(asciiLowerCase("HTTPS://Host.EXAMPLE"), "https://host.example");
    // '@' and '[' sit right before 'A' and right after 'Z', so a range one too wide at either end
    // would change them.
    EXPECT_EQ(asciiLowerCase("\xc3\x89[@Z]"), "\xc3\x89[@z]");
}

// Only an ASCII letter matches its other case: no other pair of bytes that
// differ in the 0x20 bit is the same (0x1A and ':', '@' and '`', '[' and
// '{', Latin-1's upper and lower letters).
TEST(SameFieldName, EqualSaveForTheCaseOfAsciiLetters) {
    struct Row {
        std::string a;
        std::string b;
        bool same;
    };
    const std::vector<Row> rows = {
        {"Location", "location", true},
        {"LOCATION", "location", true},
        {"x-Request-ID", "X-REQUEST-id", true},
        {"", "", true},
        {"location", "locatio", false},
        {"location", "locations", false},
        {"location", "", false},
        {"Location\x1a", "location:", false},
        {"loc\x01tion", "location", false},
        {"x@", "x`", false},
        {"x[", "x{", false},
        {"x^", "x~", false},
        {"x\r", "x-", false},
        {"\xc9t\xc9", "\xe9t\xe9", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.a) + " and " + testing::PrintToString(row.b));
        EXPECT_EQ(sameFieldName(row.a, row.b), row.same);
        // Asked in both orders, since the answer may not depend on which name comes first, also
        // where one is a prefix of the other.
        EXPECT_EQ(sameFieldName(row.b, row.a), row.same);
    }
}

}  // namespace
}  // namespace registration
