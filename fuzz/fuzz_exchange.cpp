// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// The whole exchange over a scripted transport: redirects, final status,
// answer reading and the failure texts.
//
// Input: lines of a script (ended by LF or CR), each a word and the rest
// of the line.
//   server TEXT         the base address (else a fixed one with a password)
//   answer CODE TEXT    starts the next answer: status code and status text
//   location TEXT       its Location
//   body TEXT           a line of its body (lines joined by newlines)
//   fail-head TEXT      its request fails before the head, with this reason
//   fail-body TEXT      the connection breaks after its body, with this reason
//   repeat              the last answer is given again and again
// Other lines are ignored.
//
// Properties:
// - at most 10 requests; every request carries the form's Content-Type, a
//   POST its first body and a GET none; no Referer names a password;
// - the outcome follows from the answer to the last request: a transport
//   or redirect failure ("Post" and the address), "bad request" with the
//   status text and error member, or what the answer reader makes of the
//   body;
// - an error is one line, unless the server's own error text holds a
//   line break, and never shows the password of the server address.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "core/answer_reader.h"
#include "core/exchange.h"
#include "core/form_body.h"
#include "support/scripted_transport.h"

namespace {

using fuzzing::outcome;
using registration::HttpRequest;
using registration::RegisteredApplication;
using registration::Result;
using testing_support::ScriptedAnswer;

constexpr std::string_view kPassword = "SeCrEt";
// A transport always says why it failed; an empty reason is replaced.
constexpr const char* kNoReason = "connection reset";

struct Script {
    std::string server = "https://ann:SeCrEt@social.example/base";
    std::deque<ScriptedAnswer> answers;
    bool repeat = false;
};

Script parseScript(std::string_view text) {
    Script script;
    bool bodyStarted = false;
    while (!text.empty()) {
        // Lines end at CR as well as LF: no header or transport reason holds either.
        const auto newline = text.find_first_of("\r\n");
        const std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);

        const auto blank = line.find(' ');
        const std::string_view word = line.substr(0, blank);
        const std::string value(blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1));
        if (word == "server") {
            script.server = value;
        } else if (word == "repeat") {
            script.repeat = true;
        } else if (word == "answer") {
            ScriptedAnswer answer;
            const auto code = std::from_chars(value.data(), value.data() + value.size(), answer.status);
            if (code.ec != std::errc()) {
                answer.status = 0;
            }
            const auto textStart = value.find(' ');
            answer.statusText = textStart == std::string::npos ? "" : value.substr(textStart + 1);
            script.answers.push_back(std::move(answer));
            bodyStarted = false;
        } else if (script.answers.empty()) {
            continue;
        } else if (word == "location") {
            script.answers.back().location = value;
        } else if (word == "body") {
            script.answers.back().body += (bodyStarted ? "\n" : "") + value;
            bodyStarted = true;
        } else if (word == "fail-head") {
            script.answers.back().failBeforeHead = value.empty() ? kNoReason : value;
        } else if (word == "fail-body") {
            script.answers.back().failAfterBody = value.empty() ? kNoReason : value;
        }
    }
    return script;
}

bool redirects(const ScriptedAnswer& answer) {
    switch (answer.status) {
        case 301:
        case 302:
        case 303: return true;
        case 307:
        case 308: return answer.location.has_value();
        default: return false;
    }
}

/// What the exchange must make of `answer` when it ends the exchange.
Result<RegisteredApplication> expectedFrom(const ScriptedAnswer& answer) {
    if (answer.status == 200) {
        registration::AnswerReader reader;
        const bool wantedAll = reader.feed(answer.body);
        if (wantedAll && answer.failAfterBody) {
            return registration::Error{*answer.failAfterBody};
        }
        return reader.finish();
    }
    registration::ErrorBodyReader reader;
    reader.feed(answer.body);
    const std::string detail = reader.finish();
    return registration::Error{"bad request: " + answer.statusText + (detail.empty() ? "" : ": " + detail)};
}

