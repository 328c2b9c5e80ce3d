// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "core/proxy_selection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fixed_environment.h"

namespace registration {
namespace {

Address target(std::string scheme, std::string host, std::string port = "") {
    Address address;
    address.scheme = std::move(scheme);
    address.hasAuthority = true;
    address.host = std::move(host);
    address.port = std::move(port);
    address.path = "/api/v1/apps";
    return address;
}

ProxyEnvironment bothProxies(std::optional<std::string> noProxy = std::nullopt) {
    ProxyEnvironment environment;
    environment.httpsProxy = "http://proxy.internal:3128";
    environment.httpProxy = "http://proxy.internal:3128";
    environment.noProxy = std::move(noProxy);
    return environment;
}

std::optional<std::string> chosen(const Address& to, const ProxyEnvironment& environment) {
    auto result = selectProxy(to, environment);
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return result ? *result : std::nullopt;
}

std::string failure(const Address& to, const ProxyEnvironment& environment) {
    auto result = selectProxy(to, environment);
    EXPECT_FALSE(result.has_value()) << "picked " << result->value_or("direct");
    return result ? std::string() : result.error().message;
}

TEST(ProxyEnvironment, UpperCaseWinsWhenSetAndNotEmpty) {
    using testing_support::Variables;
    struct Row {
        const char* name;
        Variables variables;
        std::optional<std::string> httpsProxy;
        std::string httpsVariable;
        std::optional<std::string> httpProxy;
        std::string httpVariable;
        std::optional<std::string> noProxy;
        bool cgi;
    };
    const std::vector<Row> rows = {
        {"nothing set", {}, std::nullopt, "HTTPS_PROXY", std::nullopt, "HTTP_PROXY", std::nullopt, false},
        {"upper only",
         {{"HTTPS_PROXY", "a:1"}, {"HTTP_PROXY", "b:2"}, {"NO_PROXY", "c"}},
         "a:1",
         "HTTPS_PROXY",
         "b:2",
         "HTTP_PROXY",
         "c",
         false},
        {"lower only",
         {{"https_proxy", "a:1"}, {"http_proxy", "b:2"}, {"no_proxy", "c"}},
         "a:1",
         "https_proxy",
         "b:2",
         "http_proxy",
         "c",
         false},
        {"upper beats lower",
         {{"HTTPS_PROXY", "A:1"},
          {"https_proxy", "a:1"},
          {"HTTP_PROXY", "B:2"},
          {"http_proxy", "b:2"},
          {"NO_PROXY", "C"},
          {"no_proxy", "c"}},
         "A:1",
         "HTTPS_PROXY",
         "B:2",
         "HTTP_PROXY",
         "C",
         false},
        {"empty upper falls back to lower",
         {{"HTTPS_PROXY", ""},
          {"https_proxy", "a:1"},
          {"HTTP_PROXY", ""},
          {"http_proxy", "b:2"},
          {"NO_PROXY", ""},
          {"no_proxy", "c"}},
         "a:1",
         "https_proxy",
         "b:2",
         "http_proxy",
         "c",
         false},
        {"empty lower is kept as no proxy",
         {{"HTTPS_PROXY", ""}, {"https_proxy", ""}, {"NO_PROXY", ""}},
         "",
         "https_proxy",
         std::nullopt,
         "HTTP_PROXY",
         "",
         false},
        {"empty upper alone is no proxy",
         {{"HTTPS_PROXY", ""}},
         "",
         "HTTPS_PROXY",
         std::nullopt,
         "HTTP_PROXY",
         std::nullopt,
         false},
        {"REQUEST_METHOD set",
         {{"REQUEST_METHOD", "GET"}},
         std::nullopt,
         "HTTPS_PROXY",
         std::nullopt,
         "HTTP_PROXY",
         std::nullopt,
         true},
        {"REQUEST_METHOD set but empty",
         {{"REQUEST_METHOD", ""}},
         std::nullopt,
         "HTTPS_PROXY",
         std::nullopt,
         "HTTP_PROXY",
         std::nullopt,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto environment = ProxyEnvironment::fromVariables(testing_support::environmentOf(row.variables));
        EXPECT_EQ(environment.httpsProxy, row.httpsProxy);
        EXPECT_EQ(environment.httpsProxyVariable, row.httpsVariable);
        EXPECT_EQ(environment.httpProxy, row.httpProxy);
        EXPECT_EQ(environment.httpProxyVariable, row.httpVariable);
        EXPECT_EQ(environment.noProxy, row.noProxy);
        EXPECT_EQ(environment.cgi, row.cgi);
    }
}

TEST(SelectProxy, TakesTheSettingOfTheTargetsScheme) {
    ProxyEnvironment httpsOnly;
    httpsOnly.httpsProxy = "http://secure-proxy:3128";
    ProxyEnvironment httpOnly;
    httpOnly.httpProxy = "http://plain-proxy:8080";
    ProxyEnvironment both = httpsOnly;
    both.httpProxy = httpOnly.httpProxy;
    ProxyEnvironment blank;
    blank.httpsProxy = "  ";

    struct Row {
        const char* name;
        Address to;
        ProxyEnvironment environment;
        std::optional<std::string> expected;
    };
    const std::vector<Row> rows = {
        {"https uses the https setting", target("https", "example.com"), both, "http://secure-proxy:3128"},
        {"http uses the http setting", target("http", "example.com"), both, "http://plain-proxy:8080"},
        {"https ignores the http setting", target("https", "example.com"), httpOnly, std::nullopt},
        {"http ignores the https setting", target("http", "example.com"), httpsOnly, std::nullopt},
        {"nothing set", target("https", "example.com"), ProxyEnvironment{}, std::nullopt},
        {"blank setting", target("https", "example.com"), blank, std::nullopt},
        {"other schemes go direct", target("ftp", "example.com"), both, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(chosen(row.to, row.environment), row.expected);
    }
}

TEST(SelectProxy, WritesTheProxyAddressForLibcurl) {
    struct Row {
        const char* setting;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"http://proxy:3128", "http://proxy:3128"},
        {"proxy:3128", "http://proxy:3128"},
        {"localhost:3128", "http://localhost:3128"},
        {"proxy", "http://proxy:80"},
        {"http://proxy:3128/", "http://proxy:3128"},
        {"  http://proxy:3128\t", "http://proxy:3128"},
        {"https://proxy", "https://proxy:443"},
        {"https://proxy:8443", "https://proxy:8443"},
        {"socks5://proxy", "socks5h://proxy:1080"},
        {"SOCKS5://proxy:9050", "socks5h://proxy:9050"},
        {"socks5h://proxy:9050", "socks5h://proxy:9050"},
        {"http://[2001:db8::1]:3128", "http://[2001:db8::1]:3128"},
        {"http://10.0.0.1:3128", "http://10.0.0.1:3128"},
        {"http://alice:s3cret@proxy:3128", "http://alice:s3cret@proxy:3128"},
        {"alice:s3cret@proxy:3128", "http://alice:s3cret@proxy:3128"},
        {"http://alice@proxy:3128", "http://alice@proxy:3128"},
        // libcurl decodes the user information of the proxy address again.
        {"http://al%20ice:p%40ss%3Aword@proxy:3128", "http://al%20ice:p%40ss%3Aword@proxy:3128"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.setting);
        ProxyEnvironment environment;
        environment.httpsProxy = row.setting;
        EXPECT_EQ(chosen(target("https", "example.com"), environment), row.expected);
    }
}

TEST(SelectProxy, NoProxyListSendsMatchingTargetsDirect) {
    struct Row {
        const char* name;
        std::string noProxy;
        Address to;
        bool direct;
    };
    const std::vector<Row> rows = {
        {"star", "*", target("https", "anything.example"), true},
        {"star among blanks", " * ", target("http", "10.9.8.7"), true},
        {"star is no wildcard inside a name", "*example.com", target("https", "www.example.com"), false},

        {"exact host", "example.com", target("https", "example.com"), true},
        {"host covers subdomains", "example.com", target("https", "www.example.com"), true},
        {"host compared without case", "Example.COM", target("https", "WWW.example.com"), true},
        {"host is no suffix of another label", "example.com", target("https", "notexample.com"), false},
        {"host is no prefix", "example.com", target("https", "example.com.evil.net"), false},
        {"closing dot of the target", "example.com", target("https", "example.com."), true},
        {"closing dot of the entry", "example.com.", target("https", "example.com"), true},

        {"leading dot skips the domain itself", ".example.com", target("https", "example.com"), false},
        {"leading dot covers subdomains", ".example.com", target("https", "a.b.example.com"), true},
        {"leading star dot skips the domain itself", "*.example.com", target("https", "example.com"), false},
        {"leading star dot covers subdomains", "*.example.com", target("https", "www.example.com"), true},

        {"port given and equal", "example.com:8443", target("https", "example.com", "8443"), true},
        {"port given and different", "example.com:8443", target("https", "example.com"), false},
        {"port against the https default", "example.com:443", target("https", "example.com"), true},
        {"port against the http default", "example.com:443", target("http", "example.com"), false},

        {"IPv4 address", "10.1.2.3", target("https", "10.1.2.3"), true},
        {"other IPv4 address", "10.1.2.3", target("https", "10.1.2.4"), false},
        {"IPv4 address with port", "10.1.2.3:8080", target("http", "10.1.2.3", "8080"), true},
        {"IPv4 range inside", "10.1.0.0/16", target("https", "10.1.200.3"), true},
        {"IPv4 range outside", "10.1.0.0/16", target("https", "10.2.0.1"), false},
        {"IPv4 range of odd length", "192.168.4.0/22", target("https", "192.168.7.255"), true},
        {"IPv4 range of odd length outside", "192.168.4.0/22", target("https", "192.168.8.0"), false},
        {"IPv4 address only matches IP targets", "1.2.3.4", target("https", "1.2.3.4.example"), false},
        {"names never match IP targets", ".4", target("https", "1.2.3.4"), false},
        {"nothing is resolved", "10.0.0.0/8", target("https", "intranet.example"), false},
        {"bad prefix length matches nothing", "10.0.0.0/99", target("https", "10.0.0.1"), false},
        {"IPv4 prefix of 33 refused", "10.0.0.0/33", target("https", "10.0.0.0"), false},
        {"prefix beyond any integer refused", "10.0.0.0/4294967296", target("https", "192.0.2.1"), false},
        {"IPv4 prefix of 32 is one address", "10.0.0.1/32", target("https", "10.0.0.1"), true},
        {"IPv4 prefix of 32 is no other", "10.0.0.1/32", target("https", "10.0.0.0"), false},
        {"IPv4 prefix of 31 covers its pair", "10.0.0.0/31", target("https", "10.0.0.1"), true},
        {"IPv4 prefix of 31 stops there", "10.0.0.0/31", target("https", "10.0.0.2"), false},
        {"IPv4 prefix of 25, last address", "10.0.0.0/25", target("https", "10.0.0.127"), true},
        {"IPv4 prefix of 25 stops at the half", "10.0.0.0/25", target("https", "10.0.0.128"), false},
        {"IPv4 prefix of 8, last address", "10.0.0.0/8", target("https", "10.255.255.255"), true},
        {"IPv4 prefix of 8, next network", "10.0.0.0/8", target("https", "11.0.0.0"), false},
        {"IPv4 prefix of 0 covers every IPv4 address", "0.0.0.0/0", target("https", "203.0.113.9"), true},
        {"prefix without digits", "10.0.0.0/", target("https", "10.0.0.1"), false},
        {"IPv4 prefix of 0 matches no name", "0.0.0.0/0", target("https", "intranet.example"), false},
        {"IPv6 prefix of 0 matches no name", "::/0", target("https", "intranet.example"), false},
        {"IPv4 entry is no name suffix", "10.1.2.3", target("https", "a.10.1.2.3"), false},
        {"lone dot matches no name", ".", target("https", "example.com"), false},
        {"star dot matches no name", "*.", target("https", "example.com"), false},
        {"two dots match no name", "..", target("https", "example.com"), false},
        {"star and two dots match no name", "*..", target("https", "example.com"), false},
        {"lone dot, target with two closing dots", ".", target("https", "example.com.."), false},
        {"two dots, target with two closing dots", "..", target("https", "example.com.."), false},
        {"highest port", "example.com:65535", target("https", "example.com", "65535"), true},
        {"port over the range matches nothing", "example.com:70000", target("https", "example.com", "70000"), false},
        {"port 70000 is not 4464", "example.com:70000", target("https", "example.com", "4464"), false},
        {"empty port names none", "example.com:", target("https", "example.com", "8443"), true},

        {"IPv6 address", "2001:db8::1", target("https", "[2001:db8::1]"), true},
        {"IPv6 address in another spelling", "2001:db8::1", target("https", "[2001:DB8:0:0::1]"), true},
        {"other IPv6 address", "2001:db8::1", target("https", "[2001:db8::2]"), false},
        {"bracketed IPv6 address with port", "[2001:db8::1]:8080", target("http", "[2001:db8::1]", "8080"), true},
        {"bracketed IPv6 address, other port", "[2001:db8::1]:8080", target("https", "[2001:db8::1]"), false},
        {"bracket without its end", "[2001:db8::1", target("https", "[2001:db8::1]"), false},
        {"text after the bracket", "[2001:db8::1]x", target("https", "[2001:db8::1]"), false},
        {"IPv6 range inside", "2001:db8::/32", target("https", "[2001:db8:ffff::5]"), true},
        {"IPv6 range outside", "2001:db8::/32", target("https", "[2001:db9::1]"), false},
        {"IPv4 range never matches IPv6", "0.0.0.0/0", target("https", "[2001:db8::1]"), false},
        {"IPv6 prefix of 129 refused", "2001:db8::1/129", target("https", "[2001:db8::1]"), false},
        {"IPv6 prefix of 128 is one address", "2001:db8::1/128", target("https", "[2001:db8::1]"), true},
        {"IPv6 prefix of 127 covers its pair", "2001:db8::/127", target("https", "[2001:db8::1]"), true},
        {"IPv6 prefix of 127 stops at its pair", "2001:db8::/127", target("https", "[2001:db8::2]"), false},
        {"IPv6 range never matches IPv4", "::/0", target("https", "10.0.0.1"), false},

        {"list with blanks and empty entries", " other.org , ,\texample.com ,", target("https", "example.com"), true},
        {"list without a match", "other.org,.example.net", target("https", "example.com"), false},
        {"empty list", "", target("https", "example.com"), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto picked = chosen(row.to, bothProxies(row.noProxy));
        EXPECT_EQ(picked, row.direct ? std::nullopt : std::optional<std::string>("http://proxy.internal:3128"));
    }
}

TEST(SelectProxy, LoopbackIsNeverProxied) {
    struct Row {
        const char* host;
        bool direct;
    };
    const std::vector<Row> rows = {
        {"localhost", true},
        {"LocalHost", true},
        {"localhost.", true},
        {"app.localhost", true},
        {"127.0.0.1", true},
        {"127.200.1.9", true},
        {"[::1]", true},
        {"[0:0:0:0:0:0:0:1]", true},
        {"[::ffff:127.0.0.1]", true},
        {"localhost.example.com", false},
        {"mylocalhost", false},
        {"128.0.0.1", false},
        {"[::2]", false},
        {"[::ffff:10.0.0.1]", false},
        {"[2001:db8::7f00:1]", false},
        {"[x", false},  // a host name, decoded from "%5Bx"
    };
    for (const auto& noProxy : {std::optional<std::string>(), std::optional<std::string>("")}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.host) + (noProxy ? " with empty NO_PROXY" : " without NO_PROXY"));
            for (const char* scheme : {"http", "https"}) {
                const auto picked = chosen(target(scheme, row.host, "8080"), bothProxies(noProxy));
                EXPECT_EQ(picked, row.direct ? std::nullopt : std::optional<std::string>("http://proxy.internal:3128"));
            }
        }
    }
}

TEST(SelectProxy, MalformedSettingsFailNamingTheVariable) {
    struct Row {
        const char* setting;
        const char* variable;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"ftp://proxy:21", "HTTPS_PROXY", "unsupported proxy scheme \"ftp\" in HTTPS_PROXY"},
        {"socks4://proxy:1080", "https_proxy", "unsupported proxy scheme \"socks4\" in https_proxy"},
        {"FTP://proxy", "HTTPS_PROXY", "unsupported proxy scheme \"ftp\" in HTTPS_PROXY"},
        {"http://", "HTTPS_PROXY", "invalid proxy address in HTTPS_PROXY \"http://\": missing host"},
        {"http://proxy:3128/path", "HTTPS_PROXY",
         "invalid proxy address in HTTPS_PROXY \"http://proxy:3128/path\": a proxy address has no path, query or "
         "fragment"},
        {"proxy:3128?x=1", "https_proxy",
         "invalid proxy address in https_proxy \"proxy:3128?x=1\": a proxy address has no path, query or fragment"},
        {"proxy:0", "HTTPS_PROXY", "invalid proxy address in HTTPS_PROXY \"proxy:0\": port out of range"},
        {"proxy:65536", "HTTPS_PROXY", "invalid proxy address in HTTPS_PROXY \"proxy:65536\": port out of range"},
        {"http://[::1:]:3128", "HTTPS_PROXY",
         "invalid proxy address in HTTPS_PROXY \"http://[::1:]:3128\": invalid host"},
        {"http://pro%20xy:3128", "HTTPS_PROXY",
         "invalid proxy address in HTTPS_PROXY \"http://pro%20xy:3128\": invalid host"},
        {"proxy:abc", "HTTPS_PROXY",
         R"(invalid proxy address in HTTPS_PROXY "proxy:abc": invalid port ":abc" after host)"},
        {"http://proxy:12ab", "HTTPS_PROXY",
         R"(invalid proxy address in HTTPS_PROXY "http://proxy:12ab": invalid port ":12ab" after host)"},
        // Quoted values are escaped, so that the text stays one line.
        {"http://proxy:3128\n2026/01/01 00:00:00 forged", "HTTPS_PROXY",
         R"(invalid proxy address in HTTPS_PROXY "http://proxy:3128\n2026/01/01 00:00:00 forged": invalid control )"
         R"(character in URL)"},
        {"http://proxy:31\t28", "HTTPS_PROXY",
         R"(invalid proxy address in HTTPS_PROXY "http://proxy:31\t28": invalid control character in URL)"},
        {"http://pro\"xy", "HTTPS_PROXY",
         R"(invalid proxy address in HTTPS_PROXY "http://pro\"xy": invalid character "\"" in host name)"},
        {"http://pr\xc3\xb6xy:3128", "HTTPS_PROXY",
         R"(invalid proxy address in HTTPS_PROXY "http://pr\xc3\xb6xy:3128": invalid host)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.setting);
        ProxyEnvironment environment;
        environment.httpsProxy = row.setting;
        environment.httpsProxyVariable = row.variable;
        EXPECT_EQ(failure(target("https", "example.com"), environment), row.expected);
    }
}

TEST(SelectProxy, ErrorTextsNeverShowTheProxyPassword) {
    struct Row {
        const char* setting;
        std::string expected;
    };
    const std::string prefix = "invalid proxy address in HTTPS_PROXY ";
    const std::vector<Row> rows = {
        {"http://alice:s3cret@proxy:abc", prefix + R"("http://alice:***@proxy:abc": invalid port ":abc" after host)"},
        {"alice:s3cret@proxy:abc", prefix + R"("alice:***@proxy:abc": invalid port ":abc" after host)"},
        {"http://alice:s3cret@proxy:0", prefix + R"("http://alice:***@proxy:0": port out of range)"},
        {"http://alice:@proxy:0", prefix + R"("http://alice:***@proxy:0": port out of range)"},
        {"http://alice:s3cret@proxy/path",
         prefix + R"("http://alice:***@proxy/path": a proxy address has no path, query or fragment)"},
        // The parser's reason would quote the password.
        {"http://alice:s3cret%zz@proxy", prefix + R"("http://alice:***@proxy": malformed user information)"},
        // Unencoded "#", "/" and "?" in a password must not split it.
        {"http://alice:s3c#ret@proxy:3128", prefix + R"("http://alice:***@proxy:3128": malformed user information)"},
        {"http://alice:12#s3cret@proxy",
         prefix + R"("http://alice:***@proxy": a proxy address has no path, query or fragment)"},
        {"http://alice:s3c/ret@proxy", prefix + R"("http://alice:***@proxy": malformed user information)"},
        {"http://alice:s3c?ret@proxy", prefix + R"("http://alice:***@proxy": malformed user information)"},
        {"http://alice:s3c@ret@proxy:abc", prefix + R"("http://alice:***@proxy:abc": invalid port ":abc" after host)"},
        {"ftp://alice:s3cret@proxy", R"(unsupported proxy scheme "ftp" in HTTPS_PROXY)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.setting);
        ProxyEnvironment environment;
        environment.httpsProxy = row.setting;
        const auto text = failure(target("https", "example.com"), environment);
        EXPECT_EQ(text, row.expected);
        EXPECT_EQ(text.find("s3c"), std::string::npos) << text;
    }
}

TEST(SelectProxy, RefusesHttpProxySettingUnderCgi) {
    ProxyEnvironment cgi = bothProxies("direct.example");
    cgi.cgi = true;
    ProxyEnvironment lowerCase = cgi;
    lowerCase.httpProxyVariable = "http_proxy";
    ProxyEnvironment cgiHttpsOnly = cgi;
    cgiHttpsOnly.httpProxy.reset();
    ProxyEnvironment cgiBadHttps = cgi;
    cgiBadHttps.httpsProxy = "ftp://proxy";

    struct Row {
        const char* name;
        Address to;
        ProxyEnvironment environment;
        std::optional<std::string> proxy;  ///< when not failing
        std::string error;
    };
    const std::vector<Row> rows = {
        {"http target", target("http", "example.com"), cgi, std::nullopt,
         "refusing to use HTTP_PROXY value as a proxy because REQUEST_METHOD is set"},
        {"named by its real variable", target("http", "example.com"), lowerCase, std::nullopt,
         "refusing to use http_proxy value as a proxy because REQUEST_METHOD is set"},
        {"https target keeps its proxy", target("https", "example.com"), cgi, "http://proxy.internal:3128", ""},
        {"https setting still checked", target("https", "example.com"), cgiBadHttps, std::nullopt,
         "unsupported proxy scheme \"ftp\" in HTTPS_PROXY"},
        {"no http setting", target("http", "example.com"), cgiHttpsOnly, std::nullopt, ""},
        {"target in the no-proxy list", target("http", "direct.example"), cgi, std::nullopt, ""},
        {"loopback target", target("http", "127.0.0.1", "8080"), cgi, std::nullopt, ""},
        {"without cgi", target("http", "example.com"), bothProxies(), "http://proxy.internal:3128", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.error.empty()) {
            EXPECT_EQ(chosen(row.to, row.environment), row.proxy);
        } else {
            EXPECT_EQ(failure(row.to, row.environment), row.error);
        }
    }
}

// Blank is empty: a blank upper-case setting would otherwise win, be
// trimmed to nothing and send the request direct.
TEST(ProxyEnvironment, BlankUpperCaseFallsBackLikeEmpty) {
    using testing_support::Variables;
    struct Row {
        const char* name;
        Variables variables;
        std::optional<std::string> httpsProxy;
        std::string httpsVariable;
        std::optional<std::string> httpProxy;
        std::string httpVariable;
    };
    const std::vector<Row> rows = {
        {"blanks and tabs fall back to lower",
         {{"HTTPS_PROXY", " \t "}, {"https_proxy", "a:1"}, {"HTTP_PROXY", "  "}, {"http_proxy", "b:2"}},
         "a:1",
         "https_proxy",
         "b:2",
         "http_proxy"},
        {"blank alone is no proxy", {{"HTTPS_PROXY", "   "}}, "", "HTTPS_PROXY", std::nullopt, "HTTP_PROXY"},
        {"a setting with blanks around it still wins",
         {{"HTTPS_PROXY", " A:1 "}, {"https_proxy", "a:1"}},
         " A:1 ",
         "HTTPS_PROXY",
         std::nullopt,
         "HTTP_PROXY"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto environment = ProxyEnvironment::fromVariables(testing_support::environmentOf(row.variables));
        EXPECT_EQ(environment.httpsProxy, row.httpsProxy);
        EXPECT_EQ(environment.httpsProxyVariable, row.httpsVariable);
        EXPECT_EQ(environment.httpProxy, row.httpProxy);
        EXPECT_EQ(environment.httpProxyVariable, row.httpVariable);
    }
}

// libcurl drops a proxy whose user information decodes to a control byte
// and connects directly; such a setting is refused as the raw bytes are.
TEST(SelectProxy, RefusesControlBytesEncodedInTheUserInformation) {
    struct Row {
        const char* setting;
        std::string expected;  ///< the failure text, or with `used` the address for libcurl
        bool used = false;
    };
    const std::string prefix = "invalid proxy address in HTTPS_PROXY ";
    const std::vector<Row> rows = {
        {"http://user:p%0Aw@proxy:3128", prefix + R"("http://user:***@proxy:3128": malformed user information)"},
        {"http://user:%00@proxy", prefix + R"("http://user:***@proxy": malformed user information)"},
        {"http://us%0d%0aer:pw@proxy", prefix + R"("http://us%0d%0aer:***@proxy": malformed user information)"},
        {"us%1Fer@proxy:3128", prefix + R"("us%1Fer@proxy:3128": malformed user information)"},
        {"http://user:p%7Fw@proxy", prefix + R"("http://user:***@proxy": malformed user information)"},
        // The raw byte, for comparison: the same refusal.
        {"http://user:p\nw@proxy", prefix + R"("http://user:***@proxy": malformed user information)"},
        // Just outside the control range, kept and encoded again.
        {"http://user:p%20w@proxy", "http://user:p%20w@proxy:80", true},
        {"http://us%7Eer:p%C3%A9w@proxy", "http://us~er:p%C3%A9w@proxy:80", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.setting);
        ProxyEnvironment environment;
        environment.httpsProxy = row.setting;
        if (row.used) {
            EXPECT_EQ(chosen(target("https", "example.com"), environment), row.expected);
        } else {
            EXPECT_EQ(failure(target("https", "example.com"), environment), row.expected);
        }
    }
}

}  // namespace
}  // namespace registration
