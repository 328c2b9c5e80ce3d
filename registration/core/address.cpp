#include "core/address.h"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace registration {
namespace {

/// A check's outcome: nothing when it passed, else the reason.
using Failure = std::optional<Error>;

constexpr std::string_view registrationPath = "/api/v1/apps";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool isRegNameChar(char c) { return isUnreserved(c) || isSubDelim(c); }
bool isPathChar(char c) { return isUnreserved(c) || std::string_view("$&+,/:;=@").find(c) != std::string_view::npos; }

int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

Error failure(std::string reason) { return Error{std::move(reason)}; }

/// The reason for a "%" at `at` that does not start two hexadecimal digits,
/// or nothing when it does.
Failure checkEscapeAt(std::string_view text, std::size_t at) {
    if (at + 2 < text.size() && isHex(text[at + 1]) && isHex(text[at + 2])) return std::nullopt;
    return failure("invalid URL escape " + quoted(text.substr(at, 3)));
}

Failure checkEscapes(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (auto bad = checkEscapeAt(text, i)) return bad;
        i += 2;
    }
    return std::nullopt;
}

Failure checkControls(std::string_view text) {
    for (char c : text) {
        if (isControl(c)) return failure("invalid control character in URL");
    }
    return std::nullopt;
}

Result<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (auto bad = checkEscapeAt(text, i)) return std::move(*bad);
        out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        i += 2;
    }
    return out;
}

/// Decodes `text` into `target`, or gives the reason it cannot be.
Failure decodeInto(std::string_view text, std::string& target) {
    auto decoded = percentDecode(text);
    if (!decoded) return std::move(decoded).error();
    target = std::move(*decoded);
    return std::nullopt;
}

template <class Keep>
std::string percentEncode(std::string_view text, Keep keep) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (keep(c)) {
            out += c;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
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
        if (isAlpha(c)) continue;
        if (isDigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c != ':') break;
        if (i == 0) return failure("missing scheme");
        std::string scheme(text.substr(0, i));
        for (char& s : scheme) {
            if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
        }
        return SchemeSplit{std::move(scheme), text.substr(i + 1)};
    }
    return SchemeSplit{"", text};
}

Failure parseUserInfo(std::string_view text, Address& address) {
    for (char c : text) {
        if (isRegNameChar(c) || c == ':' || c == '%' || c == '@') continue;
        return failure("invalid character " + quoted(std::string_view(&c, 1)) + " in user information");
    }
    address.hasUser = true;
    const auto colon = text.find(':');
    if (auto bad = decodeInto(text.substr(0, colon), address.user)) return bad;
    if (colon == std::string_view::npos) return std::nullopt;
    address.hasPassword = true;
    return decodeInto(text.substr(colon + 1), address.password);
}

/// Takes the port from what follows the host: nothing, or ":" and digits
/// (possibly none).
Failure parsePort(std::string_view colonPort, Address& address) {
    if (colonPort.empty()) return std::nullopt;
    bool valid = colonPort.front() == ':';
    for (char c : colonPort.substr(1)) valid = valid && isDigit(c);
    if (!valid) return failure("invalid port " + quoted(colonPort) + " after host");
    address.port = std::string(colonPort.substr(1));
    return std::nullopt;
}

/// An IPv6 literal, brackets included, optionally with a zone written as
/// "%25" and its name. Kept with its brackets and the zone decoded.
Failure parseIpLiteral(std::string_view literal, Address& address) {
    const std::string_view inner = literal.substr(1, literal.size() - 2);
    const auto percent = inner.find('%');
    const std::string_view ip = inner.substr(0, percent);
    bool valid = ip.find(':') != std::string_view::npos;
    for (char c : ip) valid = valid && (isHex(c) || c == ':' || c == '.');
    std::string zone;
    if (percent != std::string_view::npos) {
        const std::string_view escapedZone = inner.substr(percent);
        valid = valid && escapedZone.starts_with("%25") && escapedZone.size() > 3;
        if (valid) {
            if (auto bad = decodeInto(escapedZone.substr(3), zone)) return bad;
        }
    }
    if (!valid) return failure("invalid IPv6 address " + quoted(literal) + " in host");
    // Appended piece by piece: g++ 12 at -O3 misreads "[" + ... as an
    // overlapping copy (-Wrestrict).
    address.host = '[';
    address.host += ip;
    if (!zone.empty()) {
        address.host += '%';
        address.host += zone;
    }
    address.host += ']';
    return std::nullopt;
}

Failure parseHostAndPort(std::string_view text, Address& address) {
    if (text.starts_with('[')) {
        const auto close = text.rfind(']');
        if (close == std::string_view::npos) return failure("missing \"]\" in host");
        if (auto bad = parsePort(text.substr(close + 1), address)) return bad;
        return parseIpLiteral(text.substr(0, close + 1), address);
    }
    const auto colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        if (auto bad = parsePort(text.substr(colon), address)) return bad;
        text = text.substr(0, colon);
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (auto bad = checkEscapeAt(text, i)) return bad;
        } else if (static_cast<unsigned char>(c) < 0x80 && !isRegNameChar(c)) {
            return failure("invalid character " + quoted(text.substr(i, 1)) + " in host name");
        }
    }
    return decodeInto(text, address.host);
}

