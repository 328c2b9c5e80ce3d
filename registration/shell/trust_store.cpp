// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "shell/trust_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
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

#include "core/failure_text.h"
#include "process/process_environment.h"
#include "shell/certificate_bundle.h"
#include "shell/curl_handles.h"
#include "shell/openssl_handles.h"

namespace registration {

struct TrustStore::Bundle {
    bool read = false;                ///< the file has been read, or reading it has failed
    std::optional<std::string> text;  ///< the bundle's bytes, once read
    std::optional<Error> failure;     ///< why they could not be read
    std::optional<CertificateBundle> index;
};

namespace {

using Clock = std::chrono::steady_clock;

/// What a read takes at a time; on the heap, since a verification runs
/// deep in libcurl's stack, which may be small.
constexpr std::size_t kReadChunk = std::size_t{1} << 16;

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

FileDescriptor openForReading(const char* path) {
    return FileDescriptor(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
}

/// The bounds of one read to the end.
struct ReadBounds {
    bool pipe = false;  ///< waited for with poll, until `deadline`
    Clock::time_point deadline;
    std::chrono::milliseconds limit{0};  ///< what `deadline` was set from, for the reason
    std::size_t largest = 0;
};

// Reads `fd` to its end. A pipe is waited for with poll; a regular file
// never blocks.
Result<std::string> readToEnd(int fd, const ReadBounds& bounds) {
    std::string text;
    for (;;) {
        if (bounds.pipe) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(bounds.deadline - Clock::now());
            pollfd waiting{fd, POLLIN, 0};
            const int ready = left.count() > 0 ? ::poll(&waiting, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0) {
                return Error{systemError(errno)};
            }
            if (ready == 0) {
                return Error{bundlePipeTimeoutReason(bounds.limit.count())};
            }
        }
        // One byte past the bound is enough to know it is passed.
        const std::size_t used = text.size();
        const std::size_t room = std::min(kReadChunk, bounds.largest + 1 - used);
        text.resize(used + room);
        const ssize_t count = ::read(fd, text.data() + used, room);
        const int readError = errno;
        text.resize(used + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
        if (text.size() > bounds.largest) {
            return Error{bundleTooLargeReason(bounds.largest)};
        }
        if (count == 0) {
            text.shrink_to_fit();
            return text;
        }
        if (count < 0 && readError != EINTR && !(bounds.pipe && readError == EAGAIN)) {
            return Error{systemError(readError)};
        }
    }
}

// Opens a bundle named by the user. A regular file is left to be read on
// demand (nothing when the directories verify); a pipe is read now, since
// it can be read only once; anything else would block or never end.
Result<std::optional<std::string>> openNamedBundle(const char* path, const BundleReadLimits& limits) {
    struct stat status = {};
    if (::stat(path, &status) != 0) {
        return Error{systemError(errno)};
    }
    if (S_ISDIR(status.st_mode)) {
        return Error{systemError(EISDIR)};
    }
    if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode)) {
        return Error{bundleNotFileOrPipeReason()};
    }
    const auto deadline = Clock::now() + limits.pipe;
    const FileDescriptor fd = openForReading(path);
    if (fd.get() < 0) {
        return Error{systemError(errno)};
    }
    if (::fstat(fd.get(), &status) != 0) {
        return Error{systemError(errno)};
    }
    if (S_ISREG(status.st_mode)) {
        if (static_cast<std::uintmax_t>(status.st_size) > limits.largest) {
            return Error{bundleTooLargeReason(limits.largest)};
        }
        return std::optional<std::string>{};
    }
    if (!S_ISFIFO(status.st_mode)) {
        return Error{bundleNotFileOrPipeReason()};
    }
    auto text = readToEnd(fd.get(), {true, deadline, limits.pipe, limits.largest});
    if (!text) {
        return std::move(text).error();
    }
    return std::optional<std::string>(std::move(*text));
}

// A regular file's bytes, read now; anything else is refused, since it
// could block.
Result<std::string> readRegularFile(const char* path, std::size_t largest) {
    const FileDescriptor fd = openForReading(path);
    struct stat status = {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
        return Error{systemError(errno)};
    }
    if (!S_ISREG(status.st_mode)) {
        return Error{bundleNotRegularFileReason()};
    }
    return readToEnd(fd.get(), {false, {}, {}, largest});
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
    for (STACK_OF(X509)* stack : {X509_STORE_CTX_get0_untrusted(context), built}) {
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
        Certificate certificate(entry->form == BundleCertificate::Form::Trusted ? d2i_X509_AUX(nullptr, &bytes, length)
                                                                                : d2i_X509(nullptr, &bytes, length));
        if (!certificate) {
            return std::nullopt;
        }
        certificates.push_back(std::move(certificate));
    }
    return certificates;
}

/// The password that the PEM readers are given: none, in a buffer they may
/// write to, as their interface asks. Certificates are never encrypted.
char* noPassword() {
    static char none[1] = "";
    none[0] = '\0';
    return none;
}

// What OpenSSL's own loader adds from a bundle file: every certificate and
// CRL, or nothing when any block fails.
void addWholeBundle(X509_STORE* store, const std::string& text) {
    const Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) {
        return;
    }
    const std::unique_ptr<STACK_OF(X509_INFO), InfoStackDeleter> infos(
        PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, noPassword()));
    for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        if ((info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) != 1) ||
            (info->crl != nullptr && X509_STORE_add_crl(store, info->crl) != 1)) {
            return;
        }
    }
}

