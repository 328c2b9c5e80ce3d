// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "core/error.h"
#include "core/proxy_selection.h"

namespace registration {

/// The file OpenSSL reads its configuration from when OPENSSL_CONF is
/// unset: openssl.cnf in its configuration directory.
std::string systemOpensslConfig();

/// Refuses the OpenSSL configuration before OpenSSL reads any of it when
/// OpenSSL would open something other than a regular file: a FIFO would
/// block OpenSSL's start, a device never end. The configuration is the file
/// OPENSSL_CONF names in `environment`, else `systemFile`; empty, or naming
/// nothing that exists, is left to OpenSSL, which reads no file then. The
/// same holds for every file it includes, and the files those include:
/// `.include` of a file, or of a directory whose `*.cnf` and `*.conf`
/// files OpenSSL reads.
///
/// The includes are found by a scan of the project's own, as OpenSSL's
/// parser would find them (comments, quotes, escapes, continued lines,
/// `.pragma includedir` and `abspath`, OPENSSL_CONF_INCLUDE), since that
/// parser opens an included file as soon as it meets it. To stay bounded
/// the scan reads at most 64 included files of at most 1 MiB each, and it
/// does not follow a name made with a variable (`$name`, `${name}`): each of
/// these is refused too.
[[nodiscard]] Result<void> checkOpensslConfig(const EnvironmentLookup& environment, const std::string& systemFile);

}  // namespace registration