/// The authority: user information up to the last "@", then host and port.
Failure parseAuthority(std::string_view text, Address& address) {
    address.hasAuthority = true;
    const auto at = text.rfind('@');
    if (at == std::string_view::npos) return parseHostAndPort(text, address);
    if (auto bad = parseUserInfo(text.substr(0, at), address)) return bad;
    return parseHostAndPort(text.substr(at + 1), address);
}

/// Everything but the fragment.
Failure parseMain(std::string_view text, Address& address) {
    if (auto bad = checkControls(text)) return bad;
    auto split = splitScheme(text);
    if (!split) return std::move(split).error();
    address.scheme = std::move(split->scheme);
    std::string_view rest = split->rest;

    std::string_view query;
    if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
        address.hasQuery = true;
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    // Without a scheme, "a:b" would read back as one; so it is refused.
    if (address.scheme.empty() && !rest.starts_with('/') &&
        rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
        return failure("colon in the first segment of a relative path");
    }
    if (rest.starts_with("//")) {
        const auto end = rest.find('/', 2);
        if (auto bad = parseAuthority(rest.substr(2, end == std::string_view::npos ? end : end - 2), address)) {
            return bad;
        }
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (auto bad = decodeInto(rest, address.path)) return bad;
    if (auto bad = checkEscapes(query)) return bad;
    address.query = std::string(query);
    return std::nullopt;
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
    const std::string_view inner = host.substr(1, host.size() - 2);
    const auto percent = inner.find('%');
    const std::string_view ip = inner.substr(0, percent);
    bool valid = ip.find(':') != std::string_view::npos;
    for (char c : ip) valid = valid && (isHex(c) || c == ':' || c == '.');
    return valid && (percent == std::string_view::npos || percent + 1 < inner.size());
}

std::string writeHost(const std::string& host) {
    if (isIpLiteral(host)) {
        const auto percent = host.find('%');
        if (percent == std::string::npos) return host;
        const std::string_view zone = std::string_view(host).substr(percent + 1, host.size() - percent - 2);
        return host.substr(0, percent) + "%25" + percentEncode(zone, isUnreserved) + "]";
    }
    return percentEncode(host, isRegNameChar);
}

std::string writeUserInfo(const Address& address, bool redactPassword) {
    std::string out = percentEncode(address.user, isRegNameChar);
    if (address.hasPassword) {
        out += ':';
        out += redactPassword ? std::string("***") : percentEncode(address.password, isRegNameChar);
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
    if (auto bad = parseMain(text.substr(0, hash), address)) return std::move(*bad);
    if (hash == std::string_view::npos) return address;
    const std::string_view fragment = text.substr(hash + 1);
    if (auto bad = checkControls(fragment)) return std::move(*bad);
    if (auto bad = decodeInto(fragment, address.fragment)) return std::move(*bad);
    address.hasFragment = true;
    return address;
}

std::string parseFailureAddress(std::string_view text) {
    const auto hash = text.find('#');
    const bool onlyFragmentAtFault = hash != std::string_view::npos && parseAddress(text.substr(0, hash)).has_value();
    return hidePassword(onlyFragmentAtFault ? text : text.substr(0, hash));
}

std::string describeParseFailure(std::string_view text, const Error& reason) {
    return "parse " + parseFailureAddress(text) + ": " + reason.message;
}

std::string writeAddress(const Address& address, bool redactPassword, bool withUserInfo) {
    std::string out;
    if (!address.scheme.empty()) out += address.scheme + ":";
    const bool authority = hasAuthorityPart(address);
    if (authority) {
        out += "//";
        if (withUserInfo && address.hasUser) out += writeUserInfo(address, redactPassword);
        out += writeHost(address.host);
        if (!address.port.empty()) out += ":" + address.port;
    }
    const std::string path = percentEncode(address.path, isPathChar);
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
    const std::string joined = base.path + "/" + std::string(registrationPath);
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

std::string hidePassword(std::string_view text) {
    std::size_t start = 0;
    if (text.starts_with("//")) {
        start = 2;
    } else {
        const auto colon = text.find_first_of(":/?#");
        if (colon == std::string_view::npos || text[colon] != ':' || text.substr(colon + 1, 2) != "//") {
            return std::string(text);
        }
        start = colon + 3;
    }
    const auto end = text.find_first_of("/?#", start);
    const std::string_view authority = text.substr(start, end == std::string_view::npos ? end : end - start);
    const auto at = authority.rfind('@');
    const auto colon = authority.find(':');
    if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) return std::string(text);
    return std::string(text.substr(0, start + colon + 1)) + "***" + std::string(text.substr(start + at));
}

}  // namespace registration
