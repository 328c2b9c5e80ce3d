// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "core/answer_reader.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/version.hpp>

namespace registration {
namespace {

/// One way of cutting a body into the pieces a transport might deliver.
struct Split {
    // Passed to SCOPED_TRACE by the callers, so a failed check reports which cut of the body it
    // happened in.
    std::string name;
    // Views into the caller's body, not copies: the body must outlive the Split and stay unchanged
    // while it is in use.
    std::vector<std::string_view> pieces;
};

/// The body whole, one byte at a time, and a few fixed pseudo-random cuts.
std::vector<Split> splitsOf(std::string_view body) {
    std::vector<Split> splits;
    // For an empty body this is one empty piece, so feed() is still called once. The other cuts of
    // an empty body have no pieces, and their reader goes straight to finish().
    splits.push_back({"whole", {body}});
    Split bytes{"one byte at a time", {}};
    for (std::size_t at = 0; at < body.size(); ++at) {
        bytes.pieces.push_back(body.substr(at, 1));
    }
    splits.push_back(std::move(bytes));
    // The fixed seed makes a failure repeatable. The engine is shared by the three rounds, so each
    // round goes on in the sequence instead of repeating the first round's cuts. The standard
    // leaves the distribution's algorithm open, so the cuts may differ between standard libraries.
    std::mt19937 random(7);
    for (int round = 0; round < 3; ++round) {
        Split cut{"random cut " + std::to_string(round), {}};
        std::uniform_int_distribution<std::size_t> length(1, 7);
        for (std::size_t at = 0; at < body.size();) {
            const std::size_t n = length(random);
            // substr() shortens a piece that would run past the end. With a 10-byte body and
            // lengths 7 and 5, the pieces hold 7 and 3 bytes, and `at` ends at 12, which stops the
            // loop.
            cut.pieces.push_back(body.substr(at, n));
            at += n;
        }
        splits.push_back(std::move(cut));
    }
    return splits;
}

/// Feeds every piece, as a careless caller might, and checks that once the
/// reader has said it wants no more it keeps saying so.
template <class Reader>
auto readAll(Reader& reader, const Split& split) {
    // Goes to false at the first refusal and stays there. Feeding continues after that on purpose,
    // to see that later pieces change neither the refusal nor the result.
    bool wanted = true;
    for (std::string_view piece : split.pieces) {
        const bool more = reader.feed(piece);
        // Fails only for a true that follows a false. It is an EXPECT because the fatal ASSERT
        // macros need a function returning void, and this one returns the reader's result.
        EXPECT_TRUE(wanted || !more) << "asked for input again after refusing it";
        wanted = wanted && more;
    }
    // The return type is deduced because the readers differ: AnswerReader yields a Result,
    // ErrorBodyReader a plain text.
    return reader.finish();
}

/// Checks an answer in every split against one expected outcome: the record
/// when `failure` is empty, else that failure text.
void expectAnswer(std::string_view body, const RegisteredApplication& expected, std::string_view failure,
                  std::size_t maxBytes = kMaxAnswerBytes) {
    for (const Split& split : splitsOf(body)) {
        SCOPED_TRACE(split.name);
        // A reader carries its state from one feed() to the next, so each split needs a new one.
        AnswerReader reader(maxBytes);
        const Result<RegisteredApplication> result = readAll(reader, split);
        if (failure.empty()) {
            // A failed ASSERT leaves this function, so the remaining splits of the body are
            // skipped, but runRows still goes on to its next row. It also keeps the lines below
            // from reading a record that is not there.
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(result->id, expected.id);
            EXPECT_EQ(result->redirectUri, expected.redirectUri);
            EXPECT_EQ(result->clientId, expected.clientId);
            EXPECT_EQ(result->clientSecret, expected.clientSecret);
        } else {
            // Must come before error() is read, since a successful result holds no error.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, failure);
        }
    }
}

// One table entry for runRows: a body, and either the record or the failure text it must give in
// every split.
struct Row {
    const char* name;
    std::string body;
    // Initialised in the order id, redirectUri, clientId, clientSecret, so {"3", "", "a", ""} is
    // id 3 with client id a. It is not compared when `failure` is set, and such rows leave it as
    // {}.
    RegisteredApplication expected;
    std::string failure;  // empty for success
};

void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        // Nests with the split's trace in expectAnswer, so a failure shows both the row and the
        // cut.
        SCOPED_TRACE(row.name);
        expectAnswer(row.body, row.expected, row.failure);
    }
}

