// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <string_view>

#include "core/error.h"
#include "core/registered_application.h"

namespace registration {

/// How long the command's own lines may take to be written: standard
/// output or error may be a terminal held or a pipe that is not read.
inline constexpr std::chrono::milliseconds kWriteLimit{10'000};

/// The credentials lines were not written whole: `reason` is the system's
/// (strerror), and the registration stays on the server.
Error credentialsNotWritten(std::string_view reason);

/// The reason of credentialsNotWritten when standard output took them not
/// within kWriteLimit.
inline constexpr std::string_view kCredentialsNotTaken = "standard output did not take them within 10000 ms";
static_assert(kWriteLimit == std::chrono::milliseconds(10'000), "kCredentialsNotTaken names the limit");

/// The message of the failure line for a failed allocation. A constant, so
/// that the line can be made when no memory is left.
inline constexpr std::string_view kOutOfMemory = "out of memory";

/// Writes `text` to `fd` in one write request, continuing a partial write
/// with the rest and waiting where a non-blocking descriptor is full.
/// Returns 0 once all of it is written, else the errno of the write that
/// failed (EIO for one that took nothing); a broken pipe instead ends the
/// process by SIGPIPE, whatever that signal's disposition. Allocates
/// nothing.
[[nodiscard]] int writeAll(int fd, std::string_view text);

/// The date and time that begin a failure line, "YYYY/MM/DD HH:MM:SS ", the
/// year at least four digits. Made in a fixed buffer, so that a failure
/// line can be composed when no memory is left.
class Timestamp {
public:
    /// Reads the clock once, in local time (TZ, else the system's zone).
    static Timestamp now();
    /// The stamp of an already broken-down time.
    static Timestamp of(const std::tm& local);

    [[nodiscard]] std::string_view text() const { return {text_.data(), size_}; }

private:
    void append(std::string_view piece);
    /// As printf's "%0*d": at least `width` characters, a minus sign
    /// counted among them, the rest leading zeros.
    void appendNumber(long value, std::size_t width);

    std::array<char, 96> text_{};
    std::size_t size_ = 0;
};

/// The failure line, `stamp` then `message` unchanged, and a line feed
/// only when the message does not end with one, written in one request.
/// A failed write is not reported: there is nowhere left to report it.
/// Should composing it find no memory, the new handler that
/// process_setup.h installs reports that instead.
void writeFailureLine(int fd, const Timestamp& stamp, std::string_view message);

/// The "client-id" and "client-secret" lines, values byte for byte. Both
/// are composed before the first is written; each goes in one request,
/// the second also when the first failed. Returns 0 when both were
/// written whole, else the errno of the first write that failed.
[[nodiscard]] int writeCredentialLines(int fd, const RegisteredApplication& application);

/// The failure line kOutOfMemory on standard error, dated now, then the
/// end of the process with status 1. Allocates nothing: its buffer lives
/// from the start, and the time zone is expected to be loaded already.
[[noreturn]] void reportOutOfMemory();

/// Runs the command's work and gives its exit status. The new handler ends
/// the run before operator new would throw, but a std::bad_alloc also
/// comes without it: std::bad_array_new_length for an array size past the
/// limit, or one a library throws itself when a pool of its own runs dry.
/// Such a one still ends the run as reportOutOfMemory does.
int runReportingOutOfMemory(int (*work)());

}  // namespace registration
