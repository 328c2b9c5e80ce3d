// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "core/address.h"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "core/failure_text.h"
#include "core/text.h"

namespace registration {
namespace {

constexpr std::string_view kRegistrationPath = "/api/v1/apps";

constexpr ByteSet kSubDelims{"!$&'()*+,;="};
/// What a host name or user information may hold unencoded.
constexpr ByteSet kRegNameBytes = kUnreserved | kSubDelims;
/// What a written path leaves unencoded.
constexpr ByteSet kPathBytes = kUnreserved | ByteSet{"$&+,/:;=@"};
/// What a scheme may hold after its first letter.
constexpr ByteSet kSchemeBytes = kLettersAndDigits | ByteSet{"+-."};

int hexValue(char c) {
    if (kDigits.contains(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

/// Success for a "%" at `at` that starts two hexadecimal digits.
Result<void> checkEscapeAt(std::string_view text, std::size_t at) {
    if (at + 2 < text.size() && kHexDigits.contains(text[at + 1]) && kHexDigits.contains(text[at + 2])) return {};
    return invalidUrlEscape(text.substr(at, 3));
}

Result<void> checkEscapes(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (auto checked = checkEscapeAt(text, i); !checked) return checked;
        i += 2;
    }
    return {};
}

Result<void> checkControls(std::string_view text) {
    if (kControlBytes.containsAny(text)) return controlCharacterInUrl();
    return {};
}

/// Decodes `text` into `target`, or gives the reason it cannot be.
Result<void> decodeInto(std::string_view text, std::string& target) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (auto checked = checkEscapeAt(text, i); !checked) return checked;
        out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        i += 2;
    }
    target = std::move(out);
    return {};
}

struct SchemeSplit {
    std::string scheme;  ///< lower-cased; empty when there is none
    std::string_view rest;
};

/// Splits off a leading scheme: letters first, then letters, digits, "+",
/// "-" or ".", up to a ":". Anything else means the text has no scheme.
Result<SchemeSplit> splitScheme(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (kSchemeBytes.contains(c)) {
            if (i == 0 && !kLetters.contains(c)) break;
            continue;
        }
        if (c != ':') break;
        if (i == 0) return missingScheme();
        return SchemeSplit{asciiLowerCase(text.substr(0, i)), text.substr(i + 1)};
    }
    return SchemeSplit{"", text};
}

Result<void> parseUserInfo(std::string_view text, Address& address) {
    for (char c : text) {
        if (kRegNameBytes.contains(c) || c == ':' || c == '%' || c == '@') continue;
        return invalidUserInfoCharacter(std::string_view(&c, 1));
    }
    address.hasUser = true;
    const auto colon = text.find(':');
    if (auto checked = decodeInto(text.substr(0, colon), address.user); !checked) return checked;
    if (colon == std::string_view::npos) return {};
    address.hasPassword = true;
    return decodeInto(text.substr(colon + 1), address.password);
}

/// Takes the port from what follows the host: nothing, or ":" and digits
/// (possibly none).
Result<void> parsePort(std::string_view colonPort, Address& address) {
    if (colonPort.empty()) return {};
    if (colonPort.front() != ':' || !kDigits.containsAll(colonPort.substr(1))) return invalidPort(colonPort);
    address.port = std::string(colonPort.substr(1));
    return {};
}

/// The inside of an IPv6 literal's brackets: the address itself, and what
/// follows its "%" (the zone, however written), if there is one.
struct IpLiteralParts {
    std::string_view ip;
    std::optional<std::string_view> zone;
};

IpLiteralParts splitIpLiteral(std::string_view inner) {
    const auto percent = inner.find('%');
    if (percent == std::string_view::npos) return {inner, std::nullopt};
    return {inner.substr(0, percent), inner.substr(percent + 1)};
}

bool isIpv6Text(std::string_view ip) {
    return ip.find(':') != std::string_view::npos && (kHexDigits | ByteSet{":."}).containsAll(ip);
}

/// An IPv6 literal, brackets included, optionally with a zone written as
/// "%25" and its name. Kept with its brackets and the zone decoded.
Result<void> parseIpLiteral(std::string_view literal, Address& address) {
    const IpLiteralParts parts = splitIpLiteral(literal.substr(1, literal.size() - 2));
    bool valid = isIpv6Text(parts.ip);
    std::string zone;
    if (parts.zone) {
        valid = valid && parts.zone->starts_with("25") && parts.zone->size() > 2;
        if (valid) {
            if (auto checked = decodeInto(parts.zone->substr(2), zone); !checked) return checked;
        }
    }
    if (!valid) return invalidIpv6Address(literal);
    // Appended piece by piece: g++ 12 at -O3 misreads "[" + ... as an
    // overlapping copy (-Wrestrict).
    address.host = '[';
    address.host += parts.ip;
    if (!zone.empty()) {
        address.host += '%';
        address.host += zone;
    }
    address.host += ']';
    return {};
}

Result<void> parseHostAndPort(std::string_view text, Address& address) {
    if (text.starts_with('[')) {
        const auto close = text.rfind(']');
        if (close == std::string_view::npos) return missingClosingBracket();
        if (auto checked = parsePort(text.substr(close + 1), address); !checked) return checked;
        return parseIpLiteral(text.substr(0, close + 1), address);
    }
    const auto colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        if (auto checked = parsePort(text.substr(colon), address); !checked) return checked;
        text = text.substr(0, colon);
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (auto checked = checkEscapeAt(text, i); !checked) return checked;
        } else if (static_cast<unsigned char>(c) < 0x80 && !kRegNameBytes.contains(c)) {
            return invalidHostCharacter(text.substr(i, 1));
        }
    }
    return decodeInto(text, address.host);
}

