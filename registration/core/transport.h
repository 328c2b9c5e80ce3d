// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/address.h"
#include "core/context.h"
#include "core/error.h"

namespace registration {

/// One HTTP request as the exchange decides it. The transport adds only what
/// an HTTP client adds by itself: Host, User-Agent, Accept-Encoding, and a
/// Basic Authorization from the address's own user information.
struct HttpRequest {
    std::string method;  ///< "POST" or "GET"
    Address address;     ///< absolute; fragment ignored
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  ///< sent with a Content-Length when present
};

/// The head of one answer: what the exchange's rules look at.
struct AnswerHead {
    long status = 0;
    /// Over HTTP/1.x the status line after the version, leading blanks
    /// dropped; over HTTP/2 the code, a blank and the standard phrase.
    std::string statusText;
    std::optional<std::string> location;  ///< "Location", as received
};

/// Receives one answer as it arrives.
class AnswerHandler {
public:
    virtual ~AnswerHandler() = default;
    /// The head is complete. Return false when the body is not wanted: the
    /// transfer then ends at once and perform() reports no failure.
    virtual bool onHead(const AnswerHead& head) = 0;
    /// The next piece of the (decoded) body. Return false to stop reading.
    virtual bool onBody(std::string_view piece) = 0;
    /// The final text of the exchange, should the transfer fail now for
    /// `reason`: what the transport tells a LimitWatch.
    virtual Error failureOf(std::string_view reason) const { return Error{std::string(reason)}; }
};

/// The seam between the exchange's rules and the network: one request in,
/// one answer out. An implementation keeps its connections across the
/// requests of one exchange.
class Transport {
public:
    virtual ~Transport() = default;
    /// Sends `request` and streams the answer into `handler`. Fails with the
    /// reason when the exchange failed (before the head: the request failed;
    /// after it: reading the body failed); succeeds when the answer was read
    /// to its end or the handler stopped it.
    virtual Result<void> perform(const HttpRequest& request, AnswerHandler& handler, const Context& context) = 0;
};

}  // namespace registration