TEST(AnswerReader, ReadsTheFieldsOfTheFirstObject) {
    runRows({
        {"a full answer",
         R"({"id":"563419","name":"pelk","website":null,"redirect_uri":"urn:ietf:wg:oauth:2.0:oob",)"
         R"("client_id":"TWhM-tNSuncnqN7DBJmoyeLnk6K3iJJ71KKXxgL1hPM",)"
         R"("client_secret":"ZEaFUFmF0umgBX1qKJDjaU99Q31lDkOU8NutzTOoliw","vapid_key":"BCk-Q"})",
         {"563419", "urn:ietf:wg:oauth:2.0:oob", "TWhM-tNSuncnqN7DBJmoyeLnk6K3iJJ71KKXxgL1hPM",
          "ZEaFUFmF0umgBX1qKJDjaU99Q31lDkOU8NutzTOoliw"},
         ""},
        {"null is an empty record", " null ", {}, ""},
        {"an empty object is an empty record", "{}", {}, ""},
        {"blanks around members",
         " \r\n\t{ \"client_id\" :\n\"a\" ,\t\"client_secret\": \"b\" }\n",
         {"", "", "a", "b"},
         ""},
        {"escapes are undone in values",
         R"({"client_id":"a\"b\\c\/d\u00e9\ud83d\ude00\n"})",
         {"", "", "a\"b\\c/d\xC3\xA9\xF0\x9F\x98\x80\n", ""},
         ""},
        {"an empty string is kept empty", R"({"client_id":""})", {}, ""},
        {"unknown members of every kind are skipped",
         R"({"x":{"client_id":7,"id":true},"y":[1,{"z":[]},"s"],"n":1e400,"m":-0.5e-9,"t":false,)"
         R"("u":null,"client_id":"a"})",
         {"", "", "a", ""},
         ""},
        {"what follows the first value is ignored",
         R"({"client_id":"a"} {"client_id":"b"} not json)",
         {"", "", "a", ""},
         ""},
        {"garbage straight after null is ignored", "null}", {}, ""},
        {"null leaves a text field unchanged", R"({"client_id":"a","client_id":null})", {"", "", "a", ""}, ""},
        {"a later duplicate overwrites", R"({"client_id":"first, longer","client_id":"x"})", {"", "", "x", ""}, ""},
        {"auth_uri is read and dropped", R"({"auth_uri":"https://a.test/","client_id":"a"})", {"", "", "a", ""}, ""},
        {"member names are unescaped before matching",
         R"({"client\u005fid":"a","\u0069d":"3"})",
         {"3", "", "a", ""},
         ""},
    });
}

