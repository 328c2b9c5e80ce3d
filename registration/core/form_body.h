// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "core/registration_settings.h"

namespace registration {

/// The redirect address sent when the settings leave `redirectUris` empty.
inline constexpr std::string_view kOutOfBandRedirect = "urn:ietf:wg:oauth:2.0:oob";

/// Encodes one name or value the "application/x-www-form-urlencoded" way:
/// letters, digits and -._~ stay, a blank becomes "+", every other byte
/// becomes %XX with upper-case hex digits.
std::string formEncode(std::string_view text);

/// The request body: client_name, redirect_uris, scopes and website, in
/// that order, each written even when empty.
std::string registrationFormBody(const RegistrationSettings& settings);

}  // namespace registration