/// The authority: user information up to the last "@", then host and port.
Result<void> parseAuthority(std::string_view text, Address& address) {
    address.hasAuthority = true;
    const auto at = text.rfind('@');
    if (at == std::string_view::npos) return parseHostAndPort(text, address);
    if (auto checked = parseUserInfo(text.substr(0, at), address); !checked) return checked;
    return parseHostAndPort(text.substr(at + 1), address);
}

/// What follows the scheme, less the fragment: authority, path and query.
Result<void> parseHierarchicalPart(std::string_view rest, Address& address) {
    std::string_view query;
    if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
        address.hasQuery = true;
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    // Without a scheme, "a:b" would read back as one; so it is refused.
    if (address.scheme.empty() && !rest.starts_with('/') &&
        rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
        return colonInFirstRelativeSegment();
    }
    if (rest.starts_with("//")) {
        const auto end = rest.find('/', 2);
        const auto authority = rest.substr(2, end == std::string_view::npos ? end : end - 2);
        if (auto checked = parseAuthority(authority, address); !checked) return checked;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (auto checked = decodeInto(rest, address.path); !checked) return checked;
    if (auto checked = checkEscapes(query); !checked) return checked;
    address.query = std::string(query);
    return {};
}

/// Everything but the fragment.
Result<void> parseAllButFragment(std::string_view text, Address& address) {
    if (auto checked = checkControls(text); !checked) return checked;
    auto split = splitScheme(text);
    if (!split) return std::move(split).error();
    address.scheme = std::move(split->scheme);
    return parseHierarchicalPart(split->rest, address);
}

bool hasAuthorityPart(const Address& address) {
    return address.hasAuthority || address.hasUser || !address.host.empty() || !address.port.empty();
}

bool hasQueryPart(const Address& address) { return address.hasQuery || !address.query.empty(); }

void copyAuthority(const Address& from, Address& to) {
    to.hasAuthority = from.hasAuthority;
    to.hasUser = from.hasUser;
    to.user = from.user;
    to.hasPassword = from.hasPassword;
    to.password = from.password;
    to.host = from.host;
    to.port = from.port;
}

void copyQuery(const Address& from, Address& to) {
    to.hasQuery = from.hasQuery;
    to.query = from.query;
}

/// A host as parseIpLiteral leaves it, which alone may be written in
/// brackets; a host name decoded from "%5B...%5D" may look alike but is not.
bool isIpLiteral(std::string_view host) {
    if (host.size() < 2 || !host.starts_with('[') || !host.ends_with(']')) return false;
    const IpLiteralParts parts = splitIpLiteral(host.substr(1, host.size() - 2));
    return isIpv6Text(parts.ip) && (!parts.zone || !parts.zone->empty());
}

std::string writeHost(const std::string& host) {
    if (isIpLiteral(host)) {
        const auto percent = host.find('%');
        if (percent == std::string::npos) return host;
        const std::string_view zone = std::string_view(host).substr(percent + 1, host.size() - percent - 2);
        return host.substr(0, percent) + "%25" + percentEncoded(zone, kUnreserved) + "]";
    }
    return percentEncoded(host, kRegNameBytes);
}

std::string writeUserInfo(const Address& address, UserInfo shown) {
    std::string out = percentEncoded(address.user, kRegNameBytes);
    if (address.hasPassword) {
        out += ':';
        out += shown == UserInfo::Masked ? std::string("***") : percentEncoded(address.password, kRegNameBytes);
    }
    return out + "@";
}

/// RFC 3986, section 5.2.4, on a decoded path.
std::string removeDotSegments(std::string_view input) {
    std::string output;
    const auto dropLastSegment = [&output] {
        const auto slash = output.rfind('/');
        output.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../")) {
            input.remove_prefix(3);
            dropLastSegment();
        } else if (input == "/..") {
            input = "/";
            dropLastSegment();
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            const auto end = input.find('/', 1);
            output += input.substr(0, end);
            input = end == std::string_view::npos ? std::string_view() : input.substr(end);
        }
    }
    return output;
}

