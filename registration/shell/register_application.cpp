// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "shell/register_application.h"

#include <utility>

#include "core/exchange.h"
#include "shell/curl_transport.h"

namespace registration {
namespace {

/// Stands for a transport that could not be made: every request fails with
/// the reason. The exchange then reports it as the failure of its first
/// request, with that request's address, after the checks it makes before
/// sending anything, as for any other failure to reach the server.
class UnavailableTransport final : public Transport {
public:
    explicit UnavailableTransport(Error reason) : reason_(std::move(reason)) {}

    Result<void> perform(const HttpRequest&, AnswerHandler&, const Context&) override { return reason_; }

private:
    Error reason_;
};

}  // namespace

Result<RegisteredApplication> registerApplication(const Context& context, const RegistrationSettings& settings) {
    auto transport = CurlTransport::create();
    if (!transport) {
        UnavailableTransport unavailable(std::move(transport).error());
        return registerApplication(context, settings, unavailable);
    }
    return registerApplication(context, settings, *transport);
}

}  // namespace registration
