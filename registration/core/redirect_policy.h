// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <variant>

#include "core/error.h"
#include "core/transport.h"

namespace registration {

/// At most this many requests are made in one exchange, redirects included.
inline constexpr int kMaxRequests = 10;

/// The answer is the final one: its status decides the outcome.
struct FinalAnswer {};

/// The answer redirects: send `next`.
struct FollowRedirect {
    HttpRequest next;
};

/// What follows an answer: nothing more, the next request, or the failure
/// (its text final) that ends the exchange.
using RedirectDecision = std::variant<FinalAnswer, FollowRedirect, Error>;

/// Whether `head` redirects (and so is never final, though the redirect may
/// fail): 301, 302 and 303 always, 307 and 308 with a Location. Its body is
/// of no use.
bool answerRedirects(const AnswerHead& head);

/// Decides what follows `head`, the answer to `current`, the
/// `requestsMade`-th request of an exchange that began with `first`.
/// 301, 302 and 303 turn into a GET without body; 307 and 308 repeat
/// method and body, and are final without a Location. Every next request
/// carries the first request's header fields and a Referer. A failure names
/// `current`, except past the request limit, where it names the Location.
RedirectDecision decideAfterAnswer(const HttpRequest& first, const HttpRequest& current, const AnswerHead& head,
                                   int requestsMade);

}  // namespace registration
