// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <memory>

#include "core/error.h"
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
/// Made whole by create() or not at all. The first transport made also
/// removes SSLKEYLOGFILE from the environment, so that libcurl logs no TLS
/// secrets. A moved-from transport is only to be destroyed.
class CurlTransport final : public Transport {
public:
    /// Proxies and the trust store from the process environment, read now.
    static Result<CurlTransport> create(TransportSettings settings = {});
    static Result<CurlTransport> create(TransportSettings settings, ProxyEnvironment proxies, TrustStore trust);

    CurlTransport(CurlTransport&&) noexcept = default;
    CurlTransport& operator=(CurlTransport&&) noexcept = default;
    ~CurlTransport() override;

    Result<void> perform(const HttpRequest& request, AnswerHandler& handler, const Context& context) override;

private:
    /// The easy handle and what it points at for its whole life. It stays at
    /// one address, since the handle holds pointers into it.
    struct HandleState;
    /// Closing kept connections may still write (a TLS close notice), so the
    /// state goes with SIGPIPE held off.
    struct HandleStateDeleter {
        void operator()(HandleState* state) const noexcept;
    };
    using HandleStatePtr = std::unique_ptr<HandleState, HandleStateDeleter>;

    explicit CurlTransport(HandleStatePtr state) noexcept : state_(std::move(state)) {}

    HandleStatePtr state_;
};

}  // namespace registration
