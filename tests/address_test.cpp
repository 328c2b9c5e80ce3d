// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "core/address.h"
#include "core/failure_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace registration {

// Readable failure output for whole addresses.
void PrintTo(const Address& a, std::ostream* os) {
    *os << "{scheme=\"" << a.scheme << "\" user" << (a.hasUser ? "=\"" + a.user + "\"" : " none") << " password"
        << (a.hasPassword ? "=\"" + a.password + "\"" : " none") << (a.hasAuthority ? " //" : " no-//") << " host=\""
        << a.host << "\" port=\"" << a.port << "\" path=\"" << a.path << "\" query"
        << (a.hasQuery ? "=\"" + a.query + "\"" : " none") << " fragment"
        << (a.hasFragment ? "=\"" + a.fragment + "\"" : " none") << "}";
}

namespace {

Address parsed(const std::string& text) {
    auto result = parseAddress(text);
    EXPECT_TRUE(result.has_value()) << text << ": " << (result ? "" : result.error().message);
    return result ? *result : Address{};
}

TEST(ParseAddress, TakesEveryPart) {
    struct Row {
        const char* name;
        std::string input;
        Address expected;
    };
    const std::vector<Row> rows = {
        {"empty text", "", {}},
        {"scheme and host",
         "https://mastodon.social",
         {.scheme = "https", .hasAuthority = true, .host = "mastodon.social"}},
        {"scheme lower-cased, host kept",
         "HTTPS://Host.Example:8443/prefix/",
         {.scheme = "https", .hasAuthority = true, .host = "Host.Example", .port = "8443", .path = "/prefix/"}},
        {"IPv6 without port",
         "https://[::1]/x",
         {.scheme = "https", .hasAuthority = true, .host = "[::1]", .path = "/x"}},
        {"IPv6 with port",
         "http://[2001:db8::7]:8080",
         {.scheme = "http", .hasAuthority = true, .host = "[2001:db8::7]", .port = "8080"}},
        {"IPv6 with zone",
         "http://[fe80::1%25en%300]:80/",
         {.scheme = "http", .hasAuthority = true, .host = "[fe80::1%en00]", .port = "80", .path = "/"}},
        {"user and password decoded",
         "https://al%20ice:s%3Acret@host/",
         {.scheme = "https",
          .hasUser = true,
          .user = "al ice",
          .hasPassword = true,
          .password = "s:cret",
          .hasAuthority = true,
          .host = "host",
          .path = "/"}},
        {"user information ends at the last @",
         "https://a@b:c@d@host",
         {.scheme = "https",
          .hasUser = true,
          .user = "a@b",
          .hasPassword = true,
          .password = "c@d",
          .hasAuthority = true,
          .host = "host"}},
        {"user without password",
         "https://alice@host",
         {.scheme = "https", .hasUser = true, .user = "alice", .hasAuthority = true, .host = "host"}},
        {"empty user and password",
         "https://:@host",
         {.scheme = "https", .hasUser = true, .hasPassword = true, .hasAuthority = true, .host = "host"}},
        {"empty port", "https://host:/p", {.scheme = "https", .hasAuthority = true, .host = "host", .path = "/p"}},
        {"host percent-decoded",
         "https://h%C3%A9st.example",
         {.scheme = "https", .hasAuthority = true, .host = "h\xC3\xA9st.example"}},
        {"path decoded, query raw",
         "https://host/a%20b%2Fc+d?x=%41+b&y=/?",
         {.scheme = "https",
          .hasAuthority = true,
          .host = "host",
          .path = "/a b/c+d",
          .hasQuery = true,
          .query = "x=%41+b&y=/?"}},
        {"empty query",
         "https://host/?",
         {.scheme = "https", .hasAuthority = true, .host = "host", .path = "/", .hasQuery = true}},
        {"fragment decoded, query not part of it",
         "https://host/p?q#fr%20ag?x#y",
         {.scheme = "https",
          .hasAuthority = true,
          .host = "host",
          .path = "/p",
          .hasQuery = true,
          .query = "q",
          .hasFragment = true,
          .fragment = "fr ag?x#y"}},
        {"empty authority", "file:///etc/hosts", {.scheme = "file", .hasAuthority = true, .path = "/etc/hosts"}},
        {"rootless path after scheme", "mailto:a@b.example", {.scheme = "mailto", .path = "a@b.example"}},
        {"network-path reference", "//host:1/p", {.hasAuthority = true, .host = "host", .port = "1", .path = "/p"}},
        {"absolute-path reference", "/a/./b?q", {.path = "/a/./b", .hasQuery = true, .query = "q"}},
        {"relative path with colon after a slash", "../a:b", {.path = "../a:b"}},
        {"colon only in the query", "a?b:c", {.path = "a", .hasQuery = true, .query = "b:c"}},
        {"fragment only", "#top", {.hasFragment = true, .fragment = "top"}},
        {"lower-case escapes",
         "https://h%2ex/a%2a%2fb%c3%a9?q=%2a#%2f",
         {.scheme = "https",
          .hasAuthority = true,
          .host = "h.x",
          .path = "/a*/b\xC3\xA9",
          .hasQuery = true,
          .query = "q=%2a",
          .hasFragment = true,
          .fragment = "/"}},
        {"scheme with digits, plus, minus and dots, lower-cased", "A1+b-C.d:x", {.scheme = "a1+b-c.d", .path = "x"}},
        {"scheme of the first and last letters and digits", "AZaz09:x", {.scheme = "azaz09", .path = "x"}},
        {"IPv6 with a one-letter zone",
         "http://[fe80::1%25a]/",
         {.scheme = "http", .hasAuthority = true, .host = "[fe80::1%a]", .path = "/"}},
        {"host decoded from an opening bracket alone",
         "http://%5B%3A%3A1/",
         {.scheme = "http", .hasAuthority = true, .host = "[::1", .path = "/"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parsed(row.input), row.expected);
    }
}

TEST(ParseAddress, FailureTextNamesAddressAndReason) {
    struct Row {
        const char* name;
        std::string input;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"port not digits", "https://host:abc/", "parse https://host:abc/: invalid port \":abc\" after host"},
        {"port after IPv6 literal", "https://[::1]x/", "parse https://[::1]x/: invalid port \"x\" after host"},
        {"bad escape in path", "https://host/a%zzb", "parse https://host/a%zzb: invalid URL escape \"%zz\""},
        {"escape cut short", "https://host/a%4", "parse https://host/a%4: invalid URL escape \"%4\""},
        {"bad second digit in path", "https://host/a%4zb", "parse https://host/a%4zb: invalid URL escape \"%4z\""},
        {"bad second digit in host", "https://h%4zx/", "parse https://h%4zx/: invalid URL escape \"%4z\""},
        {"bad escape opening the query", "https://host/?%g1", "parse https://host/?%g1: invalid URL escape \"%g1\""},
        {"bad escape after a good one", "https://host/?%41%zz",
         "parse https://host/?%41%zz: invalid URL escape \"%zz\""},
        {"bad second digit in query", "https://host/?x=%Ag", "parse https://host/?x=%Ag: invalid URL escape \"%Ag\""},
        {"bad escape in query", "https://host/?a=%g1", "parse https://host/?a=%g1: invalid URL escape \"%g1\""},
        {"bad escape in user", "https://a%x@host/", "parse https://a%x@host/: invalid URL escape \"%x\""},
        {"fragment dropped from the text", "https://host:abc/#frag",
         "parse https://host:abc/: invalid port \":abc\" after host"},
        {"fault only in the fragment: whole text", "https://host/p#bad%zz",
         "parse https://host/p#bad%zz: invalid URL escape \"%zz\""},
        {"control character", "https://host/a\tb", "parse https://host/a\tb: invalid control character in URL"},
        {"delete in host", "https://ho\x7Fst/", "parse https://ho\x7Fst/: invalid control character in URL"},
        {"control character only in the fragment", "https://host/#a\nb",
         "parse https://host/#a\nb: invalid control character in URL"},
        {"missing ]", "https://[::1/x", "parse https://[::1/x: missing \"]\" in host"},
        {"not an IPv6 literal", "https://[::g]/", "parse https://[::g]/: invalid IPv6 address \"[::g]\" in host"},
        {"empty zone", "https://[fe80::1%25]/",
         "parse https://[fe80::1%25]/: invalid IPv6 address \"[fe80::1%25]\" in host"},
        {"zone not escaped", "https://[fe80::1%en0]/",
         "parse https://[fe80::1%en0]/: invalid IPv6 address \"[fe80::1%en0]\" in host"},
        {"blank opening the host", "https:// host/", "parse https:// host/: invalid character \" \" in host name"},
        {"blank in host", "https://ho st/", "parse https://ho st/: invalid character \" \" in host name"},
        {"colon in host", "https://a:b:1/", "parse https://a:b:1/: invalid character \":\" in host name"},
        {"blank in user information", "https://a b@host/",
         "parse https://a b@host/: invalid character \" \" in user information"},
        {"colon in first relative segment", "1http://host/",
         "parse 1http://host/: colon in the first segment of a relative path"},
        {"colon after a blank", "a b:c", "parse a b:c: colon in the first segment of a relative path"},
        {"nothing before the colon", "://host", "parse ://host: missing scheme"},
        {"fault in the first byte, fragment dropped", "://host/#frag", "parse ://host/: missing scheme"},
        {"scheme starting with a minus is a path", "-a:b", "parse -a:b: colon in the first segment of a relative path"},
        {"bracket and colons in a host name", "https://%5B::1/",
         "parse https://%5B::1/: invalid character \":\" in host name"},
        {"password hidden", "https://alice:secret@host:abc/",
         "parse https://alice:***@host:abc/: invalid port \":abc\" after host"},
        {"password holding @ and :", "https://u:p:w@d@host:x",
         "parse https://u:***@host:x: invalid port \":x\" after host"},
        {"password hidden, whole text shown", "https://u:pw@host/#%zz",
         "parse https://u:***@host/#%zz: invalid URL escape \"%zz\""},
        {"password hidden in a reference", "//u:pw@host:x", "parse //u:***@host:x: invalid port \":x\" after host"},
        {"password of an empty user hidden", "https://:pw@host:x",
         "parse https://:***@host:x: invalid port \":x\" after host"},
        {"password of an empty user hidden in a reference", "//:pw@host:x",
         "parse //:***@host:x: invalid port \":x\" after host"},
        {"no password to hide", "https://u@host:x", "parse https://u@host:x: invalid port \":x\" after host"},
        {"password with an unencoded slash hidden whole", "https://u:p/w@host:x",
         "parse https://u:***@host:x: invalid port \":p\" after host"},
        // Quoted pieces are escaped; bytes above ASCII too.
        {"byte above ASCII in user information", "https://a\xc3\xa9@host/",
         "parse https://a\xc3\xa9@host/: invalid character \"\\xc3\" in user information"},
        {"bytes above ASCII in the port", "https://host:\xc3\xa9/",
         "parse https://host:\xc3\xa9/: invalid port \":\\xc3\\xa9\" after host"},
        {"quote in the port", "https://host:\"/", "parse https://host:\"/: invalid port \":\\\"\" after host"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = parseAddress(row.input);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(parseFailure(shownOnParseFailure(row.input), result.error()).message, row.expected);
    }
}

TEST(RegistrationAddress, JoinsAndNormalisesThePath) {
    struct Row {
        const char* name;
        std::string server;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"empty address", "", "/api/v1/apps"},
        {"no path", "https://host", "https://host/api/v1/apps"},
        {"lone slash", "https://host/", "https://host/api/v1/apps"},
        {"prefix", "https://host/prefix", "https://host/prefix/api/v1/apps"},
        {"prefix with slash", "https://host/prefix/", "https://host/prefix/api/v1/apps"},
        {"parent dropped", "https://host/a/../b", "https://host/b/api/v1/apps"},
        {"runs of slashes and dots", "https://host//x//y/./z/", "https://host/x/y/z/api/v1/apps"},
        {"parent at the root", "https://host/../a/b/../../..", "https://host/api/v1/apps"},
        {"decoded path", "https://host/a%2Fb%20c", "https://host/a/b%20c/api/v1/apps"},
        {"rest kept, fragment not sent", "https://u:p@host:8443/p?x=1&y#frag",
         "https://u:p@host:8443/p/api/v1/apps?x=1&y"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(writeAddress(registrationAddress(parsed(row.server)), UserInfo::Written), row.expected);
    }
}

TEST(WriteAddress, EncodesThePathByItsOwnSet) {
    const Address address{.scheme = "https",
                          .hasAuthority = true,
                          .host = "host",
                          .path = "/a b?\xC3\xA9$&+,:;=@-._~/!*'()%#[]\"",
                          .hasFragment = true,
                          .fragment = "never"};
    EXPECT_EQ(writeAddress(address), "https://host/a%20b%3F%C3%A9$&+,:;=@-._~/%21%2A%27%28%29%25%23%5B%5D%22");
}

TEST(WriteAddress, WritesEachPart) {
    const Address withUser{.scheme = "https",
                           .hasUser = true,
                           .user = "a@b:c",
                           .hasPassword = true,
                           .password = "p/w d",
                           .hasAuthority = true,
                           .host = "host",
                           .port = "8443",
                           .path = "/p",
                           .hasQuery = true,
                           .query = "q=%41"};
    struct Row {
        const char* name;
        std::string written;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"password hidden by default", writeAddress(withUser), "https://a%40b%3Ac:***@host:8443/p?q=%41"},
        {"password written", writeAddress(withUser, UserInfo::Written),
         "https://a%40b%3Ac:p%2Fw%20d@host:8443/p?q=%41"},
        {"user information left out", writeAddress(withUser, UserInfo::Omitted), "https://host:8443/p?q=%41"},
        {"empty password still hidden",
         writeAddress({.scheme = "http", .hasUser = true, .user = "u", .hasPassword = true, .host = "h"}),
         "http://u:***@h"},
        {"IPv6 zone re-escaped", writeAddress({.scheme = "http", .host = "[fe80::1%en 0]", .port = "80"}),
         "http://[fe80::1%25en%200]:80"},
        {"host re-encoded", writeAddress({.scheme = "http", .host = "h\xC3\xA9st ex"}), "http://h%C3%A9st%20ex"},
        {"empty port not written", writeAddress({.scheme = "http", .hasAuthority = true, .host = "h", .port = ""}),
         "http://h"},
        {"slash before a rootless path under a host", writeAddress({.scheme = "http", .host = "h", .path = "p"}),
         "http://h/p"},
        {"rootless path after scheme", writeAddress({.scheme = "mailto", .path = "a@b"}), "mailto:a@b"},
        {"network-path reference", writeAddress({.hasAuthority = true, .host = "h", .path = "/p"}), "//h/p"},
        {"path only", writeAddress({.path = "/p", .hasQuery = true}), "/p?"},
        {"colon in first segment", writeAddress({.path = "a:b/c"}), "./a:b/c"},
        {"double slash without authority", writeAddress({.scheme = "http", .path = "//p"}), "http:/.//p"},
        {"nothing", writeAddress({}), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.written, row.expected);
    }
}

TEST(WriteAddress, ReadsBackToTheSameParts) {
    const std::vector<std::string> texts = {
        "https://al%20ice:s%3Acret@[fe80::1%25en0]:8443/a%20b/c;p=1?q=%41&r#frag",
        "https://a@b:c@h%C3%A9st/%3F%25?",
        "http://host",
        "//host/p?q",
        "/rel/path?",
        "mailto:a@b.example",
        "../x/y",
        "",
        // Host names that only look like IPv6 literals once decoded.
        "//%5B%5D",
        "http://%5Bx%5D/",
        "http://%5B%3A%3A1%25%5D/",
        "http://%5B%3A%3A1/",
        "http://%3A%3A1%5D/",
        "http://[::1]:8080/p",
        "https://[2001:db8::7]",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        Address first = parsed(text);
        first.hasFragment = false;
        first.fragment.clear();
        EXPECT_EQ(parsed(writeAddress(first, UserInfo::Written)), first);
    }
}

TEST(ResolveReference, FollowsRfc3986Examples) {
    struct Row {
        std::string reference;
        std::string expected;  // as written, so without the fragment
        std::string fragment = "";
    };
    const std::vector<Row> rows = {
        // Section 5.4.1.
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q", "s"},
        {"g#s", "http://a/b/c/g", "s"},
        {"g?y#s", "http://a/b/c/g?y", "s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y", "s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        // Section 5.4.2.
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g", "s/./x"},
        {"g#s/../x", "http://a/b/c/g", "s/../x"},
        {"http:g", "http:g"},
    };
    const Address base = parsed("http://a/b/c/d;p?q");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reference);
        const Address resolved = resolveReference(base, parsed(row.reference));
        EXPECT_EQ(writeAddress(resolved), row.expected);
        EXPECT_EQ(resolved.fragment, row.fragment);
    }
}

