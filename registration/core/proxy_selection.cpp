// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "core/proxy_selection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "core/failure_text.h"
#include "core/text.h"

namespace registration {

namespace {

/// A decimal number of at most `limit`; nothing for anything else.
std::optional<unsigned> parseNumber(std::string_view digits, unsigned limit) {
    unsigned number = 0;
    const auto* end = digits.data() + digits.size();
    const auto [stop, failure] = std::from_chars(digits.data(), end, number);
    if (digits.empty() || failure != std::errc{} || stop != end || number > limit) {
        return std::nullopt;
    }
    return number;
}

struct IpAddress {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};  ///< the first 4 only for IPv4
};

std::optional<IpAddress> parseIp(std::string_view text) {
    const std::string terminated(text);
    IpAddress address;
    if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) {
        return address;
    }
    address.v6 = true;
    if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) {
        return address;
    }
    return std::nullopt;
}

bool samePrefix(const IpAddress& a, const IpAddress& b, unsigned bits) {
    std::size_t index = 0;
    for (; bits >= 8; bits -= 8, ++index) {
        if (a.bytes[index] != b.bytes[index]) {
            return false;
        }
    }
    if (bits == 0) {
        return true;
    }
    const auto mask = static_cast<unsigned char>(0xFFu << (8 - bits));
    return (a.bytes[index] & mask) == (b.bytes[index] & mask);
}

/// The target as the no-proxy rules compare it.
struct NoProxyTarget {
    std::string host;              ///< lower-cased, no brackets, no closing dot
    std::optional<IpAddress> ip;   ///< when the host is an IP literal
    std::optional<unsigned> port;  ///< explicit or the scheme's default
};

NoProxyTarget noProxyTargetOf(const Address& target) {
    NoProxyTarget described;
    std::string_view host = target.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    described.host = asciiLowerCase(host);
    if (auto ip = parseIp(described.host)) {
        described.ip = *ip;
    } else if (described.host.ends_with('.')) {
        described.host.pop_back();
    }
    if (!target.port.empty()) {
        described.port = parseNumber(target.port, 65535);
    } else {
        described.port = target.scheme == "https" ? 443u : 80u;
    }
    return described;
}

bool isLoopback(const NoProxyTarget& target) {
    if (target.ip) {
        const auto& bytes = target.ip->bytes;
        if (!target.ip->v6) {
            return bytes[0] == 127;
        }
        static constexpr std::array<unsigned char, 16> v6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        // ::ffff:127.x.x.x is the IPv4 loopback range seen through IPv6.
        static constexpr std::array<unsigned char, 12> v4Mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        return bytes == v6Loopback || (std::equal(v4Mapped.begin(), v4Mapped.end(), bytes.begin()) && bytes[12] == 127);
    }
    return target.host == "localhost" || target.host.ends_with(".localhost");
}

/// A no-proxy entry split into its host part and its port (empty when it
/// names none).
struct NoProxyEntry {
    std::string_view host;
    std::string_view port;
};

/// Splits one entry, already trimmed and not empty; nothing when it is not
/// well formed.
std::optional<NoProxyEntry> splitEntry(std::string_view entry) {
    if (entry.front() == '[') {
        const auto close = entry.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        const auto rest = entry.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            return std::nullopt;
        }
        return NoProxyEntry{entry.substr(1, close - 1), rest.empty() ? rest : rest.substr(1)};
    }
    if (std::count(entry.begin(), entry.end(), ':') == 1) {
        // One colon is host:port; more than one is a bare IPv6 address.
        const auto colon = entry.find(':');
        return NoProxyEntry{entry.substr(0, colon), entry.substr(colon + 1)};
    }
    return NoProxyEntry{entry, {}};
}

/// An entry's host part against an IP literal target: an address or a
/// CIDR range of the same family.
bool ipEntryMatches(std::string_view host, const IpAddress& target) {
    if (const auto slash = host.find('/'); slash != std::string_view::npos) {
        const auto network = parseIp(host.substr(0, slash));
        if (!network || network->v6 != target.v6) {
            return false;
        }
        const auto bits = parseNumber(host.substr(slash + 1), network->v6 ? 128u : 32u);
        return bits && samePrefix(*network, target, *bits);
    }
    const auto address = parseIp(host);
    return address && address->v6 == target.v6 && address->bytes == target.bytes;
}