// ------------------------------------------------------ hashed directories

// Adds the certificates of one hashed file to `store`, as OpenSSL's file
// loader does: every PEM certificate up to the end; false when there is
// none, or a block fails (those before it stay added, as there).
bool addHashedFile(X509_STORE* store, const std::string& text) {
    const Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) {
        return false;
    }
    for (int count = 0;; ++count) {
        ERR_set_mark();
        Certificate certificate(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, noPassword()));
        if (!certificate) {
            const bool atEnd = count > 0 && ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
            ERR_pop_to_mark();
            return atEnd;
        }
        ERR_pop_to_mark();
        if (X509_STORE_add_cert(store, certificate.get()) != 1) {
            return false;
        }
    }
}

// Loads `directory`/HASH.0, .1, ... up to the first that is missing. Only
// a regular file is read: anything else, a FIFO above all, is passed over
// as a file that cannot be read or loaded is, and the next one is tried.
// (OpenSSL 3.0's own lookup stops at such a file, later ones go on; one
// rule here, so that the verdict is the same on every release.)
void loadHashedFiles(X509_STORE* store, std::string_view directory, unsigned long hash) {
    char name[32];
    for (int suffix = 0;; ++suffix) {
        std::snprintf(name, sizeof name, "/%08lx.%d", hash, suffix);
        std::string path(directory);
        path.append(name);
        struct stat status = {};
        if (::stat(path.c_str(), &status) != 0) {
            return;
        }
        if (const auto text = readRegularFile(path.c_str(), kLargestBundle)) {
            (void)addHashedFile(store, *text);
        }
    }
}

// A certificate of `name` already in the store, given to the caller as
// OpenSSL's own lookups give one: the store keeps the reference.
bool takeFromStore(X509_STORE* store, const X509_NAME* name, X509_OBJECT* found) {
    if (X509_STORE_lock(store) != 1) {
        return false;
    }
    X509_OBJECT* object = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* certificate = object != nullptr ? X509_OBJECT_get0_X509(object) : nullptr;
    const bool set = certificate != nullptr && X509_OBJECT_set1_X509(found, certificate) == 1;
    X509_STORE_unlock(store);
    if (set) {
        // The caller takes its own reference of what it is given.
        X509_free(certificate);
    }
    return set;
}

// The lookup of certificates by subject in the hashed directories, as
// OpenSSL's directory lookup does it: directory by directory, the files
// named by the subject's hash, until one holds a certificate of it.
int lookUpInDirectoriesOrThrow(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
    const auto* directories = static_cast<const std::string*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    int hashed = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &hashed);
    if (type != X509_LU_X509 || directories == nullptr || store == nullptr || hashed == 0) {
        return 0;
    }
    std::string_view rest = *directories;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view directory = rest.substr(0, colon);
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
        if (directory.empty()) {
            continue;
        }
        loadHashedFiles(store, directory, hash);
        if (takeFromStore(store, name, found)) {
            // Files that held nothing or failed leave errors that are not
            // the verdict's.
            ERR_clear_error();
            return 1;
        }
    }
    return 0;
}

