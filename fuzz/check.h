// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/registered_application.h"

namespace fuzzing {

/// Bytes as a readable line: printable ASCII stays, the rest is \xNN.
inline std::string visible(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        }
    }
    return out;
}

/// Reports a property that does not hold and aborts, which libFuzzer
/// takes as a crash (the input is saved) and the replay as a failure.
[[noreturn]] inline void fail(const char* file, int line, const char* property, std::string_view detail) {
    std::fprintf(stderr, "%s:%d: property does not hold: %s\n  %s\n", file, line, property, visible(detail).c_str());
    std::abort();
}

/// A reader's or an exchange's outcome as one comparable text: the record
/// field by field, or the failure text.
inline std::string outcome(const registration::Result<registration::RegisteredApplication>& result) {
    if (!result) {
        return "failure: " + result.error().message;
    }
    return "record: id=" + result->id + " redirect_uri=" + result->redirectUri + " client_id=" + result->clientId +
           " client_secret=" + result->clientSecret;
}

}  // namespace fuzzing

/// Checks one property of a target; `detail` says what was seen.
#define FUZZ_CHECK(property, detail)                                  \
    do {                                                              \
        if (!(property)) {                                            \
            ::fuzzing::fail(__FILE__, __LINE__, #property, (detail)); \
        }                                                             \
    } while (false)