/// An entry's host part against a host name: itself and its subdomains,
/// or with a leading "." or "*." its subdomains only.
bool nameEntryMatches(std::string_view host, const std::string& target) {
    if (host.find('/') != std::string_view::npos || parseIp(host)) {
        return false;
    }
    std::string name = asciiLowerCase(host);
    if (name.ends_with('.')) {
        name.pop_back();
    }
    if (name.starts_with("*.")) {
        name.erase(0, 1);
    }
    if (name.empty() || name == ".") {
        return false;
    }
    if (name.front() == '.') {
        return target.ends_with(name);
    }
    return target == name || target.ends_with("." + name);
}

/// One no-proxy entry, already trimmed and not empty. An entry that is
/// not well formed matches nothing rather than failing the request. Names
/// never match IP literals: ".4" is no suffix of "1.2.3.4".
bool entryMatches(std::string_view entry, const NoProxyTarget& target) {
    const auto split = splitEntry(entry);
    if (!split) {
        return false;
    }
    if (!split->port.empty()) {
        const auto wanted = parseNumber(split->port, 65535);
        if (!wanted || wanted != target.port) {
            return false;
        }
    }
    return target.ip ? ipEntryMatches(split->host, *target.ip) : nameEntryMatches(split->host, target.host);
}

bool noProxyMatches(std::string_view list, const NoProxyTarget& target) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        const auto entry = trimmed(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (entry.empty()) {
            continue;
        }
        if (entry == "*" || entryMatches(entry, target)) {
            return true;
        }
    }
    return false;
}

std::string withScheme(std::string_view value) {
    if (value.find("://") != std::string_view::npos) {
        return std::string(value);
    }
    return "http://" + std::string(value);
}

/// What a proxy's host name may hold: no escapes, nothing a URL would
/// have to encode.
constexpr ByteSet kProxyHostBytes = kLettersAndDigits | ByteSet{"-._"};

bool isValidHost(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const auto address = parseIp(host.substr(1, host.size() - 2));
        return address && address->v6;
    }
    return !host.empty() && kProxyHostBytes.containsAll(host);
}

/// How a proxy of one scheme is named to libcurl.
struct ProxyScheme {
    std::string_view name;
    unsigned defaultPort;
};

std::optional<ProxyScheme> proxySchemeOf(std::string_view scheme) {
    if (scheme == "http") {
        return ProxyScheme{"http", 80};
    }
    if (scheme == "https") {
        return ProxyScheme{"https", 443};
    }
    if (scheme == "socks5" || scheme == "socks5h") {
        // The target's name is resolved by the proxy, never here.
        return ProxyScheme{"socks5h", 1080};
    }
    return std::nullopt;
}

/// What makes the parsed proxy address `proxy` unable to serve, if
/// anything does. No fault quotes what the parser took out, since that may
/// be a piece of the password.
std::optional<ProxySettingFault> unusableProxyFault(const Address& proxy) {
    // Decoded from escapes, the same bytes the parser refuses raw: libcurl
    // would drop such a proxy and connect directly.
    if (kControlBytes.containsAny(proxy.user) || kControlBytes.containsAny(proxy.password)) {
        return ProxySettingFault::MalformedUserInformation;
    }
    if (proxy.host.empty()) {
        return ProxySettingFault::MissingHost;
    }
    if (!isValidHost(proxy.host)) {
        return ProxySettingFault::InvalidHost;
    }
    if ((!proxy.path.empty() && proxy.path != "/") || proxy.hasQuery || proxy.hasFragment) {
        return ProxySettingFault::PathQueryOrFragment;
    }
    if (!proxy.port.empty()) {
        const auto given = parseNumber(proxy.port, 65535);
        if (!given || *given == 0) {
            return ProxySettingFault::PortOutOfRange;
        }
    }
    return std::nullopt;
}

