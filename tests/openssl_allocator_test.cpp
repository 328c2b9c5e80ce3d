// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// OpenSSL's allocations through the program's functions, which the
// transport's global set-up hands OpenSSL. OpenSSL takes them only before
// its first allocation, so this program makes none before it.

#include <gtest/gtest.h>

#include <optional>

#include <openssl/crypto.h>

#include "shell/curl_transport.h"

namespace {

TEST(OpenSslAllocator, NoBytesAskedForAreNullAsFromOpenSslsOwn) {
    const auto transport =
        registration::CurlTransport::create({}, {}, registration::TrustStoreLocations{std::nullopt, ""});
    ASSERT_TRUE(transport) << transport.error().message;
    CRYPTO_malloc_fn allocate = nullptr;
    CRYPTO_realloc_fn reallocate = nullptr;
    CRYPTO_free_fn release = nullptr;
    CRYPTO_get_mem_functions(&allocate, &reallocate, &release);
    ASSERT_NE(allocate, &CRYPTO_malloc) << "OpenSSL allocated before the transport's set-up";
    void* const nothing = CRYPTO_malloc(0, __FILE__, __LINE__);
    EXPECT_EQ(nothing, nullptr);
    CRYPTO_free(nothing, __FILE__, __LINE__);
}

}  // namespace
