#pragma once

#include <optional>
#include <string>

#include <curl/curl.h>

#include "core/error.h"

namespace registration {

/// Where the certificates that a peer's chain is verified against come
/// from: the system's bundle file and hashed directories, or those named
/// by SSL_CERT_FILE and SSL_CERT_DIR (a colon-separated list).
struct TrustStoreLocations {
    std::optional<std::string> bundleFile;  ///< unset when there is none
    std::string directories;                ///< colon-separated; may be empty

    /// The process's locations. Fails when SSL_CERT_FILE names a file that
    /// cannot be read: a trust store asked for must be there.
    static Result<TrustStoreLocations> fromProcess();
};

/// Makes `handle` verify every peer (server and proxy alike, chain and host
/// name) against `locations`, which must outlive the handle.
///
/// The bundle file is parsed only when the directories cannot verify a
/// chain: the hashed directories are looked up a certificate at a time,
/// while a system bundle of some hundred certificates costs tens of
/// milliseconds to parse on every run. Which certificates are trusted does
/// not change, only when they are read.
std::optional<Error> applyTrustStore(CURL* handle, const TrustStoreLocations& locations);

}  // namespace registration
