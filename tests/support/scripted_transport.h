// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/transport.h"

namespace testing_support {

/// One answer the scripted transport gives, in the order given.
struct ScriptedAnswer {
    long status = 200;
    std::string statusText = "200 OK";
    std::optional<std::string> location;
    std::string body;
    /// The request fails before any answer arrives.
    std::optional<std::string> failBeforeHead;
    /// The connection breaks after the body has been handed over.
    std::optional<std::string> failAfterBody;
};

/// A transport that records each request and plays back scripted answers,
/// handing the body over one byte at a time, as a slow network would.
class ScriptedTransport final : public registration::Transport {
public:
    explicit ScriptedTransport(std::deque<ScriptedAnswer> answers) : answers_(std::move(answers)) {}

    registration::Result<void> perform(const registration::HttpRequest& request, registration::AnswerHandler& handler,
                                       const registration::Context&) override {
        requests.push_back(request);
        if (answers_.empty()) {
            return registration::Error{"no scripted answer left"};
        }
        const ScriptedAnswer answer = answers_.front();
        if (!repeatLast || answers_.size() > 1) {
            answers_.pop_front();
        }
        if (answer.failBeforeHead) {
            return registration::Error{*answer.failBeforeHead};
        }
        if (!handler.onHead({answer.status, answer.statusText, answer.location})) {
            return {};
        }
        for (const char byte : answer.body) {
            if (!handler.onBody(std::string_view(&byte, 1))) {
                return {};
            }
            ++bodyBytesTaken;
        }
        if (answer.failAfterBody) {
            return registration::Error{*answer.failAfterBody};
        }
        return {};
    }

    std::vector<registration::HttpRequest> requests;
    /// Bytes of body the handler accepted, over all answers.
    std::size_t bodyBytesTaken = 0;
    /// Keep giving the last answer instead of running out.
    bool repeatLast = false;

private:
    std::deque<ScriptedAnswer> answers_;
};

}  // namespace testing_support
