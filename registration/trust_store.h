#pragma once

#include <optional>
#include <string>

#include <curl/curl.h>

#include "error.h"

namespace registration {

/// Where the certificates that the server's chain is verified against come
/// from: the system's bundle file and hashed directories, or those named
/// by SSL_CERT_FILE and SSL_CERT_DIR (a colon-separated list).
struct TrustStoreLocations {
    std::optional<std::string> bundleFile;  ///< unset when no such file exists
    std::string directories;                ///< colon-separated; may be empty

    static TrustStoreLocations fromProcess();
};

/// Points `handle` (server and proxy verification alike) at `locations`,
/// with peer and host name verification on. Fails only when libcurl
/// refuses an option.
std::optional<Error> applyTrustStore(CURL* handle, const TrustStoreLocations& locations);

}  // namespace registration