void checkRequests(const Script& script, const std::vector<HttpRequest>& requests, bool secretInInput) {
    FUZZ_CHECK(requests.size() <= 10, std::to_string(requests.size()) + " requests");
    const std::string form = "application/x-www-form-urlencoded";
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const HttpRequest& request = requests[i];
        const std::string shown = registration::writeAddress(request.address);
        FUZZ_CHECK(
            !request.headers.empty() && request.headers[0].first == "Content-Type" && request.headers[0].second == form,
            shown);
        if (request.method == "POST") {
            FUZZ_CHECK(request.body == requests[0].body, shown);
        } else {
            FUZZ_CHECK(request.method == "GET" && !request.body, request.method + " " + shown);
        }
        // A Referer is the only field a redirect adds, and it may be left out.
        FUZZ_CHECK(request.headers.size() <= (i == 0 ? 1U : 2U), shown);
        if (request.headers.size() == 2) {
            const auto& [name, value] = request.headers[1];
            FUZZ_CHECK(name == "Referer", name);
            FUZZ_CHECK(secretInInput || value.find(kPassword) == std::string::npos, value);
        }
    }
    if (!requests.empty()) {
        const auto base = registration::parseAddress(script.server);
        FUZZ_CHECK(base.has_value() && requests[0].address == registration::registrationAddress(*base) &&
                       requests[0].method == "POST",
                   script.server);
        const registration::RegistrationSettings settings{script.server, "pelk", "", "read write follow",
                                                          "https://example.org/pelk.git"};
        FUZZ_CHECK(requests[0].body == registration::registrationFormBody(settings), script.server);
    }
}

void checkOutcome(const Script& script, const testing_support::ScriptedTransport& transport,
                  const Result<RegisteredApplication>& result) {
    const auto& requests = transport.requests;
    if (requests.empty()) {
        FUZZ_CHECK(
            !result && (result.error().message.starts_with("parse ") || result.error().message.starts_with("Post ")),
            outcome(result));
        return;
    }
    const std::size_t last = requests.size() - 1;
    if (last >= script.answers.size() && (!script.repeat || script.answers.empty())) {
        FUZZ_CHECK(!result && result.error().message.ends_with(": no scripted answer left"), outcome(result));
        return;
    }
    const ScriptedAnswer& answer = script.answers[std::min(last, script.answers.size() - 1)];
    if (answer.failBeforeHead) {
        const std::string expected =
            "Post " + registration::writeAddress(requests[last].address) + ": " + *answer.failBeforeHead;
        FUZZ_CHECK(!result && result.error().message == expected, outcome(result) + "\n  expected " + expected);
    } else if (redirects(answer)) {
        FUZZ_CHECK(!result && result.error().message.starts_with("Post "), outcome(result));
    } else {
        const std::string expected = outcome(expectedFrom(answer));
        FUZZ_CHECK(outcome(result) == expected, outcome(result) + "\n  expected " + expected);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const Script script = parseScript(input);
    // The password can only be looked for when the script does not spell it.
    const bool secretInInput = input.find(kPassword) != std::string_view::npos;

    testing_support::ScriptedTransport transport(script.answers);
    transport.repeatLast = script.repeat;
    const registration::RegistrationSettings settings{script.server, "pelk", "", "read write follow",
                                                      "https://example.org/pelk.git"};
    const auto result = registration::registerApplication(registration::Context{}, settings, transport);

    checkRequests(script, transport.requests, secretInInput);
    checkOutcome(script, transport, result);
    if (!result) {
        const std::string& message = result.error().message;
        FUZZ_CHECK(!message.empty(), "empty failure text");
        // No script text holds a line break, so only the server's error text
        // (a JSON string) can bring one.
        FUZZ_CHECK(message.find_first_of("\r\n") == std::string::npos || message.starts_with("bad request: "), message);
        FUZZ_CHECK(secretInInput || message.find(kPassword) == std::string::npos, message);
    }
    return 0;
}
