// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

// Owners of the OpenSSL handles that only the tests make: the keys of the
// certificates they issue, and the peer chains they hand a verification.

#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace testing_support {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
/// Frees the stack alone: its certificates are owned elsewhere.
struct CertificateStackDeleter {
    void operator()(STACK_OF(X509)* stack) const noexcept { sk_X509_free(stack); }
};

using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

}  // namespace testing_support
