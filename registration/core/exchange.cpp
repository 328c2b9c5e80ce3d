// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "core/exchange.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/answer_reader.h"
#include "core/failure_text.h"
#include "core/form_body.h"
#include "core/redirect_policy.h"

namespace registration {
namespace {

/// Takes one answer: its head always, its body only when the status will be
/// read (200 for the record, any other final status for its "error" text).
class AnswerCollector final : public AnswerHandler {
public:
    explicit AnswerCollector(const Address& address) : address_(address) {}

    bool onHead(const AnswerHead& head) override {
        head_ = head;
        if (answerRedirects(head)) {
            return false;
        }
        if (head.status == 200) {
            answer_.emplace();
        } else {
            errorBody_.emplace();
        }
        return true;
    }

    bool onBody(std::string_view piece) override {
        if (answer_) {
            return answer_->feed(piece);
        }
        if (errorBody_) {
            return errorBody_->feed(piece);
        }
        return false;
    }

    // As registerApplication and finalOutcome below make it of a failed
    // transfer: before the head, a failed request; in a refusal's body, the
    // refusal without its detail; in the record's body, the reason alone.
    Error failureOf(std::string_view reason) const override {
        if (!head_) {
            return postFailure(writeAddress(address_), reason);
        }
        if (errorBody_) {
            return badRequest(head_->statusText, "");
        }
        return Error{std::string(reason)};
    }

    const std::optional<AnswerHead>& head() const { return head_; }
    AnswerReader* answer() { return answer_ ? &*answer_ : nullptr; }
    ErrorBodyReader* errorBody() { return errorBody_ ? &*errorBody_ : nullptr; }

private:
    const Address& address_;
    std::optional<AnswerHead> head_;
    std::optional<AnswerReader> answer_;
    std::optional<ErrorBodyReader> errorBody_;
};

/// What the exchange refuses before any byte is sent.
Result<void> checkSendable(const Address& address) {
    if (address.scheme != "http" && address.scheme != "https") {
        return postFailure(writeAddress(address), unsupportedSchemeReason(address.scheme));
    }
    if (address.host.empty()) {
        return postFailure(writeAddress(address), missingHostReason());
    }
    return {};
}

HttpRequest registrationRequest(const Address& base, const RegistrationSettings& settings) {
    HttpRequest request;
    request.method = "POST";
    request.address = registrationAddress(base);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = registrationFormBody(settings);
    return request;
}

/// The exchange's first request, or what is refused before it is sent.
Result<HttpRequest> firstRequest(const RegistrationSettings& settings) {
    auto base = parseAddress(settings.server);
    if (!base) {
        return parseFailure(shownOnParseFailure(settings.server), base.error());
    }
    HttpRequest request = registrationRequest(*base, settings);
    if (auto sendable = checkSendable(request.address); !sendable) {
        return std::move(sendable).error();
    }
    return request;
}

/// The outcome of a final answer, whose body `collector` has taken.
Result<RegisteredApplication> finalOutcome(AnswerCollector& collector, const Result<void>& transfer) {
    if (auto* errorBody = collector.errorBody()) {
        // A failure while reading a refusal's body only loses its detail.
        return badRequest(collector.head()->statusText, errorBody->finish());
    }
    // The transport reports no failure once the reader has stopped it, so
    // a failure here means the connection broke inside the answer.
    if (!transfer) {
        return transfer.error();
    }
    return collector.answer()->finish();
}

}  // namespace

Result<RegisteredApplication> registerApplication(const Context& context, const RegistrationSettings& settings,
                                                  Transport& transport) {
    auto first = firstRequest(settings);
    if (!first) {
        return std::move(first).error();
    }
    HttpRequest request = *first;
    for (int requestsMade = 1;; ++requestsMade) {
        AnswerCollector collector(request.address);
        const Result<void> transfer = transport.perform(request, collector, context);
        if (!collector.head()) {
            return postFailure(writeAddress(request.address),
                               transfer ? headCutShortReason() : transfer.error().message);
        }
        auto decision = decideAfterAnswer(*first, request, *collector.head(), requestsMade);
        if (auto* follow = std::get_if<FollowRedirect>(&decision)) {
            request = std::move(follow->next);
            if (auto sendable = checkSendable(request.address); !sendable) {
                return std::move(sendable).error();
            }
            continue;
        }
        if (auto* failure = std::get_if<Error>(&decision)) {
            return std::move(*failure);
        }
        return finalOutcome(collector, transfer);
    }
}

Error failureWithoutTransport(const RegistrationSettings& settings, const Error& reason) {
    auto first = firstRequest(settings);
    if (!first) {
        return std::move(first).error();
    }
    return postFailure(writeAddress(first->address), reason.message);
}

}  // namespace registration
