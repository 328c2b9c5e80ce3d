// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

// Answer entries for the stand-in's script (see tests/standin/server.js),
// shared by the robustness tables at both levels.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "standin.h"

namespace testing_support {

/// A JSON answer entry, with more of the stand-in's options merged in.
inline boost::json::object answer(long status, std::string_view body, boost::json::object more = {}) {
    boost::json::object entry{{"status", status}, {"body", body}};
    entry["headers"] = boost::json::array{boost::json::array{"content-type", "application/json"}};
    for (auto& [key, value] : more) {
        entry[key] = value;
    }
    return entry;
}

inline boost::json::object redirect(long status, std::string_view location) {
    return {{"status", status}, {"headers", boost::json::array{boost::json::array{"location", location}}}};
}

/// These bytes on the socket in place of an answer (http/1.1 only); with
/// `stall` the connection then stays open and silent.
inline boost::json::object raw(std::string_view bytes, bool stall = false) {
    boost::json::object entry{{"status", 200}, {"raw", bytes}};
    if (stall) {
        entry["stall"] = true;
    }
    return entry;
}

inline void script(std::vector<boost::json::object> entries) {
    boost::json::array array;
    for (auto& entry : entries) {
        array.push_back(std::move(entry));
    }
    standin::server().script(array);
}

/// A text member of a recorded request, "(null)" when it is null.
inline std::string text(const boost::json::value& object, const char* key) {
    const auto& member = object.at(key);
    return member.is_null() ? std::string("(null)") : std::string(member.as_string());
}

}  // namespace testing_support