/// The proxy address as libcurl takes it. libcurl would pick its own
/// default port (1080) for a proxy address without one, so the scheme's
/// default is always written out; libcurl decodes the user information
/// again, so it goes out encoded.
std::string libcurlProxyAddress(const Address& proxy, const ProxyScheme& scheme) {
    std::string address(scheme.name);
    address += "://";
    if (proxy.hasUser && (!proxy.user.empty() || proxy.hasPassword)) {
        appendPercentEncoded(address, proxy.user, kUnreserved);
        if (proxy.hasPassword) {
            address += ':';
            appendPercentEncoded(address, proxy.password, kUnreserved);
        }
        address += '@';
    }
    address += proxy.host;
    address += ':';
    address +=
        proxy.port.empty() ? std::to_string(scheme.defaultPort) : std::to_string(*parseNumber(proxy.port, 65535));
    return address;
}

/// Turns one proxy setting into the address libcurl takes.
Result<std::string> proxyAddress(std::string_view value, const std::string& variable) {
    auto parsed = parseAddress(withScheme(value));
    if (!parsed) {
        const std::string masked = maskPassword(value);
        if (masked == value) {
            return invalidProxySetting(variable, value, parsed.error().message);
        }
        // The parser's reason may quote the password: take the reason the
        // masked setting gives, if it still fails without the password.
        const auto maskedParsed = parseAddress(withScheme(masked));
        if (maskedParsed) {
            return invalidProxySetting(variable, value, ProxySettingFault::MalformedUserInformation);
        }
        return invalidProxySetting(variable, value, maskedParsed.error().message);
    }
    const auto scheme = proxySchemeOf(parsed->scheme);
    if (!scheme) {
        return unsupportedProxyScheme(parsed->scheme, variable);
    }
    if (const auto fault = unusableProxyFault(*parsed)) {
        return invalidProxySetting(variable, value, *fault);
    }
    return libcurlProxyAddress(*parsed, *scheme);
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromVariables(const std::function<const char*(const char*)>& lookup) {
    const auto pick = [&](const char* upper, const char* lower, std::string* variable) -> std::optional<std::string> {
        const char* upperValue = lookup(upper);
        // Blank counts as empty: trimmed to nothing, it would otherwise win
        // over the lower-case setting and mean no proxy at all.
        if (upperValue != nullptr && !trimmed(upperValue).empty()) {
            if (variable != nullptr) {
                *variable = upper;
            }
            return upperValue;
        }
        const char* lowerValue = lookup(lower);
        if (lowerValue != nullptr) {
            if (variable != nullptr) {
                *variable = lower;
            }
            return lowerValue;
        }
        if (upperValue != nullptr) {
            return std::string();
        }
        return std::nullopt;
    };

    ProxyEnvironment environment;
    environment.httpsProxy = pick("HTTPS_PROXY", "https_proxy", &environment.httpsProxyVariable);
    environment.httpProxy = pick("HTTP_PROXY", "http_proxy", &environment.httpProxyVariable);
    environment.noProxy = pick("NO_PROXY", "no_proxy", nullptr);
    environment.cgi = lookup("REQUEST_METHOD") != nullptr;
    return environment;
}

Result<std::optional<std::string>> selectProxy(const Address& target, const ProxyEnvironment& environment) {
    const std::optional<std::string>* setting = nullptr;
    const std::string* variable = nullptr;
    if (target.scheme == "https") {
        setting = &environment.httpsProxy;
        variable = &environment.httpsProxyVariable;
    } else if (target.scheme == "http") {
        setting = &environment.httpProxy;
        variable = &environment.httpProxyVariable;
    } else {
        return std::optional<std::string>();
    }
    const auto value = setting->has_value() ? trimmed(**setting) : std::string_view{};
    if (value.empty()) {
        return std::optional<std::string>();
    }

    const NoProxyTarget described = noProxyTargetOf(target);
    if (described.host.empty() || isLoopback(described) ||
        (environment.noProxy && noProxyMatches(*environment.noProxy, described))) {
        return std::optional<std::string>();
    }

    // Under CGI, HTTP_PROXY may come from the client's "Proxy:" request
    // header, so it cannot be trusted for http requests.
    if (environment.cgi && target.scheme == "http") {
        return proxyRefusedUnderCgi(*variable);
    }

    auto address = proxyAddress(value, *variable);
    if (!address) {
        return std::move(address).error();
    }
    return std::optional<std::string>(std::move(address).value());
}

}  // namespace registration
