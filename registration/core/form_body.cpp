#include "core/form_body.h"

#include <array>
#include <cstddef>
#include <utility>

namespace registration {
namespace {

bool staysAsIs(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Sizing first lets the body be built with a single allocation.
std::size_t encodedSize(std::string_view text) {
    std::size_t size = 0;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        size += (staysAsIs(byte) || byte == ' ') ? 1U : 3U;
    }
    return size;
}

void appendEncoded(std::string& out, std::string_view text) {
    static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                  '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (staysAsIs(byte)) {
            out.push_back(c);
        } else if (byte == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4U]);
            out.push_back(kHex[byte & 0x0FU]);
        }
    }
}

}  // namespace

std::string formEncode(std::string_view text) {
    std::string out;
    out.reserve(encodedSize(text));
    appendEncoded(out, text);
    return out;
}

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

    std::size_t size = 0;
    for (const auto& [name, value] : fields) {
        size += name.size() + 1 + encodedSize(value) + 1;
    }
    std::string body;
    body.reserve(size - 1);
    for (const auto& [name, value] : fields) {
        if (!body.empty()) {
            body.push_back('&');
        }
        body.append(name);
        body.push_back('=');
        appendEncoded(body, value);
    }
    return body;
}

}  // namespace registration
