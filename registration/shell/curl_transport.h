// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>

#include "core/error.h"
#include "core/proxy_selection.h"
#include "core/transport.h"
#include "shell/transport_limits.h"
#include "shell/trust_store.h"

namespace registration {

/// The libcurl transport: one easy handle for all the requests of one
/// exchange, so that a redirect to the same server reuses its connection.
/// Made whole by create() or not at all. The first transport made also
/// removes SSLKEYLOGFILE from the environment, so that libcurl logs no TLS
/// secrets. A moved-from transport is only to be destroyed.
///
/// libcurl is told to use no signals, so the caller keeps SIGPIPE from
/// ending the process (ignored, as the command does): a write to a socket
/// whose peer is gone may raise it. An allocation that fails while OpenSSL
/// sets itself up, where it could not report the failure, is met as a
/// failed operator new: the program's new handler, else abort.
class CurlTransport final : public Transport {
public:
    /// Proxies and the trust store from the variables `environment` reads,
    /// read now.
    static Result<CurlTransport> create(const EnvironmentLookup& environment, TransportSettings settings = {});
    static Result<CurlTransport> create(TransportSettings settings, ProxyEnvironment proxies, TrustStore trust);

    CurlTransport(CurlTransport&&) noexcept = default;
    CurlTransport& operator=(CurlTransport&&) noexcept;
    ~CurlTransport() override;

    Result<void> perform(const HttpRequest& request, AnswerHandler& handler, const Context& context) override;

private:
    /// The easy handle and what it points at for its whole life. It stays at
    /// one address, since the handle holds pointers into it.
    struct HandleState;
    using HandleStatePtr = std::unique_ptr<HandleState>;

    explicit CurlTransport(HandleStatePtr state) noexcept;

    HandleStatePtr state_;
};

}  // namespace registration
