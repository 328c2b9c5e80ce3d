// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/address.h"
#include "core/error.h"

namespace registration {

/// Reads one variable of an environment as getenv does: its value, or
/// nullptr when it is unset. The process's own is processEnvironment() in
/// process/process_environment.h; tests give one over a map of their own.
using EnvironmentLookup = std::function<const char*(const char* name)>;

/// The proxy settings of one environment.
struct ProxyEnvironment {
    std::optional<std::string> httpsProxy;  ///< HTTPS_PROXY, else https_proxy
    std::optional<std::string> httpProxy;   ///< HTTP_PROXY, else http_proxy
    std::optional<std::string> noProxy;     ///< NO_PROXY, else no_proxy
    bool cgi = false;                       ///< REQUEST_METHOD is set
    /// The variables the two proxy settings were taken from, by their real
    /// names, so that failures name what the user has to fix.
    std::string httpsProxyVariable = "HTTPS_PROXY";
    std::string httpProxyVariable = "HTTP_PROXY";

    /// Takes the settings from any lookup that, like getenv, gives nullptr for
    /// an unset variable. Of each upper/lower-case pair the upper-case one
    /// wins when set and not empty; an empty value means no proxy.
    static ProxyEnvironment fromVariables(const EnvironmentLookup& lookup);
};

/// Picks the proxy for one request to `target` (an absolute http or https
/// address). Returns the proxy address in the form libcurl takes
/// ("http://host:port", "https://...", "socks5h://..."), nothing for a
/// direct connection, or an Error holding the reason (a malformed setting,
/// an http proxy refused because REQUEST_METHOD is set).
///
/// "localhost", names under ".localhost", 127.0.0.0/8 and ::1 always go
/// direct, as does whatever the comma-separated no-proxy list matches: "*"
/// (everything), "name" (itself and its subdomains), ".name" or "*.name"
/// (subdomains only), IP addresses and CIDR ranges (IP literal targets
/// only, nothing is resolved), any of them with ":port" ("[v6]:port") to
/// match that port only. A setting is checked only when it would be used.
Result<std::optional<std::string>> selectProxy(const Address& target, const ProxyEnvironment& environment);

}  // namespace registration
