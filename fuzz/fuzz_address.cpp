// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// Address parsing, writing and resolution. The input's first line is the
// address under test; a second line, if any, is a base to resolve it
// against besides a fixed one.
//
// Properties:
// - a parsed address, written out and parsed again, gives the same parts,
//   but for the fragment (never written) and the "/." or "./" that the
//   writer puts before a path that would otherwise read back differently;
// - a resolved path holds no "." or ".." segment;
// - the registration path is the base path, normalised, then /api/v1/apps;
// - a password in the user information shows neither in a parse failure
//   nor in a written address.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/address.h"
#include "core/failure_text.h"

namespace {

using registration::Address;

constexpr std::string_view kPassword = "SeCrEt";

/// The address in one line, for failure reports.
std::string show(const Address& a) {
    return "scheme=" + a.scheme + " user=" + (a.hasUser ? a.user : "-") +
           " password=" + (a.hasPassword ? a.password : "-") + (a.hasAuthority ? " //" : " no-//") + " host=" + a.host +
           " port=" + a.port + " path=" + a.path + " query=" + (a.hasQuery ? a.query : "-");
}

bool hasDotSegment(std::string_view path) {
    while (true) {
        const auto slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        if (segment == "." || segment == "..") {
            return true;
        }
        if (slash == std::string_view::npos) {
            return false;
        }
        path.remove_prefix(slash + 1);
    }
}

/// `again` is `first` read back from its written form.
bool sameParts(Address first, const Address& again) {
    first.hasFragment = false;
    first.fragment.clear();
    const bool authority = first.hasAuthority || first.hasUser || !first.host.empty() || !first.port.empty();
    if (!authority && first.path.starts_with("//") && again.path == "/." + first.path) {
        first.path = again.path;
    } else if (!authority && again.path == "./" + first.path) {
        first.path = again.path;
    }
    return first == again;
}

void checkRoundTrip(std::string_view text, const Address& parsed) {
    const std::string written = registration::writeAddress(parsed, registration::UserInfo::Written);
    const auto again = registration::parseAddress(written);
    FUZZ_CHECK(again.has_value(), std::string(text) + " -> " + written + ": " + again.error().message);
    FUZZ_CHECK(sameParts(parsed, *again),
               std::string(text) + " -> " + written + "\n  first " + show(parsed) + "\n  again " + show(*again));
}

void checkResolution(const Address& base, const Address& reference, std::string_view text) {
    const Address resolved = registration::resolveReference(base, reference);
    FUZZ_CHECK(!hasDotSegment(resolved.path), std::string(text) + " -> " + show(resolved));
}

void checkRegistrationAddress(const Address& base, std::string_view text) {
    const Address target = registration::registrationAddress(base);
    const std::string_view path = target.path;
    FUZZ_CHECK(path.starts_with('/') && path.ends_with("/api/v1/apps") && !hasDotSegment(path.substr(1)) &&
                   path.find("//") == std::string_view::npos,
               std::string(text) + " -> " + target.path);
    Address rest = target;
    rest.path = base.path;
    FUZZ_CHECK(rest == base, std::string(text) + " -> " + show(target));
}

/// The password is hidden wherever an address is shown. Only meaningful
/// when nothing else in the text could spell it, hence the "%" test.
void checkPasswordHidden(std::string_view prefix, std::string_view rest) {
    if (rest.find(kPassword) != std::string_view::npos) {
        return;
    }
    const std::string text = std::string(prefix) + std::string(kPassword) + "@" + std::string(rest);
    const auto parsed = registration::parseAddress(text);
    if (!parsed) {
        const std::string shown =
            registration::parseFailure(registration::shownOnParseFailure(text), parsed.error()).message;
        FUZZ_CHECK(shown.find(kPassword) == std::string::npos, text + " -> " + shown);
        return;
    }
    if (rest.find('%') != std::string_view::npos) {
        return;
    }
    for (const auto shown : {registration::UserInfo::Masked, registration::UserInfo::Omitted}) {
        const std::string written = registration::writeAddress(*parsed, shown);
        FUZZ_CHECK(written.find(kPassword) == std::string::npos, text + " -> " + written);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string_view text = input.substr(0, newline);

    static const Address fixedBase = *registration::parseAddress("http://a/b/c/d;p?q");
    const auto parsed = registration::parseAddress(text);
    if (parsed) {
        checkRoundTrip(text, *parsed);
        checkResolution(fixedBase, *parsed, text);
        checkRegistrationAddress(*parsed, text);
        if (newline != std::string_view::npos) {
            const std::string_view baseText = input.substr(newline + 1);
            const auto base = registration::parseAddress(baseText);
            // Resolution is defined against absolute addresses only.
            if (base && !base->scheme.empty()) {
                checkResolution(*base, *parsed, std::string(text) + " against " + std::string(baseText));
            }
        }
    }
    checkPasswordHidden("https://u:", text);
    checkPasswordHidden("//u:", text);
    return 0;
}
