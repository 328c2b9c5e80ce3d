#include "trust_store.h"

#include <cstdlib>

#include <openssl/x509.h>
#include <sys/stat.h>

namespace registration {
namespace {

const char* environmentOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

TrustStoreLocations TrustStoreLocations::fromProcess() {
    TrustStoreLocations locations;
    const char* file = std::getenv(X509_get_default_cert_file_env());
    if (file != nullptr && *file != '\0') {
        // A bundle named by the user must load; a missing one is an error.
        locations.bundleFile = file;
    } else {
        // The system's bundle is optional: some containers only have the
        // hashed directory.
        struct stat info {};
        const char* systemFile = X509_get_default_cert_file();
        if (::stat(systemFile, &info) == 0) {
            locations.bundleFile = systemFile;
        }
    }
    locations.directories = environmentOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    return locations;
}

std::optional<Error> applyTrustStore(CURL* handle, const TrustStoreLocations& locations) {
    const char* file = locations.bundleFile ? locations.bundleFile->c_str() : nullptr;
    const char* dirs = locations.directories.empty() ? nullptr : locations.directories.c_str();
    for (const auto& [option, value] : {std::pair{CURLOPT_CAINFO, file}, std::pair{CURLOPT_CAPATH, dirs},
                                        std::pair{CURLOPT_PROXY_CAINFO, file}, std::pair{CURLOPT_PROXY_CAPATH, dirs}}) {
        if (const CURLcode code = curl_easy_setopt(handle, option, value); code != CURLE_OK) {
            return Error{std::string("cannot set up the trust store: ") + curl_easy_strerror(code)};
        }
    }
    for (const auto& [option, value] : {std::pair{CURLOPT_SSL_VERIFYPEER, 1L}, std::pair{CURLOPT_SSL_VERIFYHOST, 2L},
                                        std::pair{CURLOPT_PROXY_SSL_VERIFYPEER, 1L},
                                        std::pair{CURLOPT_PROXY_SSL_VERIFYHOST, 2L}}) {
        if (const CURLcode code = curl_easy_setopt(handle, option, value); code != CURLE_OK) {
            return Error{std::string("cannot set up certificate verification: ") + curl_easy_strerror(code)};
        }
    }
    return std::nullopt;
}

}  // namespace registration
