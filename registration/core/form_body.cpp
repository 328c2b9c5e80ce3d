// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "core/form_body.h"

#include <array>
#include <cstddef>
#include <utility>

#include "core/text.h"

namespace registration {

std::string formEncode(std::string_view text) { return percentEncoded(text, kUnreserved, Blank::Plus); }

std::string registrationFormBody(const RegistrationSettings& settings) {
    const std::string_view redirect =
        settings.redirectUris.empty() ? kOutOfBandRedirect : std::string_view(settings.redirectUris);
    // Names are plain ASCII that needs no encoding; they stay in byte order.
    const std::array<std::pair<std::string_view, std::string_view>, 4> fields = {{
        {"client_name", settings.clientName},
        {"redirect_uris", redirect},
        {"scopes", settings.scopes},
        {"website", settings.website},
    }};

    // Sizing first lets the body be built with a single allocation.
    std::size_t size = 0;
    for (const auto& [name, value] : fields) {
        size += name.size() + 1 + percentEncodedSize(value, kUnreserved, Blank::Plus) + 1;
    }
    std::string body;
    body.reserve(size - 1);
    for (const auto& [name, value] : fields) {
        if (!body.empty()) {
            body.push_back('&');
        }
        body.append(name);
        body.push_back('=');
        appendPercentEncoded(body, value, kUnreserved, Blank::Plus);
    }
    return body;
}

}  // namespace registration
