// SPDX-License-Identifier: Apache-2.0
#include "shell/trust_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/certificate_bundle.h"
#include "shell/curl_handles.h"
#include "shell/openssl_handles.h"

namespace registration {

struct LoadedBundle {
    bool read = false;                ///< the file has been read, or reading it has failed
    std::optional<std::string> text;  ///< the bundle's bytes, once read
    std::optional<CertificateBundle> index;
};

std::shared_ptr<LoadedBundle> unreadBundle() { return std::make_shared<LoadedBundle>(); }

namespace {

using Clock = std::chrono::steady_clock;

/// Far more than any real bundle (the system's is some hundred KiB), so
/// that an endless pipe ends in a failure, not in exhausted memory.
constexpr std::size_t kLargestBundle = std::size_t{64} << 20;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string systemError(int error) { return std::strerror(error); }

// Reads `fd` to its end. A pipe is waited for with poll, until `deadline`;
// a regular file never blocks.
Result<std::string> readToEnd(int fd, bool pipe, Clock::time_point deadline, std::chrono::milliseconds limit) {
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        if (pipe) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd waiting{fd, POLLIN, 0};
            const int ready = left.count() > 0 ? ::poll(&waiting, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0) {
                return Error{systemError(errno)};
            }
            if (ready == 0) {
                return Error{"no end of data within " + std::to_string(limit.count()) + " ms"};
            }
        }
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            if (text.size() + static_cast<std::size_t>(count) > kLargestBundle) {
                return Error{"larger than " + std::to_string(kLargestBundle >> 20) + " MiB"};
            }
            text.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0) {
            return text;
        } else if (errno != EINTR && !(pipe && errno == EAGAIN)) {
            return Error{systemError(errno)};
        }
    }
}

// Opens a bundle named by the user. A regular file is left to be read on
// demand (nothing when the directories verify); a pipe is read now, since
// it can be read only once; anything else would block or never end.
Result<std::optional<std::string>> openNamedBundle(const char* path, std::chrono::milliseconds pipeLimit) {
    struct stat status {};
    if (::stat(path, &status) != 0) {
        return Error{systemError(errno)};
    }
    if (S_ISDIR(status.st_mode)) {
        return Error{systemError(EISDIR)};
    }
    if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode)) {
        return Error{"not a regular file or a pipe"};
    }
    const auto deadline = Clock::now() + pipeLimit;
    const FileDescriptor fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        return Error{systemError(errno)};
    }
    if (::fstat(fd.get(), &status) != 0) {
        return Error{systemError(errno)};
    }
    if (S_ISREG(status.st_mode)) {
        return std::optional<std::string>{};
    }
    if (!S_ISFIFO(status.st_mode)) {
        return Error{"not a regular file or a pipe"};
    }
    auto text = readToEnd(fd.get(), true, deadline, pipeLimit);
    if (!text) {
        return std::move(text).error();
    }
    return std::optional<std::string>(std::move(*text));
}

// The bundle's bytes: read on first need (only a regular file, which never
// blocks), or as read at start. Null when they cannot be had.
const LoadedBundle* loadedBundle(const TrustStoreLocations& locations) {
    LoadedBundle& loaded = *locations.loaded;
    if (!loaded.read) {
        loaded.read = true;
        const FileDescriptor fd(::open(locations.bundleFile->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        struct stat status {};
        if (fd.get() >= 0 && ::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode)) {
            if (auto text = readToEnd(fd.get(), false, Clock::now(), {})) {
                loaded.text = std::move(*text);
            }
        }
    }
    if (!loaded.text) {
        return nullptr;
    }
    if (!loaded.index) {
        loaded.index.emplace(*loaded.text);
    }
    return &loaded;
}

std::string encodedName(const X509_NAME* name) {
    unsigned char* bytes = nullptr;
    const int length = i2d_X509_NAME(name, &bytes);
    if (length <= 0) {
        return {};
    }
    std::string encoded(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return encoded;
}

// The issuers a chain may need: those of the leaf, of every certificate
// the peer sent, and of the chain as far as a verification built it.
std::vector<std::string> issuersNeeded(X509_STORE_CTX* context, X509_STORE_CTX* tried) {
    std::vector<std::string> names;
    const auto addIssuerOf = [&names](X509* certificate) {
        std::string name = encodedName(X509_get_issuer_name(certificate));
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(std::move(name));
        }
    };
    addIssuerOf(X509_STORE_CTX_get0_cert(context));
    STACK_OF(X509)* built = tried != nullptr ? X509_STORE_CTX_get0_chain(tried) : nullptr;
    for (STACK_OF(X509) * stack : {X509_STORE_CTX_get0_untrusted(context), built}) {
        for (int i = 0; stack != nullptr && i < sk_X509_num(stack); ++i) {
            addIssuerOf(sk_X509_value(stack, i));
        }
    }
    return names;
}

// A verification of `context`'s chain in a scratch context over `store`,
// with the same leaf, peer chain and parameters, so that the real one
// (with the TLS library's own callbacks) runs only once.
struct Trial {
    /// A scratch store of its own, if any; first, so that it goes last.
    std::unique_ptr<X509_STORE, StoreDeleter> ownStore;
    std::unique_ptr<X509_STORE_CTX, StoreContextDeleter> context;
    bool verified = false;
};

Trial tryVerifying(X509_STORE_CTX* context, X509_STORE* store) {
    Trial trial{nullptr, std::unique_ptr<X509_STORE_CTX, StoreContextDeleter>(X509_STORE_CTX_new())};
    if (!trial.context || X509_STORE_CTX_init(trial.context.get(), store, X509_STORE_CTX_get0_cert(context),
                                              X509_STORE_CTX_get0_untrusted(context)) != 1) {
        return trial;
    }
    X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(trial.context.get()), X509_STORE_CTX_get0_param(context));
    trial.verified = X509_verify_cert(trial.context.get()) == 1;
    return trial;
}

