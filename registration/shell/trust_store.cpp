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
#include <sys/stat.h>
#include <unistd.h>

#include "shell/certificate_bundle.h"
#include "shell/curl_handles.h"
#include "shell/openssl_handles.h"

namespace registration {

struct TrustStore::Bundle {
    bool read = false;                ///< the file has been read, or reading it has failed
    std::optional<std::string> text;  ///< the bundle's bytes, once read
    std::optional<Error> failure;     ///< why they could not be read
    std::optional<CertificateBundle> index;
    /// Set when the index cannot stand for OpenSSL's loader: the bundle is
    /// not regular, or a certificate it found does not parse.
    bool needsLoader = false;
    /// What OpenSSL's loader took from the whole bundle, once it has run:
    /// null when it refused the bundle.
    std::optional<std::unique_ptr<STACK_OF(X509_INFO), InfoStackDeleter>> loaded;
};

namespace {

// The bundle as the user named it: "VARIABLE=path", or the path alone for
// the system's, which no variable names.
std::string namedBundle(std::string_view variable, std::string_view path) {
    std::string named(variable);
    if (!named.empty()) {
        named.push_back('=');
    }
    named.append(path);
    return named;
}

Error unreadableBundle(std::string_view variable, std::string_view path, std::string_view reason) {
    return Error{"cannot read the certificate bundle " + namedBundle(variable, path) + ": " + std::string(reason)};
}

Error notFileOrPipe() { return Error{"not a regular file or a pipe"}; }

Error tooLarge(std::size_t largestBytes) { return Error{"larger than " + std::to_string(largestBytes >> 20) + " MiB"}; }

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

// Opened so that a FIFO put where a regular file was looked for cannot
// hold the open; a pipe that is to be read is opened to wait for its writer.
FileDescriptor openForReading(const char* path, bool wait = false) {
    return FileDescriptor(::open(path, O_RDONLY | (wait ? 0 : O_NONBLOCK) | O_CLOEXEC | O_NOCTTY));
}

// Reads `fd` to its end into `text`, whose room is kept from one use to
// the next. `expected` is the size the file is known to have, if any: one
// read then fills a buffer made at that size, and one more finds the end.
Result<void> readToEnd(int fd, std::size_t largest, std::size_t expected, std::string& text) {
    text.clear();
    text.reserve(std::min(expected, largest) + 1);
    for (;;) {
        const std::size_t used = text.size();
        // One byte past the bound is enough to know it is passed.
        const std::size_t room =
            std::min(text.capacity() > used ? text.capacity() - used : kReadChunk, largest + 1 - used);
        ssize_t count = 0;
        int readError = 0;
        text.resize_and_overwrite(used + room, [&](char* data, std::size_t) {
            count = ::read(fd, data + used, room);
            readError = errno;
            return used + static_cast<std::size_t>(std::max<ssize_t>(count, 0));
        });
        if (text.size() > largest) {
            return tooLarge(largest);
        }
        if (count == 0) {
            return {};
        }
        if (count < 0 && readError != EINTR) {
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
        return notFileOrPipe();
    }
    const FileDescriptor fd = openForReading(path, S_ISFIFO(status.st_mode));
    if (fd.get() < 0) {
        return Error{systemError(errno)};
    }
    if (::fstat(fd.get(), &status) != 0) {
        return Error{systemError(errno)};
    }
    if (S_ISREG(status.st_mode)) {
        if (static_cast<std::uintmax_t>(status.st_size) > limits.largest) {
            return tooLarge(limits.largest);
        }
        return std::optional<std::string>{};
    }
    if (!S_ISFIFO(status.st_mode)) {
        return notFileOrPipe();
    }
    std::string text;
    if (auto read = readToEnd(fd.get(), limits.largest, 0, text); !read) {
        return std::move(read).error();
    }
    return std::optional<std::string>(std::move(text));
}

// A regular file's bytes, read now into `text`; anything else is refused,
// as one that cannot be read.
Result<void> readRegularFile(const char* path, std::size_t largest, std::string& text) {
    const FileDescriptor fd = openForReading(path);
    struct stat status = {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
        return Error{systemError(errno)};
    }
    if (!S_ISREG(status.st_mode)) {
        return Error{"not a regular file"};
    }
    return readToEnd(fd.get(), largest, static_cast<std::size_t>(status.st_size), text);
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

// A certificate the scanner found, parsed as OpenSSL's loader parses its
// block; null when it does not parse.
Certificate parsed(const BundleCertificate& entry) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(entry.der.data());
    const auto length = static_cast<long>(entry.der.size());
    return Certificate(entry.form == BundleCertificate::Form::Trusted ? d2i_X509_AUX(nullptr, &bytes, length)
                                                                      : d2i_X509(nullptr, &bytes, length));
}

/// The password that the PEM readers are given: none, in a buffer they may
/// write to, as their interface asks. Certificates are never encrypted.
char* noPassword() {
    static char none[1] = "";
    none[0] = '\0';
    return none;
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

// A certificate names its hosts in subjectAltName. libcurl would fall back
// to the subject's common name, a practice long given up; without the
// extension there is nothing the host name may match.
bool namesItsHosts(X509* leaf) { return X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1) >= 0; }

}  // namespace

// ------------------------------------------------------------ one search

/// One verification's reading and searching of the trust store, for as
/// long as it runs: where it searches, and what it found wanting. The
/// lookups that OpenSSL's verification calls reach it through their trust
/// store.
struct TrustStoreSearch {
    explicit TrustStoreSearch(TrustStore& store) : trust(store) { trust.search_ = this; }
    ~TrustStoreSearch() {
        trust.search_ = nullptr;
        if (trust.searchWatch_ != nullptr && watched != nullptr) {
            trust.searchWatch_->searched();
        }
    }
    TrustStoreSearch(const TrustStoreSearch&) = delete;
    TrustStoreSearch& operator=(const TrustStoreSearch&) = delete;

