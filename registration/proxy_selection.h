#pragma once

#include <optional>
#include <string>

#include "address.h"
#include "error.h"

namespace registration {

/// The proxy settings of the process environment, read once.
struct ProxyEnvironment {
    std::optional<std::string> httpsProxy;  ///< HTTPS_PROXY, else https_proxy
    std::optional<std::string> httpProxy;   ///< HTTP_PROXY, else http_proxy
    std::optional<std::string> noProxy;     ///< NO_PROXY, else no_proxy
    bool cgi = false;                       ///< REQUEST_METHOD is set

    static ProxyEnvironment fromProcess();
};

/// Picks the proxy for one request to `target` (an absolute http or https
/// address). Returns the proxy address in the form libcurl takes
/// ("http://host:port", "https://...", "socks5h://..."), nothing for a
/// direct connection, or an Error holding the reason (a malformed setting,
/// an http proxy refused because REQUEST_METHOD is set).
Result<std::optional<std::string>> selectProxy(const Address& target, const ProxyEnvironment& environment);

}  // namespace registration
