// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>
#include <openssl/types.h>

#include "core/error.h"
#include "core/proxy_selection.h"
#include "shell/transport_limits.h"

namespace registration {

/// Where the certificates that a peer's chain is verified against come
/// from: a bundle file and hashed directories (a colon-separated list).
struct TrustStoreLocations {
    std::optional<std::string> bundleFile;  ///< unset when there is none
    std::string directories;                ///< colon-separated; may be empty
};

/// The bound on reading the trust store: how large any bundle may be.
/// Time is bounded by the caller's watch (SearchWatch), not here.
struct BundleReadLimits {
    std::size_t largest = kLargestBundle;
};

/// Told what a verification is reading or searching as it moves from one
/// place of the trust store to the next, so that a limit that runs out
/// meanwhile can name that place.
class SearchWatch {
public:
    virtual ~SearchWatch() = default;
    /// From now on `failure` is the search's text, should time run out.
    virtual void searching(const Error& failure) = 0;
    /// The verification is over.
    virtual void searched() = 0;
};

struct TrustStoreSearch;

/// The trust store of one transport: its locations, and the bundle's text
/// and index once read. Its verification reads and caches the bundle, so
/// it is handed on as what it is, never copied; it must stay where it is
/// for as long as a libcurl handle set up with it may call back.
class TrustStore {
public:
    /// The system's own places, as OpenSSL was built with them.
    struct SystemDefaults {
        std::string bundleFile;
        std::string directories;
    };

    /// A store over `locations`, whose bundle file is read on first need.
    /// Not explicit: a record of places is what a test hands a transport.
    TrustStore(TrustStoreLocations locations, BundleReadLimits limits = {});

    /// The trust store of the environment `variable` reads, over the
    /// system's places. Fails when SSL_CERT_FILE names a file that cannot be
    /// read: a trust store asked for must be there.
    static Result<TrustStore> fromEnvironment(const EnvironmentLookup& variable);

    /// The rules behind fromEnvironment(), over the given system places:
    /// - a non-empty SSL_CERT_FILE names the bundle, which must be a
    ///   readable regular file no larger than `limits.largest`, or a pipe
    ///   (a shell's `<(...)` gives /dev/fd/N), read at once and whole, since
    ///   it can be read only once: for as long as its writer takes, so the
    ///   caller bounds the time; anything else is refused;
    /// - otherwise the system's bundle, if it can be read;
    /// - a non-empty SSL_CERT_DIR replaces the system's directories.
    static Result<TrustStore> from(const EnvironmentLookup& variable, const SystemDefaults& system,
                                   BundleReadLimits limits = {});

    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;
    /// Only before a handle has been set up with it.
    TrustStore(TrustStore&&) noexcept;
    TrustStore& operator=(TrustStore&&) noexcept;
    ~TrustStore();

    const TrustStoreLocations& locations() const { return locations_; }

    /// From now on each verification tells `watch` (null: none) where it
    /// searches, its texts naming `limit`, the limit of the handshake that
    /// waits for it.
    void watchSearches(SearchWatch* watch, std::chrono::milliseconds limit);

    /// Why a verification since the last call refused a chain: it ran out
    /// of time searching the trust store, or the bundle was needed for the
    /// chain and could not be read; the reason is then that, not the
    /// chain. Nothing otherwise.
    std::optional<Error> takeFailure();

private:
    struct Bundle;
    friend struct TrustStoreSearch;
    friend int verifyAgainstTrustStore(X509_STORE_CTX* context, TrustStore& trust);
    friend Result<void> applyTrustStore(CURL* handle, TrustStore& trust);

    TrustStoreLocations locations_;
    std::string bundleVariable_;  ///< the variable that named the bundle; empty for the system's
    BundleReadLimits limits_;
    SearchWatch* searchWatch_ = nullptr;  ///< see watchSearches()
    std::chrono::milliseconds handshakeLimit_{};
    std::unique_ptr<Bundle> bundle_;      ///< at one address: the index points into its text
    TrustStoreSearch* search_ = nullptr;  ///< the verification under way, if any
    std::optional<Error> failure_;        ///< for takeFailure()
};

/// Makes `handle` verify every peer (server and proxy alike, chain and host
/// name) against `trust`, which must outlive the handle at its address.
/// The verdict is that of the whole trust store, as OpenSSL gives it with
/// the bundle loaded whole; the bundle is read only when the directories
/// alone cannot verify a chain.
Result<void> applyTrustStore(CURL* handle, TrustStore& trust);

/// The check that applyTrustStore installs in every handshake, by OpenSSL's
/// convention for a certificate-verify callback: 1 when the chain in
/// `context` is trusted, else 0 with the reason in the context's error.
/// The verdict is OpenSSL's own verification of `context`; this chooses
/// only where it looks issuers up.
///
/// The directories are looked up as OpenSSL's hashed-directory lookup does,
/// but an entry that is not a regular file is passed over as one that
/// cannot be read, as on every release of OpenSSL alike.
int verifyAgainstTrustStore(X509_STORE_CTX* context, TrustStore& trust);

}  // namespace registration
