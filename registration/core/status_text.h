// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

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

/// The project's own rules for the lines of an HTTP/1.x head, enforced
/// whatever libcurl's version lets through, so that an answer has the same
/// outcome everywhere. Fed each header line as it arrives (line end
/// included), status lines of interim answers too:
///  - a status line ("HTTP/..."), its code, after the version and any
///    blanks, must be exactly three digits, followed by a blank or the end
///    of the line;
///  - the line right after a status line must not begin with a blank or a
///    tab (RFC 9112, section 2.2, lets a recipient refuse such a line).
class HeadLineRules {
public:
    /// Fails with the reason when `line` breaks a rule.
    Result<void> check(std::string_view line);

private:
    bool afterStatusLine_ = false;
};

}  // namespace registration
