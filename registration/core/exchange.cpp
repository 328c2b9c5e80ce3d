#include "core/exchange.h"

#include <optional>
#include <string>
#include <variant>

#include "core/answer_reader.h"
#include "core/form_body.h"
#include "core/redirect_policy.h"

namespace registration {
namespace {

/// Takes one answer: its head always, its body only when the status will be
/// read (200 for the record, any other final status for its "error" text).
class AnswerCollector final : public AnswerHandler {
public:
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

    const std::optional<AnswerHead>& head() const { return head_; }
    AnswerReader* answer() { return answer_ ? &*answer_ : nullptr; }
    ErrorBodyReader* errorBody() { return errorBody_ ? &*errorBody_ : nullptr; }

private:
    std::optional<AnswerHead> head_;
    std::optional<AnswerReader> answer_;
    std::optional<ErrorBodyReader> errorBody_;
};

Error postFailure(const std::string& shownAddress, const std::string& reason) {
    return Error{"Post " + shownAddress + ": " + reason};
}

// What the exchange refuses before any byte is sent.
std::optional<std::string> unusableAddress(const Address& address) {
    if (address.scheme != "http" && address.scheme != "https") {
        return "unsupported protocol scheme \"" + address.scheme + "\"";
    }
    if (address.host.empty()) {
        return std::string("no Host in request URL");
    }
    return std::nullopt;
}

}  // namespace

Result<RegisteredApplication> registerApplication(const Context& context, const RegistrationSettings& settings,
                                                  Transport& transport) {
    auto base = parseAddress(settings.server);
    if (!base) {
        return Error{describeParseFailure(settings.server, base.error())};
    }

    HttpRequest first;
    first.method = "POST";
    first.address = registrationAddress(*base);
    first.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    first.body = registrationFormBody(settings);

    HttpRequest request = first;
    for (int requestsMade = 1;; ++requestsMade) {
        if (auto problem = unusableAddress(request.address)) {
            return postFailure(writeAddress(request.address), *problem);
        }
        AnswerCollector collector;
        const auto outcome = transport.perform(request, collector, context);
        if (!collector.head()) {
            return postFailure(writeAddress(request.address),
                               outcome ? "connection closed inside the head of the answer" : outcome.error().message);
        }
        const AnswerHead& head = *collector.head();

        auto decision = decideAfterAnswer(first, request, head, requestsMade);
        if (auto* follow = std::get_if<FollowRedirect>(&decision)) {
            request = std::move(follow->next);
            continue;
        }
        if (auto* refused = std::get_if<RedirectFailure>(&decision)) {
            return postFailure(refused->address, refused->reason);
        }

        if (auto* errorBody = collector.errorBody()) {
            std::string message = "bad request: " + head.statusText;
            // A failure while reading a refusal's body only loses its detail.
            if (const std::string detail = errorBody->finish(); !detail.empty()) {
                message += ": " + detail;
            }
            return Error{std::move(message)};
        }
        // The transport reports no failure once the reader has stopped it, so
        // a failure here means the connection broke inside the answer.
        if (!outcome) {
            return outcome.error();
        }
        return collector.answer()->finish();
    }
}

}  // namespace registration
