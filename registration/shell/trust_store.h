// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>
#include <openssl/types.h>

#include "core/error.h"

namespace registration {

/// What has been read of a bundle file so far; shared by the copies of one
/// TrustStoreLocations, so that it is read and scanned at most once.
struct LoadedBundle;
std::shared_ptr<LoadedBundle> unreadBundle();

/// How long a bundle that is a pipe may take to arrive: the TLS
/// handshake's own limit, since a handshake waits for it.
constexpr std::chrono::milliseconds kBundlePipeLimit{10000};

/// Where the certificates that a peer's chain is verified against come
/// from: the system's bundle file and hashed directories, or those named
/// by SSL_CERT_FILE and SSL_CERT_DIR (a colon-separated list).
struct TrustStoreLocations {
    std::optional<std::string> bundleFile;  ///< unset when there is none
    std::string directories;                ///< colon-separated; may be empty
    std::shared_ptr<LoadedBundle> loaded = unreadBundle();

    /// The process's locations. Fails when SSL_CERT_FILE names a file that
    /// cannot be read: a trust store asked for must be there.
    static Result<TrustStoreLocations> fromProcess();

    /// The system's own places, as OpenSSL was built with them.
    struct SystemDefaults {
        std::string bundleFile;
        std::string directories;
    };
    using Lookup = std::function<const char*(const char* name)>;

    /// The rules behind fromProcess(), over the given variables and system
    /// places:
    /// - a non-empty SSL_CERT_FILE names the bundle, which must be a
    ///   readable regular file or a pipe (a shell's `<(...)` gives
    ///   /dev/fd/N); a pipe is read at once, for at most `pipeLimit`,
    ///   since it can be read only once; anything else is refused;
    /// - otherwise the system's bundle, if it can be read;
    /// - a non-empty SSL_CERT_DIR replaces the system's directories.
    static Result<TrustStoreLocations> from(const Lookup& variable, const SystemDefaults& system,
                                            std::chrono::milliseconds pipeLimit = kBundlePipeLimit);
};

/// Makes `handle` verify every peer (server and proxy alike, chain and host
/// name) against `locations`, which must outlive the handle.
///
/// The bundle file is consulted only when the directories cannot verify a
/// chain: the hashed directories are looked up a certificate at a time,
/// while decoding every certificate of a system bundle costs tens of
/// milliseconds. Then only the bundle's certificates whose subject names an
/// issuer the chain needs are decoded (and theirs, on up); should the chain
/// still not verify, the whole bundle is loaded and the verification made
/// again, so the verdict is always that of the whole trust store.
Result<void> applyTrustStore(CURL* handle, const TrustStoreLocations& locations);

/// The check that applyTrustStore installs in every handshake, by OpenSSL's
/// convention for a certificate-verify callback: 1 when the chain in
/// `context` is trusted, else 0 with the reason in the context's error.
/// Certificates taken from the bundle are added to the context's store.
int verifyAgainstTrustStore(X509_STORE_CTX* context, const TrustStoreLocations& locations);

}  // namespace registration
