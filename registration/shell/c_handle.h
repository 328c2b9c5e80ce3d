// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace registration {

/// The deleter of a std::unique_ptr that owns a C library's handle: frees
/// it with that library's own function, `Free`.
template <auto Free>
struct FreeWith {
    template <class Handle>
    void operator()(Handle* handle) const noexcept {
        Free(handle);
    }
};

}  // namespace registration
