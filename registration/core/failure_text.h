// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace registration {

// The exchange's failure texts: the form of every message it composes,
// from the pieces the rules find; a library's reason is passed in and kept
// as it stands. The shell's and the command's own texts stand beside the
// code that fails. Values taken
// from outside (an address, a Location, a proxy setting) are shown with any
// password hidden and, when quoted, with every byte that could break the
// line escaped, so that none of them can forge a line of its own. What we
// do not quote keeps its bytes: a refusal's "error" text from the server
// keeps its line feeds, as the failure line shows it unchanged.

/// `text` in double quotes, escaped so that the result is printable ASCII
/// that reads back as the same bytes, the way a C++ string literal would
/// write it: a backslash before '"' and '\', "\n", "\r" and "\t" for
/// those bytes, and "\xNN" for every other byte outside printable ASCII,
/// each byte of a UTF-8 sequence on its own. Unlike a C++ literal, "\x"
/// always takes exactly two lower-case hex digits.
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

/// Reasons for an HTTP/1.x head that breaks the project's own rules (see
/// HeadLineRules), each inside a postFailure.
std::string statusCodeNotThreeDigitsReason();
std::string lineFoldedOntoStatusLineReason();

/// Failures of a proxy setting, naming the variable it came from. The
/// setting is quoted with its password hidden; a reason must not quote a
/// piece of the setting that could hold the password.
Error invalidProxySetting(std::string_view variable, std::string_view setting, std::string_view reason);
Error unsupportedProxyScheme(std::string_view scheme, std::string_view variable);
Error proxyRefusedUnderCgi(std::string_view variable);

/// What is wrong with a proxy setting that parsed as an address. None of
/// them quotes a piece of the setting.
enum class ProxySettingFault {
    MissingHost,
    InvalidHost,
    PathQueryOrFragment,
    PortOutOfRange,
    /// Bytes in the user or password that no proxy request may carry,
    /// given raw or percent-encoded.
    MalformedUserInformation,
};
Error invalidProxySetting(std::string_view variable, std::string_view setting, ProxySettingFault fault);

// ---- The address parser's reasons, each inside parseFailure or a
// Location's or proxy setting's failure.

/// "%" not followed by two hex digits; `escape` is what follows, with it.
Error invalidUrlEscape(std::string_view escape);
Error controlCharacterInUrl();
Error missingScheme();
Error invalidUserInfoCharacter(std::string_view character);
Error invalidPort(std::string_view colonAndPort);
Error invalidIpv6Address(std::string_view literal);
Error missingClosingBracket();
Error invalidHostCharacter(std::string_view character);
Error colonInFirstRelativeSegment();

// ---- The answer reader's reasons: the whole text when a 200 answer
// cannot be read, with nothing before them.

/// The kinds of JSON value, as the reader's failures name them ("an
/// object", "an array", "a string", "a number", "a boolean", "null").
enum class JsonKind { Object, Array, String, Number, Boolean, Null };

/// The body ended: "EOF" before any value began, else "unexpected EOF".
Error endOfAnswer(bool insideValue);
Error answerTooLarge(std::size_t maxBytes);
Error answerNotAnObject(JsonKind kind);
/// A member of a text field holds a value of another kind.
Error memberNotText(std::string_view member, JsonKind kind);
/// The "id" member holds what the id rule refuses.
Error idNotTextOrInteger(std::string_view member, JsonKind kind);
Error idWithFractionOrExponent(std::string_view member);
Error idOutOfRange(std::string_view member);

/// Why the JSON parser stopped, where our own words say it better than the
/// parser's; anything else passes the parser's own reason.
enum class JsonFault { ExponentOutOfRange, BadUnicodeEscape, StrayNonAsciiByte, Syntax };
/// "invalid JSON at byte offset N: " and the reason.
Error invalidJson(std::size_t offset, JsonFault fault);
Error invalidJson(std::size_t offset, std::string_view parserReason);
Error jsonNestedTooDeep(std::size_t offset, std::size_t maxDepth);

// ---- The cancellation context and the limits of a transfer, each the
// reason inside a postFailure.

Error contextCanceled();
/// Spelled here only: the context's own reason and a transfer's end at the
/// deadline are the same text.
Error deadlineExceeded();
Error connectTimedOut(std::chrono::milliseconds limit);
Error handshakeTimedOut(std::chrono::milliseconds limit);
Error serverSilent(std::chrono::milliseconds limit);

// ---- A transfer's failure.

/// A library's reason for a failed transfer, without the line end that
/// some of its texts carry: the failure line adds its own.
Error transferFailure(std::string_view libraryReason);

}  // namespace registration