// An exact match has no priority over a folded one: whichever member comes later in the body wins.
TEST(AnswerReader, MatchesNamesExactlyElseByCaseFolding) {
    // U+017F, the long s, is C5 BF in UTF-8. Its literal is split before "ecret" because a \x
    // escape takes in every hex digit that follows, and "ec" would count as two more. In the
    // long-name row the value 5 matters: were the name cut down to client_id, the row would fail
    // with a wrong-kind error.
    runRows({
        {"upper case",
         R"({"CLIENT_ID":"a","Client_Secret":"b","REDIRECT_URI":"c","ID":"d"})",
         {"d", "c", "a", "b"},
         ""},
        {"the later of CLIENT_ID and client_id wins", R"({"CLIENT_ID":"a","client_id":"b"})", {"", "", "b", ""}, ""},
        {"the later of client_id and CLIENT_ID wins", R"({"client_id":"a","CLIENT_ID":"b"})", {"", "", "b", ""}, ""},
        {"long s folds to s",
         "{\"client_\xC5\xBF"
         "ecret\":\"a\"}",
         {"", "", "", "a"},
         ""},
        {"long s escaped, after the exact name",
         R"({"client_secret":"a","CLIENT_\u017fECRET":"b"})",
         {"", "", "", "b"},
         ""},
        {"one long s is one s", R"({"client_\u017f\u017fecret":"a"})", {}, ""},
        {"dotless i does not fold to i", R"({"\u0131d":"x","cl\u0131ent_id":"y"})", {}, ""},
        {"a prefix of a name or an empty name is an unknown member", R"({"client_i":"a","CLIENT_I":"b","":5})", {}, ""},
        {"a near miss is an unknown member", R"({"client_id ":"a","clientid":"b","client_idx":"c"})", {}, ""},
        {"a long name is an unknown member",
         "{\"client_id" + std::string(200, 'x') + "\":5,\"client_id\":\"a\"}",
         {"", "", "a", ""},
         ""},
    });
}

// The id may come as text or as an integer but is kept as text. A string stays as written; an
// integer must fit a signed 64-bit value and is printed from it, so -0 gives "0". A null gives "0"
// too, whereas an absent id stays empty, as rows of the other tests show.
TEST(AnswerReader, AppliesTheIdRule) {
    // Fractions and exponents are refused by their form, not their value: 1.0 and 12E+0 fail
    // although both are whole. In the chunk rows the digits start at byte 4094 after 4088 blanks,
    // so 12345 is cut into "12" and "345"; with 4087 blanks, 1.50 is cut into "1.5" and "0". Those
    // cuts come about when the body is fed whole.
    runRows({
        {"string", R"({"id":"12"})", {"12", "", "", ""}, ""},
        {"string kept as written", R"({"id":"007 x"})", {"007 x", "", "", ""}, ""},
        {"number", R"({"id":12})", {"12", "", "", ""}, ""},
        {"negative", R"({"id":-7})", {"-7", "", "", ""}, ""},
        {"minus zero", R"({"id":-0})", {"0", "", "", ""}, ""},
        {"null", R"({"id":null})", {"0", "", "", ""}, ""},
        {"largest", R"({"id":9223372036854775807})", {"9223372036854775807", "", "", ""}, ""},
        {"smallest", R"({"id":-9223372036854775808})", {"-9223372036854775808", "", "", ""}, ""},
        {"a later number overwrites a string", R"({"id":"a","id":5})", {"5", "", "", ""}, ""},
        {"an integer after other numbers", R"({"n":1.5,"m":-2e3,"k":4,"id":7})", {"7", "", "", ""}, ""},
        // The parser gets the body in chunks of 4096 bytes: these numbers
        // straddle the first chunk's end.
        {"an integer cut at a chunk's end", std::string(4088, ' ') + R"({"id":12345})", {"12345", "", "", ""}, ""},
        {"a fraction cut at a chunk's end",
         std::string(4087, ' ') + R"({"id":1.50})",
         {},
         R"("id" holds a number with a fraction or exponent)"},
        {"fraction", R"({"id":1.5})", {}, R"("id" holds a number with a fraction or exponent)"},
        {"zero fraction", R"({"id":1.0})", {}, R"("id" holds a number with a fraction or exponent)"},
        {"exponent", R"({"id":1e3})", {}, R"("id" holds a number with a fraction or exponent)"},
        {"upper-case exponent", R"({"id":12E+0})", {}, R"("id" holds a number with a fraction or exponent)"},
        {"long fraction",
         R"({"id":1234567890123456789012345678901234567890.5})",
         {},
         R"("id" holds a number with a fraction or exponent)"},
        {"one past the largest",
         R"({"id":9223372036854775808})",
         {},
         R"("id" holds an integer outside the signed 64-bit range)"},
        {"one below the smallest",
         R"({"id":-9223372036854775809})",
         {},
         R"("id" holds an integer outside the signed 64-bit range)"},
        {"beyond unsigned 64 bits",
         R"({"id":123456789012345678901234567890})",
         {},
         R"("id" holds an integer outside the signed 64-bit range)"},
        {"true", R"({"id":true})", {}, R"("id" holds a boolean where text or an integer was expected)"},
        {"object", R"({"Id":{"id":1}})", {}, R"("Id" holds an object where text or an integer was expected)"},
        {"array", R"({"id":[]})", {}, R"("id" holds an array where text or an integer was expected)"},
    });
}