    /// The search under way in `lookup`'s trust store; null outside a
    /// verification.
    static TrustStoreSearch* of(X509_LOOKUP* lookup) {
        auto* store = static_cast<TrustStore*>(X509_LOOKUP_get_method_data(lookup));
        return store != nullptr ? store->search_ : nullptr;
    }

    /// Tells the watch that the search has moved to `place` (the bundle's
    /// path, or a directory), once per move.
    void searchingIn(std::string_view place, bool inBundle) {
        if (trust.searchWatch_ == nullptr || watched == place.data()) {
            return;
        }
        watched = place.data();
        const std::string within = " within " + std::to_string(trust.handshakeLimit_.count()) + " ms";
        trust.searchWatch_->searching(Error{
            inBundle ? "cannot search the certificate bundle " + namedBundle(trust.bundleVariable_, place) + within
                     : "cannot search the certificate directory " + std::string(place) + within});
    }

    int verify(X509_STORE_CTX* context);
    bool lookUpInBundle(X509_STORE* store, const X509_NAME* name, X509_OBJECT* found);
    bool lookUpInDirectories(X509_STORE* store, const X509_NAME* name, X509_OBJECT* found);

    TrustStore& trust;
    const char* watched = nullptr;  ///< the place last told to the watch
    bool bundleUnread = false;      ///< the bundle was needed and could not be read
    /// An allocation failed, or the index served certificates that a later
    /// one, which does not parse, makes the loader refuse: the chain is
    /// refused whatever the verification says.
    bool broken = false;
    bool servedFromIndex = false;
    /// The hashed file last read: its room is kept, since a directory may
    /// hold many files as large as a bundle.
    std::string fileText;

private:
    bool directoriesVerify(X509_STORE_CTX* context, X509_STORE* store);
    TrustStore::Bundle* bundle();
    void addFromBundle(X509_STORE* store, const X509_NAME* name);
    void addLoaded(X509_STORE* store, TrustStore::Bundle& bundle, const X509_NAME* name);
    void loadHashedFiles(X509_STORE* store, std::string_view directory, unsigned long hash);
    void addHashedFile(X509_STORE* store, std::string_view text);
    void add(X509_STORE* store, X509* certificate) { broken = broken || X509_STORE_add_cert(store, certificate) != 1; }
};

namespace {

Bio reader(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// Called by OpenSSL: nothing may unwind through its frames. A lookup that
// fails finds nothing, and its search refuses the chain.
template <bool (TrustStoreSearch::*lookUp)(X509_STORE*, const X509_NAME*, X509_OBJECT*)>
int lookUpCertificate(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
    TrustStoreSearch* search = TrustStoreSearch::of(lookup);
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (search == nullptr || store == nullptr || type != X509_LU_X509) {
        return 0;
    }
    try {
        return (search->*lookUp)(store, name, found) ? 1 : 0;
    } catch (...) {
        search->broken = true;
        return 0;
    }
}

template <bool (TrustStoreSearch::*lookUp)(X509_STORE*, const X509_NAME*, X509_OBJECT*)>
X509_LOOKUP_METHOD* lookupMethod(const char* name) {
    static X509_LOOKUP_METHOD* const method = [name] {
        X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new(name);
        if (made != nullptr && X509_LOOKUP_meth_set_get_by_subject(made, lookUpCertificate<lookUp>) != 1) {
            X509_LOOKUP_meth_free(made);
            made = nullptr;
        }
        return made;
    }();
    return method;
}

X509_LOOKUP_METHOD* bundleLookup() {
    return lookupMethod<&TrustStoreSearch::lookUpInBundle>("certificate bundle, on demand");
}

X509_LOOKUP_METHOD* directoryLookup() {
    return lookupMethod<&TrustStoreSearch::lookUpInDirectories>("hashed directories, regular files only");
}

// Gives `store` the lookup of `method` over `trust`, after those it has;
// once, as OpenSSL adds a method once. False when it cannot be made (out
// of memory).
bool addLookup(X509_STORE* store, X509_LOOKUP_METHOD* method, TrustStore& trust) {
    X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
    return lookup != nullptr && X509_LOOKUP_set_method_data(lookup, &trust) == 1;
}

}  // namespace

// ---------------------------------------------------------------- bundle

TrustStore::Bundle* TrustStoreSearch::bundle() {
    TrustStore::Bundle& bundle = *trust.bundle_;
    searchingIn(*trust.locations_.bundleFile, true);
    if (!bundle.read) {
        std::string text;
        auto read = readRegularFile(trust.locations_.bundleFile->c_str(), trust.limits_.largest, text);
        bundle.read = true;
        if (read) {
            bundle.text = std::move(text);
        } else {
            bundle.failure =
                unreadableBundle(trust.bundleVariable_, *trust.locations_.bundleFile, read.error().message);
        }
    }
    if (!bundle.text) {
        bundleUnread = true;  // it adds nothing, as with the loader
        return nullptr;
    }
    if (!bundle.index) {
        bundle.index.emplace(*bundle.text);
        bundle.needsLoader = !bundle.index->regular();
    }
    return &bundle;
}

// What OpenSSL's own loader takes from the bundle for `name`: its
// certificates of that subject, found through the index where the index
// stands for the loader, else among all that the loader took.
void TrustStoreSearch::addFromBundle(X509_STORE* store, const X509_NAME* name) {
    TrustStore::Bundle* found = bundle();
    if (found == nullptr) {
        return;
    }
    if (!found->needsLoader) {
        std::vector<Certificate> certificates;
        for (const BundleCertificate* entry : found->index->withSubject(encodedName(name))) {
            certificates.push_back(parsed(*entry));
            if (!certificates.back()) {
                // The loader refuses the whole bundle for it.
                found->needsLoader = true;
                broken = broken || servedFromIndex;
                break;
            }
        }
        if (!found->needsLoader) {
            servedFromIndex = servedFromIndex || !certificates.empty();
            for (const Certificate& certificate : certificates) {
                add(store, certificate.get());
            }
            return;
        }
    }
    addLoaded(store, *found, name);
}

// The loader runs over the whole bundle once. Every certificate and CRL, or nothing when any block fails, as it loads a
// file; only certificates are served, since no verification here checks
// revocation.
void TrustStoreSearch::addLoaded(X509_STORE* store, TrustStore::Bundle& bundle, const X509_NAME* name) {
    if (!bundle.loaded) {
        const Bio bio = reader(*bundle.text);
        std::unique_ptr<STACK_OF(X509_INFO), InfoStackDeleter> infos(
            bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, noPassword()) : nullptr);
        if (!bio) {
            broken = true;
            return;
        }
        bundle.loaded = std::move(infos);
    }
    STACK_OF(X509_INFO)* infos = bundle.loaded->get();
    for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
        X509* certificate = sk_X509_INFO_value(infos, i)->x509;
        if (certificate != nullptr && X509_NAME_cmp(X509_get_subject_name(certificate), name) == 0) {
            add(store, certificate);
        }
    }
}

bool TrustStoreSearch::lookUpInBundle(X509_STORE* store, const X509_NAME* name, X509_OBJECT* found) {
    addFromBundle(store, name);
    return takeFromStore(store, name, found);
}

// ------------------------------------------------------ hashed directories

// Adds the certificates of one hashed file to `store`, as OpenSSL's file
// loader does: every PEM certificate up to the end, or up to a block that
// fails (those before it stay added, as there). A file without a BEGIN
// line anywhere holds nothing for that reader, which would go through it a
// line at a time.
void TrustStoreSearch::addHashedFile(X509_STORE* store, std::string_view text) {
    if (text.find("-----BEGIN ") == std::string_view::npos) {
        return;
    }
    const Bio bio = reader(text);
    if (!bio) {
        broken = true;
        return;
    }
    for (;;) {
        ERR_set_mark();
        Certificate certificate(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, noPassword()));
        ERR_pop_to_mark();
        if (!certificate) {
            return;
        }
        add(store, certificate.get());
    }
}