TEST(ResolveReference, KeepsOrReplacesAuthorityAndQuery) {
    struct Row {
        const char* name;
        std::string base;
        std::string reference;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"base user information kept", "https://u:p@host:8443/a/b?q", "c", "https://u:p@host:8443/a/c"},
        {"new authority replaces all of it", "https://u:p@host:8443/a", "//other/x", "https://other/x"},
        {"empty base path", "https://host", "x", "https://host/x"},
        {"empty query in reference", "https://host/a?q", "?", "https://host/a?"},
        {"dots of the base path dropped", "https://host/a/./b/../c", "", "https://host/a/c"},
        {"dots of an absolute reference dropped", "https://host/", "https://other/a/../b/./c", "https://other/b/c"},
        {"decoded reference", "https://host/a/", "b%20c?d=%41", "https://host/a/b%20c?d=%41"},
        {"absolute reference keeps its query", "https://host/a?x", "https://other/p?q", "https://other/p?q"},
        {"network-path reference keeps its query", "https://host/a?x", "//other/p?q", "https://other/p?q"},
        {"network-path reference without a query drops the base's", "https://host/a?x", "//other/p", "https://other/p"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(writeAddress(resolveReference(parsed(row.base), parsed(row.reference)), UserInfo::Written),
                  row.expected);
    }
}