// A null is no failure for these fields, but any other kind than text is. The message quotes the
// member name as it was sent, not the field's own spelling. auth_uri is checked like the rest
// although its value is dropped.
TEST(AnswerReader, FailsOnTextFieldsOfAnotherKind) {
    runRows({
        {"client_id number", R"({"client_id":42})", {}, R"("client_id" holds a number where text was expected)"},
        {"named as sent", R"({"CLIENT_ID":4.2})", {}, R"("CLIENT_ID" holds a number where text was expected)"},
        {"client_secret object",
         R"({"client_secret":{"a":"b"}})",
         {},
         R"("client_secret" holds an object where text was expected)"},
        {"redirect_uri array",
         R"({"redirect_uri":["a"]})",
         {},
         R"("redirect_uri" holds an array where text was expected)"},
        {"redirect_uri boolean",
         R"({"redirect_uri":false})",
         {},
         R"("redirect_uri" holds a boolean where text was expected)"},
        {"auth_uri number",
         R"({"auth_uri":1,"client_id":"a"})",
         {},
         R"("auth_uri" holds a number where text was expected)"},
        {"auth_uri found by case folding",
         R"({"AUTH_URI":true})",
         {},
         R"("AUTH_URI" holds a boolean where text was expected)"},
        {"the first of several is reported",
         R"({"client_secret":[],"client_id":1})",
         {},
         R"("client_secret" holds an array where text was expected)"},
        {"a later string does not undo it",
         R"({"client_id":1,"client_id":"a"})",
         {},
         R"("client_id" holds a number where text was expected)"},
    });
}

// A value of the wrong kind must not end the reading, since a syntax fault or a cut-off further on
// outranks it. Between failures of the same rank the first one is kept.
TEST(AnswerReader, RanksSyntaxThenIdThenTextFailures) {
    // Byte 27 in the syntax row is the opening quote of "x": the id member and its comma fill
    // bytes 0 to 10, "client_id": runs to 22, "a" to 25, and a blank stands at 26.
    runRows({
        {"id failure over an earlier text failure",
         R"({"client_id":1,"id":1.5})",
         {},
         R"("id" holds a number with a fraction or exponent)"},
        {"the first id failure",
         R"({"id":true,"id":2.5})",
         {},
         R"("id" holds a boolean where text or an integer was expected)"},
        {"syntax after an id failure",
         R"({"id":true,"client_id":"a" "x"})",
         {},
         "invalid JSON at byte offset 27: syntax error"},
        {"cut off after an id failure", R"({"id":1.5,"client_id":)", {}, "unexpected EOF"},
        {"cut off after a text failure", R"({"client_id":1)", {}, "unexpected EOF"},
    });
}