// Loads `directory`/HASH.0, .1, ... up to the first that is missing. Only a regular file is read: anything
// else, a FIFO above all, is passed over as a file that cannot be read or
// loaded is, and the next one is tried. (OpenSSL 3.0's own lookup stops at
// such a file, later ones go on; one rule here, so that the verdict is the
// same on every release.)
void TrustStoreSearch::loadHashedFiles(X509_STORE* store, std::string_view directory, unsigned long hash) {
    searchingIn(directory, false);
    char name[32];
    for (int suffix = 0;; ++suffix) {
        std::snprintf(name, sizeof name, "/%08lx.%d", hash, suffix);
        std::string path(directory);
        path.append(name);
        struct stat status = {};
        if (::stat(path.c_str(), &status) != 0) {
            return;
        }
        if (readRegularFile(path.c_str(), kLargestBundle, fileText)) {
            addHashedFile(store, fileText);
        }
    }
}

// The lookup of certificates by subject in the hashed directories, as
// OpenSSL's directory lookup does it: directory by directory, the files
// named by the subject's hash, until one holds a certificate of it.
bool TrustStoreSearch::lookUpInDirectories(X509_STORE* store, const X509_NAME* name, X509_OBJECT* found) {
    int hashed = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &hashed);
    if (hashed == 0) {
        return false;
    }
    std::string_view rest = trust.locations_.directories;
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
            return true;
        }
    }
    return false;
}