// Called by OpenSSL: nothing may unwind through its frames. A lookup
// that fails finds nothing.
int lookUpInDirectories(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
    try {
        return lookUpInDirectoriesOrThrow(lookup, type, name, found);
    } catch (...) {
        return 0;
    }
}

X509_LOOKUP_METHOD* directoryLookupMethod() {
    static X509_LOOKUP_METHOD* const method = [] {
        X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("hashed directories, regular files only");
        if (made != nullptr && X509_LOOKUP_meth_set_get_by_subject(made, lookUpInDirectories) != 1) {
            X509_LOOKUP_meth_free(made);
            made = nullptr;
        }
        return made;
    }();
    return method;
}

// Gives `store` the directories' lookup, once. False when it cannot be
// made (out of memory).
bool addDirectoryLookup(X509_STORE* store, std::string& directories) {
    if (directories.empty()) {
        return true;
    }
    X509_LOOKUP_METHOD* method = directoryLookupMethod();
    X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
    return lookup != nullptr && X509_LOOKUP_set_method_data(lookup, &directories) == 1;
}

// ------------------------------------------------------------ verification

// A store like `context`'s own (the same directories), holding `extra`.
std::unique_ptr<X509_STORE, StoreDeleter> directoriesWith(std::string& directories,
                                                          const std::vector<Certificate>& extra) {
    std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
    if (!store || !addDirectoryLookup(store.get(), directories)) {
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
std::optional<Trial> addFromBundle(X509_STORE_CTX* context, const CertificateBundle& index, const std::string& text,
                                   std::string& directories, X509_STORE_CTX* tried) {
    X509_STORE* store = X509_STORE_CTX_get0_store(context);
    if (index.regular()) {
        if (auto chosen = decoded(candidates(index, issuersNeeded(context, tried))); chosen && !chosen->empty()) {
            if (auto scratch = directoriesWith(directories, *chosen)) {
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
    addWholeBundle(store, text);
    return std::nullopt;
}

// A certificate names its hosts in subjectAltName. libcurl would fall back
// to the subject's common name, a practice long given up; without the
// extension there is nothing the host name may match.
bool namesItsHosts(X509* leaf) { return X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1) >= 0; }

// Called by OpenSSL: nothing may unwind through its frames. Only memory
// can run out here, and a chain that could not be checked is refused.
int verifyCallback(X509_STORE_CTX* context, void* argument) {
    try {
        return verifyAgainstTrustStore(context, *static_cast<TrustStore*>(argument));
    } catch (...) {
        X509_STORE_CTX_set_error(context, X509_V_ERR_OUT_OF_MEM);
        return 0;
    }
}

CURLcode installVerifier(CURL*, void* sslContext, void* trust) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), verifyCallback, trust);
    return CURLE_OK;
}

}  // namespace

const TrustStore::Bundle* TrustStore::readBundle() {
    Bundle& bundle = *bundle_;
    if (!bundle.read) {
        bundle.read = true;
        auto text = readRegularFile(locations_.bundleFile->c_str(), limits_.largest);
        if (text) {
            bundle.text = std::move(*text);
        } else {
            bundle.failure = unreadableBundle(bundleVariable_, *locations_.bundleFile, text.error().message);
        }
    }
    if (!bundle.text) {
        return nullptr;
    }
    if (!bundle.index) {
        bundle.index.emplace(*bundle.text);
    }
    return &bundle;
}