// "EOF" means the body held nothing but blanks, "unexpected EOF" that it ended inside a value. A
// number at the top level has no closing character, so "7" can be recognised as complete only once
// the input has ended.
TEST(AnswerReader, FailsOnBodiesThatAreNotAnObject) {
    runRows({
        {"empty", "", {}, "EOF"},
        {"all blank", " \r\n\t ", {}, "EOF"},
        {"cut inside the object", R"({"client_id":"a")", {}, "unexpected EOF"},
        {"cut inside a string", R"({"client_id":"a)", {}, "unexpected EOF"},
        {"cut inside a name", R"( {"cli)", {}, "unexpected EOF"},
        {"cut inside a literal", "nu", {}, "unexpected EOF"},
        {"cut inside an escape", R"({"a":"\u00)", {}, "unexpected EOF"},
        {"array", R"([{"client_id":"a"}])", {}, "answer is an array, not an object"},
        {"string", R"("client_id")", {}, "answer is a string, not an object"},
        {"number", " 12", {}, "answer is a number, not an object"},
        {"one digit", "7", {}, "answer is a number, not an object"},
        {"one digit and a line feed", "0\n", {}, "answer is a number, not an object"},
        {"one negative digit", "-1", {}, "answer is a number, not an object"},
        {"a number cut after its point", "1.", {}, "invalid JSON at byte offset 2: syntax error"},
        {"boolean", "true", {}, "answer is a boolean, not an object"},
        {"not JSON", "<html>", {}, "invalid JSON at byte offset 0: syntax error"},
        {"the lowest byte above ASCII",
         "\x80",
         {},
         "invalid JSON at byte offset 0: invalid UTF-8 or a stray non-ASCII byte"},
        {"a missing colon", R"({"a" 1})", {}, "invalid JSON at byte offset 5: syntax error"},
        {"a broken literal", R"({"a":nulx})", {}, "invalid JSON at byte offset 8: syntax error"},
        {"a trailing comma", R"({"a":1,})", {}, "invalid JSON at byte offset 7: syntax error"},
        {"an unescaped control byte", "{\"a\":\"x\ty\"}", {}, "invalid JSON at byte offset 7: syntax error"},
        {"invalid UTF-8 in a skipped member",
         "{\"a\":\"\xC3\x28\"}",
         {},
         "invalid JSON at byte offset 6: invalid UTF-8 or a stray non-ASCII byte"},
        {"invalid UTF-8 cut after its lead byte",
         "{\"a\":\"\xE2\x28\xA1\"}",
         {},
         "invalid JSON at byte offset 6: invalid UTF-8 or a stray non-ASCII byte"},
        {"a surrogate without its pair", R"({"a":"\ud800x"})", {}, "invalid JSON at byte offset 12: syntax error"},
        {"a lone trailing surrogate",
         R"({"a":"\udc00"})",
         {},
         "invalid JSON at byte offset 12: bad \\u escape in a string"},
        {"a surrogate pair with a bad second half",
         R"({"a":"\ud800\u0041"})",
         {},
         "invalid JSON at byte offset 14: bad \\u escape in a string"},
        {"a bad hex digit", R"({"a":"\u12g4"})", {}, "invalid JSON at byte offset 10: bad \\u escape in a string"},
    });
}

// Well-formed, so a member matching no field is skipped, whatever its
// value. Boost.JSON before 1.83 (Debian 12 has 1.81) stops at an exponent
// beyond the range of an int instead, as the manual page says.
TEST(AnswerReader, AnExponentBeyondAnIntIsReadFromBoost183On) {
    const std::string body = R"({"n":1e99999999999,"client_id":"a"})";
#if BOOST_VERSION >= 108300
    // BOOST_VERSION is major * 100000 + minor * 100 + patch, so 1.83.0 is 108300. The choice is
    // made when the test is compiled, from the headers it is built with.
    expectAnswer(body, {"", "", "a", ""}, "");
#else
    // The exponent's digits start at byte 7. Nine nines still fit an int; the tenth, at byte 16,
    // takes the value past 2147483647, and that is the offset reported.
    expectAnswer(body, {}, "invalid JSON at byte offset 16: number exponent out of range");
#endif
}

