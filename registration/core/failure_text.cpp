// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "core/failure_text.h"

#include <utility>

namespace registration {
namespace {

// Builds the wording of failures, returning either a finished Error or a plain reason string that
// a caller puts inside another failure. The functions share no state: each text depends on its
// arguments alone. Pieces are glued by joined, outside values pass through quotedValue when they
// are shown in quotes, and maskPassword runs before quoting wherever an address or proxy setting
// may hold a password. The overloads that take a fault enum turn it into words and hand these to
// the overload that takes text, so the frame of such a message is written once.
std::string milliseconds(std::chrono::milliseconds duration) { return std::to_string(duration.count()) + " ms"; }

// Returns a new string and copies both views, so callers may pass temporaries or the very string
// they then assign the result to. The 2 in the reserved size is the ": " between the parts.
std::string joined(std::string_view first, std::string_view second) {
    std::string text;
    text.reserve(first.size() + 2 + second.size());
    text.append(first);
    text.append(": ");
    text.append(second);
    return text;
}

/// Where the user information may begin, or npos when `text` has none:
/// after "scheme://", after a leading "//", else at the start of a text
/// that begins with no "/", "?" or "#" (a proxy setting without scheme).
std::size_t authorityStart(std::string_view text) {
    // Tested before the search below, which would find the "/" at index 0 and report that there is
    // no authority.
    if (text.starts_with("//")) {
        return 2;
    }
    const auto first = text.find_first_of(":/?#");
    if (first != std::string_view::npos && text[first] == ':' && text.substr(first + 1, 2) == "//") {
        return first + 3;
    }
    // A text starting with "/", "?" or "#" has no authority, while ":pw@h" starts at 0 with an
    // empty user name. For an empty text the search gives npos, so front() is not reached.
    return first == 0 && text.front() != ':' ? std::string_view::npos : 0;
}

}  // namespace

std::string quotedValue(std::string_view text) {
    static constexpr std::string_view kHex = "0123456789abcdef";
    std::string out;
    // Room for the text and its two quotes; escapes make the string grow beyond it.
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char c : text) {
        // Plain char may be signed, which would make bytes from 0x80 up negative and break the
        // range test and the shift below. As unsigned, 0xC3 gives digits 12 and 3, written "\xc3".
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (byte < 0x20 || byte >= 0x7F) {
                    out.append("\\x");
                    out.push_back(kHex[byte >> 4U]);
                    out.push_back(kHex[byte & 0x0FU]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string maskPassword(std::string_view text) {
    const auto start = authorityStart(text);
    const auto at = text.rfind('@');
    if (start == std::string_view::npos || at == std::string_view::npos || at < start) {
        return std::string(text);
    }
    const auto colon = text.find(':', start);
    if (colon == std::string_view::npos || colon > at ||
        text.substr(start, colon - start).find_first_of("/?#") != std::string_view::npos) {
        return std::string(text);
    }
    // Keeps the colon, and the tail below starts at the "@", so only the bytes between them are
    // replaced. The fixed "***" does not reveal the password's length.
    std::string masked(text.substr(0, colon + 1));
    masked.append("***");
    masked.append(text.substr(at));
    return masked;
}

Error parseFailure(std::string_view shownText, const Error& reason) {
    // Masking covers shownText only; the parser's message is added as it stands.
    return Error{"parse " + joined(maskPassword(shownText), reason.message)};
}

Error postFailure(std::string_view writtenAddress, std::string_view reason) {
    return Error{"Post " + joined(writtenAddress, reason)};
}

Error badRequest(std::string_view statusText, std::string_view serverError) {
    std::string text = joined("bad request", statusText);
    if (!serverError.empty()) {
        // The new string is complete before it replaces text, so reading text as an argument here
        // is sound.
        text = joined(text, serverError);
    }
    return Error{std::move(text)};
}

std::string missingLocationReason(long status) { return std::to_string(status) + " response missing Location header"; }

std::string tooManyRedirectsReason(int requestLimit) {
    return "stopped after " + std::to_string(requestLimit) + " redirects";
}

std::string unparsableLocationReason(std::string_view location, const Error& reason) {
    // Masking must come before quoting. With the quote in front, a Location such as "//u:p@h"
    // would no longer begin with "//", and maskPassword would return it with the password still in
    // it.
    return joined("failed to parse Location header " + quotedValue(maskPassword(location)), reason.message);
}

std::string unsupportedSchemeReason(std::string_view scheme) {
    return "unsupported protocol scheme " + quotedValue(scheme);
}

std::string missingHostReason() { return "no Host in request URL"; }

std::string headCutShortReason() { return "connection closed inside the head of the answer"; }

std::string statusCodeNotThreeDigitsReason() { return "malformed HTTP status line: the code is not three digits"; }
std::string lineFoldedOntoStatusLineReason() {
    return "malformed HTTP head: the line after the status line begins with a blank";
}

Error invalidProxySetting(std::string_view variable, std::string_view setting, std::string_view reason) {
    std::string text = "invalid proxy address in ";
    text.append(variable);
    text.push_back(' ');
    // Only the setting is masked. The reason goes in unchanged, which is why proxyAddress takes it
    // from parsing the masked setting when there is a password.
    text.append(quotedValue(maskPassword(setting)));
    return Error{joined(text, reason)};
}

Error unsupportedProxyScheme(std::string_view scheme, std::string_view variable) {
    std::string text = "unsupported proxy scheme " + quotedValue(scheme) + " in ";
    text.append(variable);
    return Error{std::move(text)};
}

Error proxyRefusedUnderCgi(std::string_view variable) {
    std::string text = "refusing to use ";
    text.append(variable);
    text.append(" value as a proxy because REQUEST_METHOD is set");
    return Error{std::move(text)};
}

Error invalidProxySetting(std::string_view variable, std::string_view setting, ProxySettingFault fault) {
    // Without a default case, compilers can warn when a new fault has no text here; its reason
    // would stay empty.
    std::string_view reason;
    switch (fault) {
        case ProxySettingFault::MissingHost: reason = "missing host"; break;
        case ProxySettingFault::InvalidHost: reason = "invalid host"; break;
        case ProxySettingFault::PathQueryOrFragment: reason = "a proxy address has no path, query or fragment"; break;
        case ProxySettingFault::PortOutOfRange: reason = "port out of range"; break;
        case ProxySettingFault::MalformedUserInformation: reason = "malformed user information"; break;
    }
    return invalidProxySetting(variable, setting, reason);
}

// ---- The address parser's reasons.

Error invalidUrlEscape(std::string_view escape) { return Error{"invalid URL escape " + quotedValue(escape)}; }

Error controlCharacterInUrl() { return Error{"invalid control character in URL"}; }

Error missingScheme() { return Error{"missing scheme"}; }

Error invalidUserInfoCharacter(std::string_view character) {
    return Error{"invalid character " + quotedValue(character) + " in user information"};
}

Error invalidPort(std::string_view colonAndPort) {
    // The view includes the colon, so ":8x" reads: invalid port ":8x" after host.
    return Error{"invalid port " + quotedValue(colonAndPort) + " after host"};
}

Error invalidIpv6Address(std::string_view literal) {
    return Error{"invalid IPv6 address " + quotedValue(literal) + " in host"};
}

Error missingClosingBracket() { return Error{"missing \"]\" in host"}; }

Error invalidHostCharacter(std::string_view character) {
    return Error{"invalid character " + quotedValue(character) + " in host name"};
}

Error colonInFirstRelativeSegment() { return Error{"colon in the first segment of a relative path"}; }

// ---- The answer reader's reasons.

namespace {

std::string_view jsonKindName(JsonKind kind) {
    switch (kind) {
        case JsonKind::Object: return "an object";
        case JsonKind::Array: return "an array";
        case JsonKind::String: return "a string";
        case JsonKind::Number: return "a number";
        case JsonKind::Boolean: return "a boolean";
        case JsonKind::Null: return "null";
    }
    // Reached only for a value outside the enumerators; without it the function would end with no
    // return value, which is undefined behaviour.
    return "a value";
}

}  // namespace

Error endOfAnswer(bool insideValue) { return Error{insideValue ? "unexpected EOF" : "EOF"}; }

Error answerTooLarge(std::size_t maxBytes) {
    return Error{"answer exceeds " + std::to_string(maxBytes) + " bytes before its first JSON value ends"};
}

Error answerNotAnObject(JsonKind kind) {
    std::string text = "answer is ";
    text.append(jsonKindName(kind));
    text.append(", not an object");
    return Error{std::move(text)};
}

Error memberNotText(std::string_view member, JsonKind kind) {
    std::string text = quotedValue(member) + " holds ";
    text.append(jsonKindName(kind));
    text.append(" where text was expected");
    return Error{std::move(text)};
}

Error idNotTextOrInteger(std::string_view member, JsonKind kind) {
    std::string text = quotedValue(member) + " holds ";
    text.append(jsonKindName(kind));
    text.append(" where text or an integer was expected");
    return Error{std::move(text)};
}

Error idWithFractionOrExponent(std::string_view member) {
    return Error{quotedValue(member) + " holds a number with a fraction or exponent"};
}

Error idOutOfRange(std::string_view member) {
    return Error{quotedValue(member) + " holds an integer outside the signed 64-bit range"};
}

Error invalidJson(std::size_t offset, JsonFault fault) {
    switch (fault) {
        case JsonFault::ExponentOutOfRange: return invalidJson(offset, "number exponent out of range");
        case JsonFault::BadUnicodeEscape: return invalidJson(offset, "bad \\u escape in a string");
        case JsonFault::StrayNonAsciiByte: return invalidJson(offset, "invalid UTF-8 or a stray non-ASCII byte");
        // Leaves the switch for the general text below, which also serves a value outside the
        // enumerators.
        case JsonFault::Syntax: break;
    }
    return invalidJson(offset, "syntax error");
}

Error jsonNestedTooDeep(std::size_t offset, std::size_t maxDepth) {
    return invalidJson(offset, "nested deeper than " + std::to_string(maxDepth) + " levels");
}

Error invalidJson(std::size_t offset, std::string_view parserReason) {
    return Error{joined("invalid JSON at byte offset " + std::to_string(offset), parserReason)};
}

// ---- The context and the limits of a transfer.

Error contextCanceled() { return Error{"context canceled"}; }

Error deadlineExceeded() { return Error{"context deadline exceeded"}; }

Error connectTimedOut(std::chrono::milliseconds limit) {
    return Error{"connection timed out after " + milliseconds(limit)};
}

Error handshakeTimedOut(std::chrono::milliseconds limit) {
    return Error{"TLS handshake timeout after " + milliseconds(limit)};
}

Error serverSilent(std::chrono::milliseconds limit) {
    return Error{"no data from the server for " + milliseconds(limit)};
}

Error transferFailure(std::string_view libraryReason) {
    // Strips a whole run such as "\r\n" but leaves line ends inside the text. The emptiness test
    // comes first because back() on an empty view is undefined.
    while (!libraryReason.empty() && (libraryReason.back() == '\n' || libraryReason.back() == '\r')) {
        libraryReason.remove_suffix(1);
    }
    return Error{std::string(libraryReason)};
}

}  // namespace registration