int verifyAgainstTrustStore(X509_STORE_CTX* context, TrustStore& trust) {
    if (!addDirectoryLookup(X509_STORE_CTX_get0_store(context), trust.locations_.directories)) {
        X509_STORE_CTX_set_error(context, X509_V_ERR_OUT_OF_MEM);
        return 0;
    }
    bool handedOver = false;
    bool bundleUnread = false;
    if (trust.locations_.bundleFile) {
        Trial withoutBundle = tryVerifying(context, X509_STORE_CTX_get0_store(context));
        if (withoutBundle.verified) {
            handedOver = handOver(withoutBundle, context);
        } else {
            // Parsing leaves errors behind that are not the verdict's.
            ERR_set_mark();
            if (const TrustStore::Bundle* bundle = trust.readBundle()) {
                // A store of the directories and the candidates holds what
                // the context's store now holds, so its verdict is the same.
                if (auto verified = addFromBundle(context, *bundle->index, *bundle->text, trust.locations_.directories,
                                                  withoutBundle.context.get())) {
                    handedOver = handOver(*verified, context);
                }
            } else {
                bundleUnread = true;  // it adds nothing, as with the loader
            }
            ERR_pop_to_mark();
        }
    }
    if (!handedOver && X509_verify_cert(context) != 1) {
        trust.refusedUnread_ = trust.refusedUnread_ || bundleUnread;
        return 0;
    }
    if (!namesItsHosts(X509_STORE_CTX_get0_cert(context))) {
        X509_STORE_CTX_set_error(context, X509_V_ERR_HOSTNAME_MISMATCH);
        return 0;
    }
    return 1;
}

TrustStore::TrustStore(TrustStoreLocations locations, BundleReadLimits limits)
    : locations_(std::move(locations)), limits_(limits), bundle_(std::make_unique<Bundle>()) {}

TrustStore::TrustStore(TrustStore&&) noexcept = default;
TrustStore& TrustStore::operator=(TrustStore&&) noexcept = default;
TrustStore::~TrustStore() = default;

std::optional<Error> TrustStore::takeBundleFailure() {
    if (!std::exchange(refusedUnread_, false)) {
        return std::nullopt;
    }
    return bundle_->failure;
}

Result<TrustStore> TrustStore::from(const EnvironmentLookup& variable, const SystemDefaults& system,
                                    BundleReadLimits limits) {
    const auto nonEmpty = [&variable](const char* name) -> const char* {
        const char* value = variable(name);
        return value != nullptr && *value != '\0' ? value : nullptr;
    };
    TrustStore trust({}, limits);
    const char* fileVariable = X509_get_default_cert_file_env();
    if (const char* file = nonEmpty(fileVariable)) {
        auto opened = openNamedBundle(file, limits);
        if (!opened) {
            return unreadableBundle(fileVariable, file, opened.error().message);
        }
        trust.locations_.bundleFile = file;
        trust.bundleVariable_ = fileVariable;
        if (opened->has_value()) {
            trust.bundle_->read = true;
            trust.bundle_->text = std::move(**opened);
        }
    } else if (::access(system.bundleFile.c_str(), R_OK) == 0) {
        // The system's bundle is optional: some containers only have the
        // hashed directory.
        trust.locations_.bundleFile = system.bundleFile;
    }
    const char* directories = nonEmpty(X509_get_default_cert_dir_env());
    trust.locations_.directories = directories != nullptr ? directories : system.directories;
    return trust;
}

Result<TrustStore> TrustStore::fromProcess() {
    return from(processEnvironment(), {X509_get_default_cert_file(), X509_get_default_cert_dir()});
}

Result<void> applyTrustStore(CURL* handle, TrustStore& trust) {
    CurlOptions options(handle);
    // No file and no directory up front: libcurl would otherwise load its
    // built-in default, and give the directories to OpenSSL's own lookup,
    // which opens a FIFO and waits. The verifier looks them up itself.
    options.set(CURLOPT_CAINFO, static_cast<const char*>(nullptr))
        .set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr))
        .set(CURLOPT_CAPATH, static_cast<const char*>(nullptr))
        .set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr))
        .set(CURLOPT_SSL_CTX_FUNCTION, installVerifier)
        .set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&trust))
        .set(CURLOPT_SSL_VERIFYPEER, 1L)
        .set(CURLOPT_SSL_VERIFYHOST, 2L)
        .set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L)
        .set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    return options.outcome(verificationSetUpFailure());
}

}  // namespace registration