TEST(AnswerReader, BoundsNestingDepth) {
    // The answer's own object is the first level; 1000 levels are allowed.
    const std::string prefix = R"({"client_id":"a","x":)";  // 21 bytes
    // The enclosing object counts as one level, so `levels` - 1 arrays are added. `levels` must be
    // at least 1, as the unsigned subtraction would wrap around at 0.
    const auto nested = [&](std::size_t levels) {
        return prefix + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    {
        SCOPED_TRACE("at the bound");
        // The arrays sit in an unknown member, so this also shows that skipped values are bounded
        // by the same depth and that client_id survives them.
        expectAnswer(nested(1000), {"", "", "a", ""}, "");
    }
    {
        SCOPED_TRACE("one level deeper");
        // The 1001st level opens at byte 21 + 999.
        expectAnswer(nested(1001), {}, "invalid JSON at byte offset 1020: nested deeper than 1000 levels");
    }
}

TEST(AnswerReader, BoundsTheBytesBeforeTheFirstValueEnds) {
    const std::string body = R"(  {"client_id":"abc"})";  // 21 bytes
    {
        SCOPED_TRACE("exactly at the cap, trailing data not counted");
        // The text is 28 bytes long with a cap of 21. It passes because the closing brace is the
        // 21st byte and nothing after it counts.
        expectAnswer(body + "   more", {"", "", "abc", ""}, "", body.size());
    }
    {
        SCOPED_TRACE("one byte over the cap");
        // With a cap of 20 only the closing brace is missing, and the value counts as unfinished.
        expectAnswer(body, {}, "answer exceeds 20 bytes before its first JSON value ends", body.size() - 1);
    }
    {
        SCOPED_TRACE("leading blanks count");
        // The cap is reached within the 40 blanks, before the null is seen.
        expectAnswer(std::string(40, ' ') + "null", {}, "answer exceeds 32 bytes before its first JSON value ends", 32);
    }
    {
        SCOPED_TRACE("a syntax fault within the cap outranks the cap");
        // The body has 14 bytes and the cap is 8, so a piece longer than the cap must still be
        // parsed up to it: the fault at byte 6 is found before the excess is reported.
        expectAnswer(R"({"a":1x!!!!!!!)", {}, "invalid JSON at byte offset 6: syntax error", 8);
    }
    {
        SCOPED_TRACE("a body ending at the cap inside the value");
        // These are exactly 12 bytes. Reaching the cap is not exceeding it: with no 13th byte the
        // answer counts as cut off.
        expectAnswer(R"({"client_id")", {}, "unexpected EOF", 12);
    }
}

TEST(AnswerReader, DefaultCapStopsAnEndlessStreamOfBlanks) {
    AnswerReader reader;
    const std::string blanks(64 * 1024, ' ');
    std::size_t fed = 0;
    // The feed that is refused is not added to `fed`, so `fed` holds just the bytes of the
    // accepted calls.
    while (reader.feed(blanks)) {
        fed += blanks.size();
        // Ends the test if the cap does not work; without it the loop would never stop.
        ASSERT_LE(fed, kMaxAnswerBytes) << "still reading past the cap";
    }
    // The cap of 1048576 is 16 pieces of 65536 bytes. Sixteen feeds are accepted and the
    // seventeenth, the first to pass the cap, is refused. The equality needs the cap to stay a
    // multiple of the piece size.
    EXPECT_EQ(fed, kMaxAnswerBytes);
    const Result<RegisteredApplication> result = reader.finish();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "answer exceeds 1048576 bytes before its first JSON value ends");
}

TEST(AnswerReader, DefaultCapAdmitsALargeAnswer) {
    // The member's name and punctuation add 20 bytes, so the body stays 44 bytes below the cap.
    std::string secret(kMaxAnswerBytes - 64, 's');
    const std::string body = R"({"client_secret":")" + secret + R"("})";
    AnswerReader reader;
    // False here means that the value has ended, not that it failed; finish() tells the two apart.
    EXPECT_FALSE(reader.feed(body));
    const Result<RegisteredApplication> result = reader.finish();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->clientSecret, secret);
}

