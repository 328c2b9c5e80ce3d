// SPDX-License-Identifier: Apache-2.0
#pragma once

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

// The command's own failures, outside the exchange.

/// The message of the failure line for a failed allocation. A constant, so
/// that the line can be made when no memory is left.
inline constexpr std::string_view kOutOfMemory = "out of memory";

/// The credentials lines were not written whole: `reason` is the system's
/// (strerror), and the registration stays on the server.
Error credentialsNotWritten(std::string_view reason);

/// OPENSSL_CONF names `setting`, which is refused for `reason`; the
/// setting is quoted.
Error refusedOpensslConfig(std::string_view setting, std::string_view reason);

/// Standard descriptor `fd` (0, 1 or 2) was closed at start and could not
/// be taken up, for the system's `reason`.
Error standardDescriptorNotOccupied(int fd, std::string_view reason);

}  // namespace registration