// ------------------------------------------------------------ verification

// Whether the directories alone verify `context`'s chain: a verification
// in a scratch context over a store of their own, with the same leaf, peer
// chain and parameters. It only chooses where the real one looks: the
// bundle is read, and the verification looks there first, only when they
// do not. When they do, the certificates the trial took from them are
// given to `store` as well, so that the real verification, asking for the
// same names, reads and parses no file again.
bool TrustStoreSearch::directoriesVerify(X509_STORE_CTX* context, X509_STORE* store) {
    if (trust.locations_.directories.empty()) {
        return false;
    }
    const std::unique_ptr<X509_STORE, StoreDeleter> scratch(X509_STORE_new());
    if (!scratch || !addLookup(scratch.get(), directoryLookup(), trust)) {
        return false;
    }
    const std::unique_ptr<X509_STORE_CTX, StoreContextDeleter> trial(X509_STORE_CTX_new());
    if (!trial || X509_STORE_CTX_init(trial.get(), scratch.get(), X509_STORE_CTX_get0_cert(context),
                                      X509_STORE_CTX_get0_untrusted(context)) != 1) {
        return false;
    }
    if (X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(trial.get()), X509_STORE_CTX_get0_param(context)) != 1) {
        return false;
    }
    ERR_set_mark();
    const bool verified = X509_verify_cert(trial.get()) == 1;
    ERR_pop_to_mark();
    if (!verified || broken) {
        return false;
    }
    STACK_OF(X509_OBJECT)* taken = X509_STORE_get0_objects(scratch.get());
    for (int i = 0; i < sk_X509_OBJECT_num(taken); ++i) {
        if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(taken, i))) {
            add(store, certificate);
        }
    }
    return true;
}