// The parser is given the body in chunks of 4096 bytes (or less), so a
// name may reach the reader in pieces: here "id" ends one chunk and a long
// run of letters begins the next. The whole name is still no field's.
TEST(AnswerReader, ANameCutAtAChunkEndIsTakenWhole) {
    // After 4092 blanks the brace, the quote and "id" fill bytes 4092 to 4095, and the first x
    // opens the next chunk. If the first part were matched alone, the 5 would become the id; the
    // expected record has it empty.
    const std::string body = std::string(4092, ' ') + R"({"id)" + std::string(100, 'x') + R"(":5,"client_secret":"s"})";
    expectAnswer(body, {"", "", "", "s"}, "");
}

TEST(AnswerReader, StopsTakingInputAtTheEndOfTheFirstValue) {
    struct StopRow {
        const char* name;
        std::string body;
        std::size_t lastWanted;  // index of the byte after which feed() says no more
    };
    // The null row shows that a literal ends with its last letter, without waiting for the byte
    // after it. In the nested row the inner brace at 6 must not stop the reader, the outer one at
    // 7 must. A syntax fault stops it at the faulty byte, here the bracket at 4.
    const StopRow rows[] = {
        {"object", R"({"a":1} {"b")", 6},
        {"null", "null,", 3},
        {"nested object", R"({"a":{}}])", 7},
        {"syntax failure", R"({"a"] {)", 4},
    };
    for (const StopRow& row : rows) {
        SCOPED_TRACE(row.name);
        AnswerReader reader;
        std::size_t at = 0;
        // `at` is not advanced past the refused byte, so it is that byte's index. A reader that
        // never refuses leaves `at` at the body's size, which no row expects.
        while (at < row.body.size() && reader.feed(std::string_view(row.body).substr(at, 1))) {
            ++at;
        }
        EXPECT_EQ(at, row.lastWanted);
    }
}

// Unlike AnswerReader, this reader reports no failures of its own: a fault, a cut-off or a passed
// cap gives an empty text, the same as an answer without an error member.
TEST(ErrorBodyReader, TakesOnlyANonEmptyErrorText) {
    struct ErrorRow {
        const char* name;
        std::string body;
        std::string expected;
        // Defaulted so that rows may leave it out; the last row sets 8 against a body of 13 bytes.
        std::size_t maxBytes = kMaxAnswerBytes;
    };
    // An error text already read is given up when the body turns out bad: the cut-off row has its
    // "x" complete yet yields nothing. A later error member of another kind also discards the
    // earlier text, unlike an unknown member with an empty name.
    const ErrorRow rows[] = {
        {"error text", R"({"error":"Validation failed: Redirect URI must be an absolute URI."})",
         "Validation failed: Redirect URI must be an absolute URI."},
        {"other members ignored, id rule not applied", R"({"id":true,"error":"x","client_id":5} more)", "x"},
        {"found by case folding", R"({"Error":"x"})", "x"},
        {"escapes undone", R"({"error":"a\u0020b"})", "a b"},
        {"empty text", R"({"error":""})", ""},
        {"null", R"({"error":null})", ""},
        {"absent", R"({"message":"x"})", ""},
        {"an object", R"({"error":{"message":"x"}})", ""},
        {"a number after a text", R"({"error":"x","error":5})", ""},
        {"an empty name is no other error", R"({"error":"x","":5})", "x"},
        {"not JSON", "<html><body>Unprocessable</body></html>", ""},
        {"cut off", R"({"error":"x")", ""},
        {"empty body", "", ""},
        {"array", R"(["error"])", ""},
        {"over the cap", R"({"error":"x"})", "", 8},
    };
    for (const ErrorRow& row : rows) {
        SCOPED_TRACE(row.name);
        for (const Split& split : splitsOf(row.body)) {
            SCOPED_TRACE(split.name);
            ErrorBodyReader reader(row.maxBytes);
            EXPECT_EQ(readAll(reader, split), row.expected);
        }
    }
}

}  // namespace
}  // namespace registration
