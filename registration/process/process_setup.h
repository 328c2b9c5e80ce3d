// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>

#include "core/error.h"

namespace registration {

/// The bound of the start-up: from the first code of the process to the
/// first connection attempt.
inline constexpr std::chrono::milliseconds kStartUpLimit{10'000};

/// Gives the command's process the signal handling it runs under: SIGPIPE
/// and SIGTERM take their default action even if the command was started
/// with them ignored or blocked, a SIGPIPE pending at start is discarded,
/// interrupt and hang-up stay as they were given, and a write past the file
/// size limit fails like any other write. Fails, with nothing sent, when a
/// standard descriptor closed at start could not be held open, when the
/// run's watchdog could not be armed, or when a signal's handling cannot
/// be set.
///
/// Calling it also links this file's start-up code into the program: before
/// any library is initialised, the watchdog (process/watchdog.h) is armed
/// for kStartUpLimit, each closed standard descriptor is opened on
/// /dev/null, the time zone is loaded, GnuTLS is told not to set itself up,
/// and operator new's handler becomes reportOutOfMemory.
[[nodiscard]] Result<void> prepareProcess();

}  // namespace registration
