#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/proxy_selection.h"
#include "core/transport.h"
#include "shell/trust_store.h"

namespace registration {

/// Limits of one exchange. The defaults are those the command runs with.
struct TransportSettings {
    /// Name resolution and TCP connect.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    /// The TLS handshake, counted from the moment the TCP connection stands.
    std::chrono::milliseconds tlsHandshakeTimeout{std::chrono::seconds(10)};
    /// Interval of the TCP keep-alive probes.
    std::chrono::seconds keepAliveInterval{30};
    /// The longest time without a byte of the answer before giving up; in
    /// place of no limit at all on a server that accepted and went silent.
    std::chrono::milliseconds stallTimeout{std::chrono::minutes(5)};
};

/// The libcurl transport: one easy handle for all the requests of one
/// exchange, so that a redirect to the same server reuses its connection.
/// Proxies and the trust store come from the process environment, read
/// when the transport is made. The first transport made also removes
/// SSLKEYLOGFILE from the environment, so that libcurl logs no TLS secrets.
class CurlTransport final : public Transport {
public:
    explicit CurlTransport(TransportSettings settings = {});
    CurlTransport(TransportSettings settings, ProxyEnvironment proxies, TrustStoreLocations trust);
    ~CurlTransport() override;
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    std::optional<Error> perform(const HttpRequest& request, AnswerHandler& handler, const Context& context) override;

private:
    void setUp(TransportSettings settings, ProxyEnvironment proxies, TrustStoreLocations trust);

    struct Connection;
    std::unique_ptr<Connection> connection_;
};

}  // namespace registration
