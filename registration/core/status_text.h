// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

namespace registration {

/// The standard reason phrase of an HTTP status code (RFC 9110 and the
/// IANA registry), or empty for a code without one.
std::string_view reasonPhrase(long status);

/// The status text of an answer given as an HTTP/2 status code: the code,
/// a blank and its standard phrase ("422 Unprocessable Entity"; "599 " for
/// a code without a phrase).
std::string statusTextForCode(long status);

/// The status text of an HTTP/1.x status line: the rest of the line after
/// the protocol version, leading blanks dropped, without the line end.
std::string statusTextFromLine(std::string_view statusLine);

}  // namespace registration
