// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// The form encoder. The whole input is one value to encode; split at its
// first three newlines it is also the four texts of a registration body.
//
// Properties:
// - the encoding uses only letters, digits, "-", ".", "_", "~", "+" and
//   "%" with two upper-case hexadecimal digits, and decodes to the input;
// - the body is client_name, redirect_uris, scopes and website, in that
//   order, each decoding to its text (the out-of-band address for an
//   empty redirect).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "core/form_body.h"

namespace {

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

bool standsAsIs(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

/// Decodes a form value, or nothing when it holds a byte outside the
/// encoder's alphabet.
std::optional<std::string> decode(std::string_view encoded) {
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (standsAsIs(c)) {
            out += c;
        } else if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < encoded.size() && isUpperHex(encoded[i + 1]) && isUpperHex(encoded[i + 2])) {
            out += static_cast<char>(hexValue(encoded[i + 1]) * 16 + hexValue(encoded[i + 2]));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::vector<std::string_view> splitOn(std::string_view text, char separator, std::size_t maxParts) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < maxParts) {
        const auto at = text.find(separator);
        if (at == std::string_view::npos) {
            break;
        }
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    parts.push_back(text);
    return parts;
}

void checkValue(std::string_view input) {
    const std::string encoded = registration::formEncode(input);
    const auto decoded = decode(encoded);
    FUZZ_CHECK(decoded.has_value(), encoded);
    FUZZ_CHECK(*decoded == input, std::string(input) + " -> " + encoded);
}

void checkBody(std::string_view input) {
    std::array<std::string, 4> texts{};
    const auto parts = splitOn(input, '\n', texts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        texts[i] = std::string(parts[i]);
    }
    const registration::RegistrationSettings settings{"https://example.test", texts[0], texts[1], texts[2], texts[3]};
    const std::string body = registration::registrationFormBody(settings);

    const std::array<std::string_view, 4> names = {"client_name", "redirect_uris", "scopes", "website"};
    const std::array<std::string_view, 4> expected = {
        settings.clientName, settings.redirectUris.empty() ? registration::kOutOfBandRedirect : settings.redirectUris,
        settings.scopes, settings.website};
    const auto fields = splitOn(body, '&', 5);
    FUZZ_CHECK(fields.size() == names.size(), body);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto nameAndValue = splitOn(fields[i], '=', 3);
        FUZZ_CHECK(nameAndValue.size() == 2 && nameAndValue[0] == names[i], body);
        const auto value = decode(nameAndValue[1]);
        FUZZ_CHECK(value.has_value() && *value == expected[i], std::string(names[i]) + " in " + body);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkValue(input);
    checkBody(input);
    return 0;
}
