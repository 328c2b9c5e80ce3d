// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace registration {

/// The five texts of one registration, taken as byte strings exactly as
/// supplied: no trimming, no checks. The exchange only reads them.
struct RegistrationSettings {
    /// Base address: scheme, host, optional port, optional path prefix.
    std::string server;
    /// Sent as "client_name".
    std::string clientName;
    /// Sent as "redirect_uris"; empty selects the out-of-band address.
    std::string redirectUris;
    /// Blank-separated scopes, sent as one "scopes" value.
    std::string scopes;
    /// Sent as "website".
    std::string website;
};

}  // namespace registration
