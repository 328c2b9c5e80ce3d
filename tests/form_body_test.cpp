// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "core/form_body.h"

#include <gtest/gtest.h>

#include <string>

namespace registration {
namespace {

// Compares the whole output, so a changed hex case, a lost byte or a different treatment of blanks
// each shows up as a mismatch.
TEST(FormEncode, EncodesEveryByteButTheUnreservedOnes) {
    struct Row {
        const char* name;
        std::string input;
        std::string expected;
    };
    // The control-byte row gives its length, 4, because the literal starts with a NUL: built from
    // the pointer alone, the string would be empty and the row would test nothing.
    const Row rows[] = {
        {"empty", "", ""},
        {"unreserved stay", "AZaz09-._~", "AZaz09-._~"},
        {"blank becomes plus", "read write follow", "read+write+follow"},
        {"reserved characters", ":/*+&=?#%", "%3A%2F%2A%2B%26%3D%3F%23%25"},
        {"control bytes", std::string("\0\t\n\x7f", 4), "%00%09%0A%7F"},
        {"utf-8 byte by byte, upper-case hex", "p\xC3\xA9lk \xE2\x82\xAC", "p%C3%A9lk+%E2%82%AC"},
        {"invalid utf-8 taken as bytes", "\xFF\xFE", "%FF%FE"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(formEncode(row.input), row.expected);
    }
}

TEST(RegistrationFormBody, WritesTheFourFieldsInOrder) {
    struct Row {
        const char* name;
        // Filled by position: the first value appears in no expected body, and the other four
        // follow the order of the fields.
        RegistrationSettings settings;
        std::string expected;
    };
    // Only an empty redirect is replaced by the urn; a lone blank is kept and becomes "+". In the
    // last row "a&b=c" must come out as a%26b%3Dc, or its "&" would start a second field, and the
    // "+" of "s+t*" as %2B, since a bare "+" stands for a blank.
    const Row rows[] = {
        {"empty redirect sends the out-of-band address",
         {"https://example.test", "pelk", "", "read write follow", "https://example.test/pelk.git"},
         "client_name=pelk&redirect_uris=urn%3Aietf%3Awg%3Aoauth%3A2.0%3Aoob&scopes=read+write+follow"
         "&website=https%3A%2F%2Fexample.test%2Fpelk.git"},
        {"given redirect is sent encoded",
         {"", "pelk", "https://app.test/cb?a=1&b=2", "read", "w"},
         "client_name=pelk&redirect_uris=https%3A%2F%2Fapp.test%2Fcb%3Fa%3D1%26b%3D2&scopes=read&website=w"},
        {"a lone blank is not empty", {"", "pelk", " ", "", ""}, "client_name=pelk&redirect_uris=+&scopes=&website="},
        {"empty values are still written",
         {"", "", "", "", ""},
         "client_name=&redirect_uris=urn%3Aietf%3Awg%3Aoauth%3A2.0%3Aoob&scopes=&website="},
        {"values with separators cannot split fields",
         {"", "a&b=c", "x", "s+t*", "~u"},
         "client_name=a%26b%3Dc&redirect_uris=x&scopes=s%2Bt%2A&website=~u"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(registrationFormBody(row.settings), row.expected);
    }
}

}  // namespace
}  // namespace registration
