// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "core/error.h"
#include "core/failure_text.h"

namespace registration {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct CurlMultiDeleter {
    void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

/// Sets options on a handle as one chain that stops at the first option
/// libcurl refuses, so that every option is checked in one readable list.
class CurlOptions {
public:
    explicit CurlOptions(CURL* handle) : handle_(handle) {}

    template <class Value>
    CurlOptions& set(CURLoption option, Value value) {
        if (code_ == CURLE_OK) {
            code_ = curl_easy_setopt(handle_, option, value);
        }
        return *this;
    }

    /// Success, or the failure that `compose` makes of libcurl's reason
    /// for the refused option.
    Result<void> outcome(Error (*compose)(std::string_view libcurlReason)) const {
        if (code_ == CURLE_OK) {
            return {};
        }
        return compose(curl_easy_strerror(code_));
    }
    /// Success, or `what`, ": " and libcurl's reason for the refused option.
    Result<void> outcome(std::string_view what) const {
        if (code_ == CURLE_OK) {
            return {};
        }
        return setUpFailure(what, curl_easy_strerror(code_));
    }

private:
    CURL* handle_;
    CURLcode code_ = CURLE_OK;
};

}  // namespace registration
