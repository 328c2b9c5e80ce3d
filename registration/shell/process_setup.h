// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace registration {

/// Gives the command's process the signal handling it runs under: SIGPIPE
/// and SIGTERM take their default action even if the command was started
/// with them ignored or blocked; interrupt and hang-up are left as they
/// were given; a write past the file size limit fails like any other write
/// instead of ending the process.
///
/// Calling it also links this file's static set-up into the program, which
/// runs before any other static object of the program is built: operator
/// new's handler becomes reportOutOfMemory, and the time zone is loaded
/// while memory can be had, so that dating a failure line needs none.
void prepareProcess();

}  // namespace registration
