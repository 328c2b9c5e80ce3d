// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// OpenSSL's allocations through the program's functions, which the
// transport's global set-up hands OpenSSL. OpenSSL takes them only before
// its first allocation, so this program makes none before it; and a lack
// of memory while OpenSSL makes its base set-up, which only the program's
// new handler can report.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <unistd.h>

#include "shell/curl_transport.h"
#include "support/threadsafe_death_tests.h"

/// Set for the program's next ERR_clear_error (at the end of this file),
/// which makes OpenSSL's base set-up when it is the first call of OpenSSL;
/// every malloc fails while that runs.
std::atomic<bool> baseSetUpWithoutMemory{false};
std::atomic<bool> mallocFails{false};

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

// A failed allocation inside OpenSSL's base set-up cannot be reported by
// OpenSSL; it must meet the program's new handler (the command's writes
// "out of memory" and ends the run), never be taken for a success.
TEST(OpenSslAllocatorDeathTest, ALackOfMemoryInTheBaseSetUpMeetsTheNewHandler) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's allocator cannot be stood in for";
#else
    const testing_support::ThreadsafeDeathTests threadsafe;
    EXPECT_EXIT(
        {
            std::set_new_handler([] {
                [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, "new handler\n", 12);
                std::_Exit(1);
            });
            baseSetUpWithoutMemory = true;
            const auto transport =
                registration::CurlTransport::create({}, {}, registration::TrustStoreLocations{std::nullopt, ""});
            std::fputs(transport ? "set up\n" : transport.error().message.c_str(), stderr);
            std::_Exit(0);
        },
        testing::ExitedWithCode(1), "^new handler\n$");
#endif
}

}  // namespace

#ifndef __SANITIZE_ADDRESS__
extern "C" void* __libc_malloc(std::size_t size);

// Every malloc of this program: glibc's, or none while mallocFails is set.
extern "C" void* malloc(std::size_t size) { return mallocFails ? nullptr : __libc_malloc(size); }
#endif

extern "C" void ERR_clear_error() {
    static const auto real = reinterpret_cast<void (*)()>(dlsym(RTLD_NEXT, "ERR_clear_error"));
    mallocFails = baseSetUpWithoutMemory.exchange(false);
    real();
    mallocFails = false;
}
