// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace registration {

// Ties OpenSSL objects to std::unique_ptr, so that each is released by its matching free function
// on every way out of a scope. X509_free drops one reference, so a certificate that a store also
// holds outlives its pointer here.
struct CertificateDeleter {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct BioDeleter {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct StoreDeleter {
    void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
// The context only borrows the store it is initialised with, so it must be destroyed before that
// store.
struct StoreContextDeleter {
    void operator()(X509_STORE_CTX* context) const noexcept { X509_STORE_CTX_free(context); }
};
/// Frees the stack and every entry in it.
struct InfoStackDeleter {
    void operator()(STACK_OF(X509_INFO)* infos) const noexcept { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};

using Certificate = std::unique_ptr<X509, CertificateDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;

}  // namespace registration
