#include "core/redirect_policy.h"

#include <cstdio>

namespace registration {
namespace {

bool redirectsToGet(long status) { return status == 301 || status == 302 || status == 303; }
bool redirectsAsIs(long status) { return status == 307 || status == 308; }

// The Location value in double quotes, with quotes, backslashes and
// non-printable bytes escaped, so that the failure stays one readable line.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte >= 0x7f) {
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
                    out += hex;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

bool answerRedirects(const AnswerHead& head) {
    return redirectsToGet(head.status) || (redirectsAsIs(head.status) && head.location);
}

RedirectDecision decideAfterAnswer(const HttpRequest& first, const HttpRequest& current, const AnswerHead& head,
                                   int requestsMade) {
    const long status = head.status;
    const std::string currentShown = writeAddress(current.address);
    if (redirectsToGet(status) && !head.location) {
        return RedirectFailure{currentShown, std::to_string(status) + " response missing Location header"};
    }
    if (!answerRedirects(head)) {
        return FinalAnswer{};
    }

    auto reference = parseAddress(*head.location);
    if (!reference) {
        return RedirectFailure{currentShown, "failed to parse Location header " + quoted(hidePassword(*head.location)) +
                                                 ": " + reference.error().message};
    }
    if (requestsMade >= kMaxRequests) {
        return RedirectFailure{hidePassword(*head.location),
                               "stopped after " + std::to_string(kMaxRequests) + " redirects"};
    }

    HttpRequest next;
    next.address = resolveReference(current.address, *reference);
    if (redirectsToGet(status)) {
        next.method = "GET";
    } else {
        next.method = current.method;
        next.body = current.body;
    }
    next.headers = first.headers;
    // No Referer from a secure page to an insecure one; never credentials.
    if (!(current.address.scheme == "https" && next.address.scheme == "http")) {
        next.headers.emplace_back("Referer", writeAddress(current.address, true, /*withUserInfo=*/false));
    }
    return FollowRedirect{std::move(next)};
}

}  // namespace registration
