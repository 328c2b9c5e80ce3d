// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "shell/c_handle.h"

namespace registration {

/// Frees the stack and every entry in it.
inline void freeInfoStack(STACK_OF(X509_INFO)* infos) { sk_X509_INFO_pop_free(infos, X509_INFO_free); }

using StoreDeleter = FreeWith<X509_STORE_free>;
using StoreContextDeleter = FreeWith<X509_STORE_CTX_free>;
using InfoStackDeleter = FreeWith<freeInfoStack>;

using Certificate = std::unique_ptr<X509, FreeWith<X509_free>>;
using Bio = std::unique_ptr<BIO, FreeWith<BIO_free>>;

}  // namespace registration
