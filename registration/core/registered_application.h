// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace registration {

/// What the server's answer issued. An absent member leaves its field
/// empty, and a null text member leaves it as it was; a null "id" gives
/// "0" (the id rule).
struct RegisteredApplication {
    /// Member "id", always held as text.
    std::string id;
    /// Member "redirect_uri".
    std::string redirectUri;
    /// Member "client_id".
    std::string clientId;
    /// Member "client_secret".
    std::string clientSecret;

    friend bool operator==(const RegisteredApplication&, const RegisteredApplication&) = default;
};

}  // namespace registration
