// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

// Owners of the OpenSSL handles that only the tests make: the keys of the
// certificates they issue, and the peer chains they hand a verification.

#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "shell/c_handle.h"

namespace testing_support {

/// Frees the stack alone: its certificates are owned elsewhere.
inline void freeCertificateStack(STACK_OF(X509)* stack) { sk_X509_free(stack); }

using CertificateStackDeleter = registration::FreeWith<freeCertificateStack>;
using Key = std::unique_ptr<EVP_PKEY, registration::FreeWith<EVP_PKEY_free>>;

}  // namespace testing_support