/// RFC 3986, section 5.2.3.
std::string mergePaths(const Address& base, const std::string& referencePath) {
    if (hasAuthorityPart(base) && base.path.empty()) return "/" + referencePath;
    const auto slash = base.path.rfind('/');
    if (slash == std::string::npos) return referencePath;
    return base.path.substr(0, slash + 1) + referencePath;
}

}  // namespace

Result<Address> parseAddress(std::string_view text) {
    Address address;
    const auto hash = text.find('#');
    if (auto checked = parseAllButFragment(text.substr(0, hash), address); !checked) return std::move(checked).error();
    if (hash == std::string_view::npos) return address;
    const std::string_view fragment = text.substr(hash + 1);
    if (auto checked = checkControls(fragment); !checked) return std::move(checked).error();
    if (auto checked = decodeInto(fragment, address.fragment); !checked) return std::move(checked).error();
    address.hasFragment = true;
    return address;
}

std::string_view shownOnParseFailure(std::string_view text) {
    const auto hash = text.find('#');
    const bool onlyFragmentAtFault = hash != std::string_view::npos && parseAddress(text.substr(0, hash)).has_value();
    return onlyFragmentAtFault ? text : text.substr(0, hash);
}

std::string writeAddress(const Address& address, UserInfo shown) {
    std::string out;
    if (!address.scheme.empty()) out += address.scheme + ":";
    const bool authority = hasAuthorityPart(address);
    if (authority) {
        out += "//";
        if (shown != UserInfo::Omitted && address.hasUser) out += writeUserInfo(address, shown);
        out += writeHost(address.host);
        if (!address.port.empty()) out += ":" + address.port;
    }
    const std::string path = percentEncoded(address.path, kPathBytes);
    if (authority && !path.empty() && !path.starts_with('/')) {
        out += '/';
    } else if (!authority && path.starts_with("//")) {
        // Would read back as an authority; "/." keeps it a path.
        out += "/.";
    } else if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) {
        // Would read back as a scheme.
        out += "./";
    }
    out += path;
    if (hasQueryPart(address)) out += "?" + address.query;
    return out;
}

Address registrationAddress(const Address& base) {
    const std::string joined = base.path + "/" + std::string(kRegistrationPath);
    std::vector<std::string_view> segments;
    std::string_view rest = joined;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
            continue;
        }
        segments.push_back(segment);
    }
    Address result = base;
    result.path.clear();
    for (std::string_view segment : segments) {
        result.path += '/';
        result.path += segment;
    }
    return result;
}

Address resolveReference(const Address& base, const Address& reference) {
    Address target;
    if (!reference.scheme.empty()) {
        target.scheme = reference.scheme;
        copyAuthority(reference, target);
        target.path = removeDotSegments(reference.path);
        copyQuery(reference, target);
    } else {
        target.scheme = base.scheme;
        if (hasAuthorityPart(reference)) {
            copyAuthority(reference, target);
            target.path = removeDotSegments(reference.path);
            copyQuery(reference, target);
        } else {
            copyAuthority(base, target);
            if (reference.path.empty()) {
                // The base path is taken as it is, but still cleared of dot
                // segments, so that no result ever carries one.
                target.path = removeDotSegments(base.path);
                copyQuery(hasQueryPart(reference) ? reference : base, target);
            } else {
                target.path = removeDotSegments(reference.path.starts_with('/') ? reference.path
                                                                                : mergePaths(base, reference.path));
                copyQuery(reference, target);
            }
        }
    }
    target.hasFragment = reference.hasFragment;
    target.fragment = reference.fragment;
    return target;
}

}  // namespace registration
