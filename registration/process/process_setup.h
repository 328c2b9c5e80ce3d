// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/error.h"

namespace registration {

/// Gives the command's process the signal handling it runs under: SIGPIPE
/// and SIGTERM take their default action even if the command was started
/// with them ignored or blocked, and a SIGPIPE pending at start is
/// discarded; interrupt and hang-up are left as they were given; a write
/// past the file size limit fails like any other write instead of ending
/// the process. Fails when a standard descriptor was closed at start and
/// could not be held open, or when OpenSSL's configuration is refused
/// (checkOpensslConfig); nothing has been sent then.
///
/// Calling it also links this file's static set-up into the program. Before
/// any library or static object of the program is initialised, each of the
/// descriptors 0, 1 and 2 that is closed is opened on /dev/null, read-only,
/// so that no file or socket can take its number and a write meant for a
/// closed standard output or error still fails; then the time zone is
/// loaded, while memory can still be had (the C library loads it once, and
/// a load that finds none falls back to UTC for the rest of the run), so
/// that dating a failure line needs none. A zone file that is not a regular
/// file (a FIFO would block the load) is made to fail as one that cannot be
/// read: the C library then falls back as it does for those. GnuTLS's
/// constructor is told not to set GnuTLS up (reading the files its
/// variables name, writing a line of its own). Then, before any other
/// static object is built, operator new's handler becomes
/// reportOutOfMemory.
[[nodiscard]] Result<void> prepareProcess();

}  // namespace registration
