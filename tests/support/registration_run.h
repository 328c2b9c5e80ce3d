// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the tests that run the exchange over libcurl against the stand-in
// share: the settings, a canned answer, and one registration with its
// limits, proxies and trust store chosen by the test.

#include <map>
#include <string>
#include <utility>

#include "core/exchange.h"
#include "fixed_environment.h"
#include "shell/curl_transport.h"
#include "standin.h"

namespace testing_support {

/// An answer body the stand-in gives, and the record it must read into.
inline constexpr const char* kCredentials = R"({"id":42,"client_id":"cid-1","client_secret":"sec/ret+1"})";
inline const registration::RegisteredApplication kIssued{"42", "", "cid-1", "sec/ret+1"};

inline registration::RegistrationSettings settingsFor(std::string serverAddress) {
    return {std::move(serverAddress), "pelk", "", "read write follow", "https://example.org/pelk.git"};
}

/// Proxy settings as a process with exactly `variables` would read them.
inline registration::ProxyEnvironment proxyFrom(const std::map<std::string, std::string>& variables) {
    return registration::ProxyEnvironment::fromVariables(environmentOf(variables));
}

/// Trusts the stand-in's per-run CA and nothing else.
inline registration::TrustStoreLocations testCaOnly() { return {standin::server().caFile(), ""}; }

/// One registration over its own libcurl transport.
struct Registration {
    registration::TransportSettings limits{};
    registration::ProxyEnvironment proxies{};
    registration::TrustStoreLocations trust = testCaOnly();
    registration::Context context{};

    registration::Result<registration::RegisteredApplication> operator()(const std::string& serverAddress) const {
        auto transport = registration::CurlTransport::create(limits, proxies, trust);
        if (!transport) {
            return std::move(transport).error();
        }
        return registerApplication(context, settingsFor(serverAddress), *transport);
    }
};

}  // namespace testing_support
