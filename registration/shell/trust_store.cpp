#include "shell/trust_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

namespace registration {
namespace {

struct StoreContextDeleter {
    void operator()(X509_STORE_CTX* context) const noexcept { X509_STORE_CTX_free(context); }
};

const char* nonEmptyEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Verifies the chain in `context` as it stands, in a scratch context with
// the same store, leaf, peer chain and parameters, so that the real
// verification (with the TLS library's own callbacks) runs only once.
//
// A chain verified here is handed to `context` as its verified chain, and
// `handedOver` says so: the real verification would repeat every signature
// check for the same answer. Only when `context` has no verification
// callback of its own (libcurl sets none), since such a callback would then
// not be called.
bool verifiesWithoutBundle(X509_STORE_CTX* context, bool& handedOver) {
    handedOver = false;
    const std::unique_ptr<X509_STORE_CTX, StoreContextDeleter> dry(X509_STORE_CTX_new());
    if (!dry || X509_STORE_CTX_init(dry.get(), X509_STORE_CTX_get0_store(context), X509_STORE_CTX_get0_cert(context),
                                    X509_STORE_CTX_get0_untrusted(context)) != 1) {
        return false;
    }
    X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(dry.get()), X509_STORE_CTX_get0_param(context));
    if (X509_verify_cert(dry.get()) != 1) {
        return false;
    }
    if (X509_STORE_CTX_get_verify_cb(dry.get()) == X509_STORE_CTX_get_verify_cb(context)) {
        if (STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(dry.get())) {
            X509_STORE_CTX_set0_verified_chain(context, chain);
            X509_STORE_CTX_set_error(context, X509_V_OK);
            X509_VERIFY_PARAM_move_peername(X509_STORE_CTX_get0_param(context), X509_STORE_CTX_get0_param(dry.get()));
            handedOver = true;
        }
    }
    return true;
}

// A certificate names its hosts in subjectAltName. libcurl would fall back
// to the subject's common name, a practice long given up; without the
// extension there is nothing the host name may match.
bool namesItsHosts(X509* leaf) { return X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1) >= 0; }

int verifyLoadingBundleOnDemand(X509_STORE_CTX* context, void* argument) {
    const auto* locations = static_cast<const TrustStoreLocations*>(argument);
    bool handedOver = false;
    if (locations->bundleFile && !verifiesWithoutBundle(context, handedOver)) {
        // Once loaded, the bundle stays in this connection's store. A file
        // that does not parse leaves the chain untrusted, and the real
        // verification below says so.
        X509_STORE_load_file(X509_STORE_CTX_get0_store(context), locations->bundleFile->c_str());
    }
    if (!handedOver && X509_verify_cert(context) != 1) {
        return 0;
    }
    if (!namesItsHosts(X509_STORE_CTX_get0_cert(context))) {
        X509_STORE_CTX_set_error(context, X509_V_ERR_HOSTNAME_MISMATCH);
        return 0;
    }
    return 1;
}

CURLcode installVerifier(CURL*, void* sslContext, void* locations) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), verifyLoadingBundleOnDemand, locations);
    return CURLE_OK;
}

}  // namespace

Result<TrustStoreLocations> TrustStoreLocations::fromProcess() {
    TrustStoreLocations locations;
    if (const char* file = nonEmptyEnvironment(X509_get_default_cert_file_env())) {
        if (::access(file, R_OK) != 0) {
            return Error{std::string("cannot read the certificate bundle ") + X509_get_default_cert_file_env() + "=" +
                         file + ": " + std::strerror(errno)};
        }
        locations.bundleFile = file;
    } else if (::access(X509_get_default_cert_file(), R_OK) == 0) {
        // The system's bundle is optional: some containers only have the
        // hashed directory.
        locations.bundleFile = X509_get_default_cert_file();
    }
    const char* directories = nonEmptyEnvironment(X509_get_default_cert_dir_env());
    locations.directories = directories != nullptr ? directories : X509_get_default_cert_dir();
    return locations;
}

std::optional<Error> applyTrustStore(CURL* handle, const TrustStoreLocations& locations) {
    const char* directories = locations.directories.empty() ? nullptr : locations.directories.c_str();
    const auto set = [handle](CURLoption option, auto value) { return curl_easy_setopt(handle, option, value); };
    for (const CURLcode code : {
             // No file up front (libcurl would otherwise load its built-in
             // default); the directories are cheap and looked up on demand.
             set(CURLOPT_CAINFO, static_cast<const char*>(nullptr)),
             set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr)),
             set(CURLOPT_CAPATH, directories),
             set(CURLOPT_PROXY_CAPATH, directories),
             set(CURLOPT_SSL_CTX_FUNCTION, installVerifier),
             set(CURLOPT_SSL_CTX_DATA, const_cast<TrustStoreLocations*>(&locations)),
             set(CURLOPT_SSL_VERIFYPEER, 1L),
             set(CURLOPT_SSL_VERIFYHOST, 2L),
             set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L),
             set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L),
         }) {
        if (code != CURLE_OK) {
            return Error{std::string("cannot set up certificate verification: ") + curl_easy_strerror(code)};
        }
    }
    return std::nullopt;
}

}  // namespace registration