// A verified trial's chain is handed to `context` as its verified chain:
// the real verification would repeat every signature check for the same
// answer. Only when `context` has no verification callback of its own
// (libcurl sets none), since such a callback would then not be called.
bool handOver(Trial& trial, X509_STORE_CTX* context) {
    if (X509_STORE_CTX_get_verify_cb(trial.context.get()) != X509_STORE_CTX_get_verify_cb(context)) {
        return false;
    }
    STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(trial.context.get());
    if (chain == nullptr) {
        return false;
    }
    X509_STORE_CTX_set0_verified_chain(context, chain);
    X509_STORE_CTX_set_error(context, X509_V_OK);
    X509_VERIFY_PARAM_move_peername(X509_STORE_CTX_get0_param(context), X509_STORE_CTX_get0_param(trial.context.get()));
    return true;
}

// The bundle's certificates that can issue a certificate named in `names`,
// and those that can issue them, on up to self-issued ones.
std::vector<const BundleCertificate*> candidates(const CertificateBundle& bundle,
                                                 const std::vector<std::string>& names) {
    std::vector<std::string_view> pending(names.begin(), names.end());
    std::vector<std::string_view> seen;
    std::vector<const BundleCertificate*> chosen;
    while (!pending.empty()) {
        const std::string_view name = pending.back();
        pending.pop_back();
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            continue;
        }
        seen.push_back(name);
        for (const BundleCertificate* certificate : bundle.withSubject(name)) {
            if (std::find(chosen.begin(), chosen.end(), certificate) == chosen.end()) {
                chosen.push_back(certificate);
                if (!certificate->selfIssued()) {
                    pending.push_back(certificate->issuer);
                }
            }
        }
    }
    // In bundle order, as the loader would add them.
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

// Decodes the candidates as the loader decodes their blocks; nothing when
// one does not decode (the loader would then refuse the whole bundle).
std::optional<std::vector<Certificate>> decoded(const std::vector<const BundleCertificate*>& chosen) {
    std::vector<Certificate> certificates;
    for (const BundleCertificate* entry : chosen) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(entry->der.data());
        const auto length = static_cast<long>(entry->der.size());
        Certificate certificate(entry->form == BundleCertificate::Form::trusted ? d2i_X509_AUX(nullptr, &bytes, length)
                                                                                : d2i_X509(nullptr, &bytes, length));
        if (!certificate) {
            return std::nullopt;
        }
        certificates.push_back(std::move(certificate));
    }
    return certificates;
}

// What OpenSSL's own loader adds from a bundle file: every certificate and
// CRL, or nothing when any block fails.
void addWholeBundle(X509_STORE* store, const std::string& text) {
    const std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) {
        return;
    }
    const std::unique_ptr<STACK_OF(X509_INFO), InfoStackDeleter> infos(
        PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, const_cast<char*>("")));
    for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        if ((info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) != 1) ||
            (info->crl != nullptr && X509_STORE_add_crl(store, info->crl) != 1)) {
            return;
        }
    }
}

// A store like `context`'s own (the same directories), holding `extra`.
std::unique_ptr<X509_STORE, StoreDeleter> directoriesWith(const TrustStoreLocations& locations,
                                                          const std::vector<Certificate>& extra) {
    std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
    if (!store ||
        (!locations.directories.empty() && X509_STORE_load_path(store.get(), locations.directories.c_str()) != 1)) {
        return nullptr;
    }
    for (const Certificate& certificate : extra) {
        if (X509_STORE_add_cert(store.get(), certificate.get()) != 1) {
            return nullptr;
        }
    }
    return store;
}

