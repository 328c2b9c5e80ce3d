// SPDX-License-Identifier: Apache-2.0
#include "core/failure_text.h"

#include <utility>

namespace registration {
namespace {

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
    if (text.starts_with("//")) {
        return 2;
    }
    const auto first = text.find_first_of(":/?#");
    if (first != std::string_view::npos && text[first] == ':' && text.substr(first + 1, 2) == "//") {
        return first + 3;
    }
    return first == 0 && text.front() != ':' ? std::string_view::npos : 0;
}

}  // namespace

std::string quotedValue(std::string_view text) {
    static constexpr std::string_view kHex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char c : text) {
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
    std::string masked(text.substr(0, colon + 1));
    masked.append("***");
    masked.append(text.substr(at));
    return masked;
}

Error parseFailure(std::string_view shownText, const Error& reason) {
    return Error{"parse " + joined(maskPassword(shownText), reason.message)};
}

Error postFailure(std::string_view writtenAddress, std::string_view reason) {
    return Error{"Post " + joined(writtenAddress, reason)};
}

Error badRequest(std::string_view statusText, std::string_view serverError) {
    std::string text = joined("bad request", statusText);
    if (!serverError.empty()) {
        text = joined(text, serverError);
    }
    return Error{std::move(text)};
}

std::string missingLocationReason(long status) { return std::to_string(status) + " response missing Location header"; }

std::string tooManyRedirectsReason(int requestLimit) {
    return "stopped after " + std::to_string(requestLimit) + " redirects";
}

std::string unparsableLocationReason(std::string_view location, const Error& reason) {
    return joined("failed to parse Location header " + quotedValue(maskPassword(location)), reason.message);
}

std::string unsupportedSchemeReason(std::string_view scheme) {
    return "unsupported protocol scheme " + quotedValue(scheme);
}

std::string missingHostReason() { return "no Host in request URL"; }

std::string headCutShortReason() { return "connection closed inside the head of the answer"; }

Error invalidProxySetting(std::string_view variable, std::string_view setting, std::string_view reason) {
    std::string text = "invalid proxy address in ";
    text.append(variable);
    text.push_back(' ');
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

}  // namespace registration

namespace registration {

// ------------------------------------------------------------ trust store

Error unreadableBundle(std::string_view variable, std::string_view path, std::string_view reason) {
    std::string named(variable);
    if (!named.empty()) {
        named.push_back('=');
    }
    named.append(path);
    return Error{"cannot read the certificate bundle " + joined(named, reason)};
}

std::string bundleNotFileOrPipeReason() { return "not a regular file or a pipe"; }

std::string bundleNotRegularFileReason() { return "not a regular file"; }

std::string bundlePipeTimeoutReason(long long milliseconds) {
    return "no end of data within " + std::to_string(milliseconds) + " ms";
}

std::string verificationSetUpFailure() { return "cannot set up certificate verification"; }

std::string bundleTooLargeReason(std::size_t largestBytes) {
    return "larger than " + std::to_string(largestBytes >> 20) + " MiB";
}

}  // namespace registration