int TrustStoreSearch::verify(X509_STORE_CTX* context) {
    X509_STORE* store = X509_STORE_CTX_get0_store(context);
    // The directories are looked up a certificate at a time, while parsing
    // every certificate of a system bundle costs tens of milliseconds: the
    // bundle only where the directories alone cannot verify the chain.
    const bool withBundle = trust.locations_.bundleFile.has_value() && !directoriesVerify(context, store);
    // The bundle first, as when it is loaded whole: OpenSSL then asks the
    // lookups only for a subject it does not hold, and is served only the
    // bundle's certificates of that subject.
    if ((withBundle && !addLookup(store, bundleLookup(), trust)) ||
        (!trust.locations_.directories.empty() && !addLookup(store, directoryLookup(), trust))) {
        X509_STORE_CTX_set_error(context, X509_V_ERR_OUT_OF_MEM);
        return 0;
    }
    bool verified = false;
    if (!broken) {
        // Parsing leaves errors behind that are not the verdict's.
        ERR_set_mark();
        verified = X509_verify_cert(context) == 1;
        ERR_pop_to_mark();
    }
    if (broken) {
        X509_STORE_CTX_set_error(context, X509_V_ERR_OUT_OF_MEM);
        return 0;
    }
    if (!verified) {
        if (bundleUnread) {
            trust.failure_ = trust.bundle_->failure;
        }
        return 0;
    }
    if (!namesItsHosts(X509_STORE_CTX_get0_cert(context))) {
        X509_STORE_CTX_set_error(context, X509_V_ERR_HOSTNAME_MISMATCH);
        return 0;
    }
    return 1;
}

int verifyAgainstTrustStore(X509_STORE_CTX* context, TrustStore& trust) {
    TrustStoreSearch search(trust);
    // The store knows the search only while it lasts: its destructor takes
    // the address back, which clang-tidy 21's analyser does not follow.
    // NOLINTNEXTLINE(clang-analyzer-core.StackAddressEscape)
    return search.verify(context);
}

namespace {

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
    auto* context = static_cast<SSL_CTX*>(sslContext);
    SSL_CTX_set_cert_verify_callback(context, verifyCallback, trust);
    // libcurl 8.23 lets the handshake finish whatever the verification said
    // and then judges the chain by SSL_get_verify_result alone. That result
    // stays "ok" when libssl fails to set a verification up (out of
    // memory) and never calls the verifier. In peer mode libssl itself
    // ends the handshake unless a verification accepted the chain.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, SSL_CTX_get_verify_callback(context));
    return CURLE_OK;
}

}  // namespace

TrustStore::TrustStore(TrustStoreLocations locations, BundleReadLimits limits)
    : locations_(std::move(locations)), limits_(limits), bundle_(std::make_unique<Bundle>()) {}

TrustStore::TrustStore(TrustStore&&) noexcept = default;
TrustStore& TrustStore::operator=(TrustStore&&) noexcept = default;
TrustStore::~TrustStore() = default;

std::optional<Error> TrustStore::takeFailure() { return std::exchange(failure_, std::nullopt); }

void TrustStore::watchSearches(SearchWatch* watch, std::chrono::milliseconds limit) {
    searchWatch_ = watch;
    handshakeLimit_ = limit;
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

Result<TrustStore> TrustStore::fromEnvironment(const EnvironmentLookup& variable) {
    return from(variable, {X509_get_default_cert_file(), X509_get_default_cert_dir()});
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
    return options.outcome("cannot set up certificate verification");
}

}  // namespace registration
