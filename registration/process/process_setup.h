// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <string_view>

#include "core/error.h"

namespace registration {

/// The bound of the start-up: from the first code of the process to the
/// first connection attempt.
inline constexpr std::chrono::milliseconds kStartUpLimit{10'000};

/// Sets up the command's process: SIGPIPE stays ignored for the whole
/// run, so that only a write of the command's own to a broken standard
/// output or error ends it, by SIGPIPE (writeAll); SIGTERM takes its
/// default action, unblocked; a write past the file size limit fails like
/// any other; interrupt and hang-up stay as given. Fails, with nothing
/// sent, when a standard descriptor closed at start could not be held
/// open, the run's watchdog could not be armed, or a signal's handling
/// cannot be set.
///
/// Calling it also links in this file's start-up, which runs before any
/// library is initialised: the watchdog armed for kStartUpLimit, closed
/// standard descriptors opened on /dev/null, the time zone loaded, GnuTLS's
/// own set-up skipped, and reportOutOfMemory as operator new's handler.
[[nodiscard]] Result<void> prepareProcess();

/// prepareProcess's failure for standard descriptor `fd` (0, 1 or 2), closed
/// at start and not taken up, for the system's `reason`.
Error standardDescriptorNotOccupied(int fd, std::string_view reason);

}  // namespace registration