// Each of the dot-segment rules, on the kinds of reference that reach them.
// A rule that stops consuming its input makes the resolving loop for ever,
// so the rows run on a thread of their own and the test fails when they
// have not finished in time (the thread is then left spinning until the
// binary exits).
TEST(ResolveReference, RemovesDotSegmentsInBoundedTime) {
    struct Row {
        const char* name;
        std::string base;
        std::string reference;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"leading ../ of a path after a scheme", "http://a/b/c", "https:../x", "https:x"},
        {"leading ./ of a path after a scheme", "http://a/b/c", "https:./x", "https:x"},
        {"lone . after a scheme", "http://a/b/c", "https:.", "https:"},
        {"lone .. after a scheme", "http://a/b/c", "https:..", "https:"},
        {"mixed after a scheme", "http://a/b/c", "https:.././a/./b/../..", "https:/"},
        {"parent of a rootless segment", "http://a/b/c", "https:a/../b", "https:/b"},
        {"empty segment kept before ..", "http://a/b/c", "/.//b/../c", "http://a//c"},
        {"empty segment after a scheme alone", "http://a/b/c", "http:/.//b/../c", "http:/.//c"},
        {"dots of a network-path reference", "http://a/b/c", "//h/./x/../y/..", "http://h/"},
    };
    auto written = std::make_shared<std::promise<std::vector<std::string>>>();
    auto done = written->get_future();
    std::thread([written, rows] {
        std::vector<std::string> results;
        for (const Row& row : rows) {
            auto base = parseAddress(row.base);
            auto reference = parseAddress(row.reference);
            results.push_back(base && reference ? writeAddress(resolveReference(*base, *reference)) : "unparsed");
        }
        written->set_value(std::move(results));
    }).detach();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "resolving did not end";
    const std::vector<std::string> results = done.get();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(results[i], rows[i].expected);
    }
}

}  // namespace
}  // namespace registration
