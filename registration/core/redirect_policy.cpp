// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "core/redirect_policy.h"

#include <utility>

#include "core/failure_text.h"

namespace registration {
namespace {

// Decides what follows an answer, from its status and Location, and builds the next request of a
// redirect. Control enters at decideAfterAnswer, which rules out final answers, then parses the
// Location, then checks the request count, and only then lets nextRequest assemble the follow-up.
// No state is kept here, so the caller passes in the first request, the current one and the count.
bool redirectsToGet(long status) { return status == 301 || status == 302 || status == 303; }
bool redirectsAsIs(long status) { return status == 307 || status == 308; }

/// The request that follows a redirect of `current` to `target`.
HttpRequest nextRequest(const HttpRequest& first, const HttpRequest& current, long status, Address target) {
    HttpRequest next;
    next.address = std::move(target);
    if (redirectsToGet(status)) {
        next.method = "GET";
    } else {
        next.method = current.method;
        next.body = current.body;
    }
    // Taken from `first`, not `current`: after one redirect `current` already carries a Referer,
    // and copying it would add another at each hop.
    next.headers = first.headers;
    // No Referer from a secure page to an insecure one; never credentials.
    if (!(current.address.scheme == "https" && next.address.scheme == "http")) {
        next.headers.emplace_back("Referer", writeAddress(current.address, UserInfo::Omitted));
    }
    return next;
}

}  // namespace

bool answerRedirects(const AnswerHead& head) {
    return redirectsToGet(head.status) || (redirectsAsIs(head.status) && head.location);
}

RedirectDecision decideAfterAnswer(const HttpRequest& first, const HttpRequest& current, const AnswerHead& head,
                                   int requestsMade) {
    // Has to precede the dereference of the Location below, since answerRedirects is true for
    // these three statuses even without one.
    if (redirectsToGet(head.status) && !head.location) {
        return postFailure(writeAddress(current.address), missingLocationReason(head.status));
    }
    if (!answerRedirects(head)) {
        return FinalAnswer{};
    }
    auto reference = parseAddress(*head.location);
    if (!reference) {
        return postFailure(writeAddress(current.address), unparsableLocationReason(*head.location, reference.error()));
    }
    // With a limit of 10, the answer to request 9 may still lead to a tenth, while a redirect
    // answering the tenth fails.
    if (requestsMade >= kMaxRequests) {
        return postFailure(maskPassword(*head.location), tooManyRedirectsReason(kMaxRequests));
    }
    return FollowRedirect{nextRequest(first, current, head.status, resolveReference(current.address, *reference))};
}

}  // namespace registration
