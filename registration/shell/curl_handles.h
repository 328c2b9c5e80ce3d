// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <curl/curl.h>

#include "core/error.h"
#include "shell/c_handle.h"

namespace registration {

using CurlEasy = std::unique_ptr<CURL, FreeWith<curl_easy_cleanup>>;
using CurlMulti = std::unique_ptr<CURLM, FreeWith<curl_multi_cleanup>>;
using CurlList = std::unique_ptr<curl_slist, FreeWith<curl_slist_free_all>>;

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

    /// Success, or `what`, ": " and libcurl's reason for the refused option.
    Result<void> outcome(std::string_view what) const {
        if (code_ == CURLE_OK) {
            return {};
        }
        std::string text(what);
        text.append(": ");
        text.append(curl_easy_strerror(code_));
        return Error{std::move(text)};
    }

private:
    CURL* handle_;
    CURLcode code_ = CURLE_OK;
};

}  // namespace registration
