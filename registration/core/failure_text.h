// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace registration {

// Every failure text the exchange composes is made here, from the pieces
// its rules find. Values taken from outside (an address, a Location, a
// proxy setting) are shown with any password hidden and, when quoted, with
// every byte that could break the line escaped: a text is always one line.

/// `text` in double quotes, escaped the way a %q verb escapes: a backslash
/// before '"' and '\', "\n", "\r" and "\t" for those bytes, and "\xNN"
/// (lower-case hex) for every other byte outside printable ASCII.
std::string quotedValue(std::string_view text);

/// `text` as it stands, but for the password of its user information,
/// which is shown as "***" (an empty one too). The user information runs
/// from the start of the authority (after "scheme://", after a leading
/// "//", else from the start of a text that does not begin with "/", "?"
/// or "#") to the last "@"; the password is what follows its first ":",
/// provided the user name before that ":" holds no "/", "?" or "#". So a
/// password with an unencoded "/", "?", "#" or "@" is hidden whole. Works on
/// text that does not parse; hiding too much is harmless.
std::string maskPassword(std::string_view text);

/// An address that did not parse: "parse", a blank, `shownText` with its
/// password hidden, ": " and the parser's reason.
Error parseFailure(std::string_view shownText, const Error& reason);

/// The exchange failed: "Post", a blank, the address concerned (written with
/// its password hidden), ": " and the reason.
Error postFailure(std::string_view writtenAddress, std::string_view reason);

/// The final answer is a refusal: "bad request: " and the status text, then
/// ": " and the server's own "error" text unchanged, unless that is empty.
Error badRequest(std::string_view statusText, std::string_view serverError);

/// Reasons of the redirect policy, each inside a postFailure.
std::string missingLocationReason(long status);
std::string tooManyRedirectsReason(int requestLimit);
/// "failed to parse Location header", the quoted Location with its password
/// hidden, ": " and the parser's reason.
std::string unparsableLocationReason(std::string_view location, const Error& reason);

/// Reasons for a request address the exchange will not send to.
std::string unsupportedSchemeReason(std::string_view scheme);
std::string missingHostReason();
/// The transfer ended before the head of the answer was complete, with no
/// reason of its own.
std::string headCutShortReason();

/// Failures of a proxy setting, naming the variable it came from. The
/// setting is quoted with its password hidden; a reason must not quote a
/// piece of the setting that could hold the password.
Error invalidProxySetting(std::string_view variable, std::string_view setting, std::string_view reason);
Error unsupportedProxyScheme(std::string_view scheme, std::string_view variable);
Error proxyRefusedUnderCgi(std::string_view variable);

}  // namespace registration

namespace registration {

// ------------------------------------------------------------ trust store

/// A certificate bundle that cannot be read: "cannot read the certificate
/// bundle ", then `variable`, "=" and `path` (`path` alone for the system's
/// bundle, named by no variable), ": " and the reason.
Error unreadableBundle(std::string_view variable, std::string_view path, std::string_view reason);

/// Reasons of our own inside unreadableBundle; a system call's reason is
/// the system's text.
std::string bundleNotFileOrPipeReason();
std::string bundleNotRegularFileReason();
std::string bundlePipeTimeoutReason(long long milliseconds);
std::string bundleTooLargeReason(std::size_t largestBytes);

/// What failed when libcurl refuses an option of the verification's set-up;
/// libcurl's reason follows it.
std::string verificationSetUpFailure();

}  // namespace registration