// Adds to `context`'s store what the bundle contributes to this chain:
// the candidates when they verify it (then the verified trial is given
// back), else the whole bundle, so that the verdict is the whole trust
// store's either way.
std::optional<Trial> addFromBundle(X509_STORE_CTX* context, const TrustStoreLocations& locations,
                                   X509_STORE_CTX* tried) {
    const LoadedBundle* loaded = loadedBundle(locations);
    if (loaded == nullptr) {
        return std::nullopt;  // an unreadable bundle adds nothing, as with the loader
    }
    X509_STORE* store = X509_STORE_CTX_get0_store(context);
    if (loaded->index->regular()) {
        if (auto chosen = decoded(candidates(*loaded->index, issuersNeeded(context, tried)));
            chosen && !chosen->empty()) {
            if (auto scratch = directoriesWith(locations, *chosen)) {
                Trial trial = tryVerifying(context, scratch.get());
                trial.ownStore = std::move(scratch);
                if (trial.verified) {
                    const bool added = std::all_of(chosen->begin(), chosen->end(), [store](const Certificate& c) {
                        return X509_STORE_add_cert(store, c.get()) == 1;
                    });
                    if (added) {
                        return trial;
                    }
                }
            }
        }
    }
    addWholeBundle(store, *loaded->text);
    return std::nullopt;
}

// A certificate names its hosts in subjectAltName. libcurl would fall back
// to the subject's common name, a practice long given up; without the
// extension there is nothing the host name may match.
bool namesItsHosts(X509* leaf) { return X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1) >= 0; }

int verifyCallback(X509_STORE_CTX* context, void* argument) {
    return verifyAgainstTrustStore(context, *static_cast<const TrustStoreLocations*>(argument));
}

CURLcode installVerifier(CURL*, void* sslContext, void* locations) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), verifyCallback, locations);
    return CURLE_OK;
}

}  // namespace

int verifyAgainstTrustStore(X509_STORE_CTX* context, const TrustStoreLocations& locations) {
    bool handedOver = false;
    if (locations.bundleFile) {
        Trial withoutBundle = tryVerifying(context, X509_STORE_CTX_get0_store(context));
        if (withoutBundle.verified) {
            handedOver = handOver(withoutBundle, context);
        } else {
            // Parsing leaves errors behind that are not the verdict's.
            ERR_set_mark();
            // A store of the directories and the candidates holds what the
            // context's store now holds, so its verdict is the same.
            if (auto verified = addFromBundle(context, locations, withoutBundle.context.get())) {
                handedOver = handOver(*verified, context);
            }
            ERR_pop_to_mark();
        }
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

Result<TrustStoreLocations> TrustStoreLocations::from(const Lookup& variable, const SystemDefaults& system,
                                                      std::chrono::milliseconds pipeLimit) {
    const auto nonEmpty = [&variable](const char* name) -> const char* {
        const char* value = variable(name);
        return value != nullptr && *value != '\0' ? value : nullptr;
    };
    TrustStoreLocations locations;
    const char* fileVariable = X509_get_default_cert_file_env();
    if (const char* file = nonEmpty(fileVariable)) {
        auto opened = openNamedBundle(file, pipeLimit);
        if (!opened) {
            return Error{std::string("cannot read the certificate bundle ") + fileVariable + "=" + file + ": " +
                         opened.error().message};
        }
        locations.bundleFile = file;
        if (opened->has_value()) {
            locations.loaded->read = true;
            locations.loaded->text = std::move(**opened);
        }
    } else if (::access(system.bundleFile.c_str(), R_OK) == 0) {
        // The system's bundle is optional: some containers only have the
        // hashed directory.
        locations.bundleFile = system.bundleFile;
    }
    const char* directories = nonEmpty(X509_get_default_cert_dir_env());
    locations.directories = directories != nullptr ? directories : system.directories;
    return locations;
}

Result<TrustStoreLocations> TrustStoreLocations::fromProcess() {
    return from([](const char* name) { return static_cast<const char*>(std::getenv(name)); },
                {X509_get_default_cert_file(), X509_get_default_cert_dir()});
}

Result<void> applyTrustStore(CURL* handle, const TrustStoreLocations& locations) {
    const char* directories = locations.directories.empty() ? nullptr : locations.directories.c_str();
    CurlOptions options(handle);
    // No file up front (libcurl would otherwise load its built-in default);
    // the directories are cheap and looked up on demand.
    options.set(CURLOPT_CAINFO, static_cast<const char*>(nullptr))
        .set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr))
        .set(CURLOPT_CAPATH, directories)
        .set(CURLOPT_PROXY_CAPATH, directories)
        .set(CURLOPT_SSL_CTX_FUNCTION, installVerifier)
        .set(CURLOPT_SSL_CTX_DATA, const_cast<TrustStoreLocations*>(&locations))
        .set(CURLOPT_SSL_VERIFYPEER, 1L)
        .set(CURLOPT_SSL_VERIFYHOST, 2L)
        .set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L)
        .set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    return options.outcome("cannot set up certificate verification");
}

}  // namespace registration
