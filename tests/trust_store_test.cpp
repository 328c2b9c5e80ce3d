// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// The trust store: where it is found, how its files are read, and that a
// chain's verdict with the bundle looked up on demand is the verdict of
// OpenSSL's own bundle loader over the whole file; and what an OpenSSL call
// that fails for want of memory makes of the search.

#include "shell/trust_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/certificate_bundle.h"
#include "shell/openssl_handles.h"
#include "support/fixed_environment.h"
#include "support/openssl_test_handles.h"
#include "support/scratch_dir.h"

namespace registration {

/// Which OpenSSL calls the definitions at the end of this file fail, as
/// they fail when no memory is left: the memory BIOs that the trust store
/// reads its files through, and the copy of a verification's parameters.
struct FailedOpenSslCalls {
    std::atomic<bool> memoryReader{false};
    std::atomic<bool> parameterCopy{false};
};
FailedOpenSslCalls failedOpenSslCalls;

namespace {

using namespace std::chrono_literals;
using testing_support::CertificateStackDeleter;
using testing_support::environmentOf;
using testing_support::Key;
using testing_support::Variables;

// Two certificates have the same key here only when `reuseKey` hands one on: every call generates
// a new P-256 key.
Key newKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// BIO_get_mem_data gives a pointer into the BIO's own buffer, so the bytes are copied out before
// the BIO is freed by the caller.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

template <class Write>
std::string pemOf(Write write) {
    const Bio bio(BIO_new(BIO_s_mem()));
    write(bio.get());
    return bioText(bio.get());
}

/// A small PKI made with OpenSSL for each case: names, keys, who signs whom.
struct Issued {
    Certificate certificate;
    // The private half is kept beside the certificate because it signs whatever this certificate
    // issues later: other certificates in issue(), a CRL in crlPem().
    Key key;
};

struct CertificateRequest {
    std::string commonName;
    bool authority = true;
    // Borrowed for the length of the issue() call, which copies the name and signs with the key;
    // the result holds no pointer to it.
    const Issued* issuer = nullptr;  ///< null: self-signed
    // Null makes a new key. With a root's key and the root's common name, the result is another
    // certificate for the same authority, which verifies the same signatures as the first.
    const EVP_PKEY* reuseKey = nullptr;
    // Days relative to now, negative for the past; `validForDays` counts from this start and not
    // from now. The defaults run from yesterday to 29 days ahead, while -60 and 30 end 30 days
    // ago.
    long validFromDays = -1;
    long validForDays = 30;
    std::string authorityAltName = "";  ///< a subjectAltName for an authority, when not empty
};

// Appends one extension given in OpenSSL's configuration syntax. The context carries both
// certificates because some values are computed from them: "hash" from the subject's key, "keyid"
// from the issuer's identifier. A fatal assertion leaves this function alone, so after a bad value
// issue() still goes on while the test is marked as failed.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    ASSERT_NE(extension, nullptr) << value;
    // X509_add_ext stores a copy, so the extension made here is still ours to free. The position
    // -1 appends it at the end.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Builds the certificate field by field and signs it last, because the signature covers every
// field set before it. The subject has to be filled in before the issuer name is copied: for a
// self-signed certificate they are the same name, read from the same object.
Issued issue(const CertificateRequest& request) {
    Issued made{Certificate(X509_new()), nullptr};
    if (request.reuseKey != nullptr) {
        // `made.key` frees one reference when it goes, so one is added here; without it the key
        // would be freed while the certificate that lent it still uses it.
        EVP_PKEY_up_ref(const_cast<EVP_PKEY*>(request.reuseKey));
        made.key.reset(const_cast<EVP_PKEY*>(request.reuseKey));
    } else {
        made.key = newKey();
    }
    X509* c = made.certificate.get();
    // Counts across all calls, so no two certificates have the same serial number, even when name
    // and key agree. The plain static is not guarded: issue() is to be called from one thread at a
    // time.
    static long serial = 1;
    // X.509 counts versions from zero, so 2 means version 3, the one that has extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("trust tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(request.commonName.c_str()), -1, -1, 0);
    // Without an issuer the certificate stands in for its own, for the name as well as for the
    // extensions' context.
    X509* issuer = request.issuer != nullptr ? request.issuer->certificate.get() : c;
    X509_set_issuer_name(c, X509_get_subject_name(issuer));
    // X509_gmtime_adj takes seconds from now, hence the factor 86400 for a day.
    X509_gmtime_adj(X509_getm_notBefore(c), request.validFromDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(c), (request.validFromDays + request.validForDays) * 86400L);
    X509_set_pubkey(c, made.key.get());
    if (request.authority) {
        addExtension(c, issuer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
        if (!request.authorityAltName.empty()) {
            addExtension(c, issuer, NID_subject_alt_name, request.authorityAltName.c_str());
        }
    } else {
        addExtension(c, issuer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(c, issuer, NID_ext_key_usage, "serverAuth");
        addExtension(c, issuer, NID_subject_alt_name, "DNS:stand-in.test");
    }
    // The key identifier is what tells roots of one subject apart. The intermediate names the
    // identifier of `root`'s key; `renewedRoot` has another one, while `crossSignedRoot` and
    // `expiredRoot` reuse the key and so have the same.
    addExtension(c, issuer, NID_subject_key_identifier, "hash");
    addExtension(c, issuer, NID_authority_key_identifier, "keyid");
    // The key has to match the issuer name chosen above: the issuer's for an issued certificate,
    // its own for a self-signed one.
    EVP_PKEY* signer = request.issuer != nullptr ? request.issuer->key.get() : made.key.get();
    X509_sign(c, signer, EVP_sha256());
    return made;
}

std::string pem(const Issued& issued) {
    return pemOf([&](BIO* bio) { PEM_write_bio_X509(bio, issued.certificate.get()); });
}

/// The certificate as a TRUSTED CERTIFICATE block, trusted or rejected for
/// server authentication.
std::string trustedPem(const Issued& issued, bool rejected) {
    // The trust settings are stored on the X509 object itself, so they go on a copy; the shared
    // certificates of pki() stay without any.
    Certificate copy(X509_dup(issued.certificate.get()));
    // OBJ_nid2obj returns an entry of OpenSSL's built-in table, for which ASN1_OBJECT_free does
    // nothing; the add1 calls below store their own copy of it.
    const std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> serverAuth(OBJ_nid2obj(NID_server_auth),
                                                                               ASN1_OBJECT_free);
    if (rejected) {
        X509_add1_reject_object(copy.get(), serverAuth.get());
    } else {
        X509_add1_trust_object(copy.get(), serverAuth.get());
    }
    // The AUX writer puts the trust settings after the certificate's DER in the same block and
    // names the block TRUSTED CERTIFICATE. The plain writer would drop them.
    return pemOf([&](BIO* bio) { PEM_write_bio_X509_AUX(bio, copy.get()); });
}

// A valid CRL of `issuer` that revokes nothing, good for one day from now. It is there to be a
// block of another kind in a bundle, not to change a verdict.
std::string crlPem(const Issued& issuer) {
    X509_CRL* crl = X509_CRL_new();
    // Versions count from zero here too: 1 is a version 2 CRL.
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer.certificate.get()));
    ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
    ASN1_TIME* later = X509_gmtime_adj(nullptr, 86400);
    // The set1 calls copy the times, which is why both are freed at the end along with the CRL.
    X509_CRL_set1_lastUpdate(crl, now);
    X509_CRL_set1_nextUpdate(crl, later);
    X509_CRL_sign(crl, issuer.key.get(), EVP_sha256());
    std::string text = pemOf([&](BIO* bio) { PEM_write_bio_X509_CRL(bio, crl); });
    ASN1_TIME_free(now);
    ASN1_TIME_free(later);
    X509_CRL_free(crl);
    return text;
}

// The search goes on after the inserted text, so a replacement that contains `from`, as "\r\n"
// contains "\n", is not replaced again and the loop ends. An empty `to` deletes. `from` must not
// be empty, since an empty string is found at every position.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Expects bare line feeds, as OpenSSL writes them: text that already has CRLF would end up with
// two carriage returns a line.
std::string withCrlf(const std::string& text) { return replaceAll(text, "\n", "\r\n"); }

/// The block's base64 wrapped at `width` characters a line.
std::string rewrapped(const std::string& block, std::size_t width) {
    // Takes exactly one block without header lines. What lies between the BEGIN line and the first
    // END line is joined into one string and cut anew; the two marker lines stay as they are. A
    // width of 4096 is more than these bodies have, so it gives a single line.
    const auto bodyStart = block.find('\n') + 1;
    const auto endLine = block.find("-----END");
    const std::string body = replaceAll(block.substr(bodyStart, endLine - bodyStart), "\n", "");
    std::string out = block.substr(0, bodyStart);
    for (std::size_t at = 0; at < body.size(); at += width) {
        out += body.substr(at, width) + "\n";
    }
    return out + block.substr(endLine);
}

// Of a single block this keeps the BEGIN line and part of the base64, without an END line. Of
// three blocks of about the same size it ends inside the second, so a whole certificate comes
// before the broken one.
std::string firstHalf(const std::string& text) { return text.substr(0, text.size() / 2); }

// ------------------------------------------------- malformed certificates

std::string derOf(const Issued& issued) {
    unsigned char* bytes = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, so it goes back through
    // OPENSSL_free once the string has its copy.
    const int length = i2d_X509(issued.certificate.get(), &bytes);
    std::string der(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return der;
}

/// One DER element: `tag`, the shortest length, `content`.
std::string element(unsigned char tag, const std::string& content) {
    // Stays empty for content of up to 127 bytes, whose length is a single byte of its own. Above
    // that it holds the length bytes, most significant first: 300 is 0x012C, so 2C is put in, then
    // 01 before it, and the header after the tag reads 82 01 2C.
    std::string length;
    for (std::size_t left = content.size(); content.size() > 0x7F && left > 0; left >>= 8) {
        length.insert(length.begin(), static_cast<char>(left & 0xFF));
    }
    std::string out(1, static_cast<char>(tag));
    if (length.empty()) {
        out.push_back(static_cast<char>(content.size()));
    } else {
        out.push_back(static_cast<char>(0x80 | length.size()));
        out += length;
    }
    return out + content;
}

/// The elements inside a well-formed constructed element, each whole.
std::vector<std::string> elementsIn(const std::string& constructed) {
    // Splits one level only: an element that is itself constructed comes back whole and can be
    // passed in again. The lengths are trusted, so the input must be well-formed and end where its
    // outer element ends.
    std::vector<std::string> elements;
    // Returns how many bytes tag and length take at `at` and puts the content's length in
    // `length`. For 30 82 01 2C the first length byte 82 announces two more, giving a length of
    // 300 and a header of 4 bytes. Tags are taken to be one byte long.
    const auto headerOf = [](const std::string& text, std::size_t at, std::size_t& length) {
        const auto first = static_cast<unsigned char>(text[at + 1]);
        if ((first & 0x80) == 0) {
            length = first;
            return std::size_t{2};
        }
        length = 0;
        const std::size_t count = first & 0x7F;
        for (std::size_t i = 0; i < count; ++i) {
            length = (length << 8) | static_cast<unsigned char>(text[at + 2 + i]);
        }
        return 2 + count;
    };
    std::size_t length = 0;
    // Starts behind the outer header. The outer length is read along the way but not used: the end
    // of the string bounds the loop.
    std::size_t at = headerOf(constructed, 0, length);
    while (at < constructed.size()) {
        std::size_t inner = 0;
        const std::size_t header = headerOf(constructed, at, inner);
        elements.push_back(constructed.substr(at, header + inner));
        at += header + inner;
    }
    return elements;
}

// A `count` above the number of elements means all of them, which is what the default of 99 fields
// in rebuilt() relies on.
std::string joinedElements(const std::vector<std::string>& elements, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < elements.size(); ++i) {
        out += elements[i];
    }
    return out;
}

/// A certificate rebuilt with `extra` after the signed part's last field,
/// and with only the first `fields` fields and `parts` parts of it.
std::string rebuilt(const Issued& issued, const std::string& extra, std::size_t fields = 99, std::size_t parts = 3) {
    // A certificate has three parts: the signed part, the signature's algorithm and the signature.
    // The outer lengths are computed anew by element(), so the certificate is consistent around
    // `extra` and the oddity under test is the only one in its encoding. The signature is not
    // renewed.
    const std::vector<std::string> top = elementsIn(derOf(issued));
    // The first six fields are version, serial number, algorithm, issuer, validity and subject, so
    // `fields` = 6 ends just before the public key.
    const std::string signedPart = element(0x30, joinedElements(elementsIn(top[0]), fields) + extra);
    std::vector<std::string> rest = top;
    rest[0] = signedPart;
    return element(0x30, joinedElements(rest, parts));
}

std::string base64Of(const std::string& bytes) {
    // Four characters for every three bytes begun, plus the terminating NUL that EVP_EncodeBlock
    // writes: 5 bytes need 4 * 2 + 1 = 9. The returned length leaves the NUL out, and the resize
    // drops it. The result has no line breaks.
    std::string base64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    base64.resize(static_cast<std::size_t>(length));
    return base64;
}

/// `base64` as the lines of a PEM block of `name`: `widths` first, then
/// `width` characters a line.
std::string pemLines(const std::string& base64, const std::string& name = "CERTIFICATE", std::size_t width = 64,
                     const std::vector<std::size_t>& widths = {}) {
    std::string out = "-----BEGIN " + name + "-----\n";
    std::size_t at = 0;
    // `i` counts lines, so the entries of `widths` apply to the first lines and `width` to the
    // rest: {64, 60} makes the second line short and the third long again. `width` must not be 0,
    // or the position would never reach the end.
    for (std::size_t i = 0; at < base64.size(); ++i) {
        const std::size_t line = i < widths.size() ? widths[i] : width;
        out += base64.substr(at, line) + "\n";
        at += line;
    }
    return out + "-----END " + name + "-----\n";
}

/// The block with its first 'A' from data line `line` on (0 is the first)
/// made '='.
std::string paddedInside(std::string block, std::size_t line = 1) {
    std::size_t at = block.find('\n') + 1;
    for (std::size_t i = 0; i < line; ++i) {
        at = block.find('\n', at) + 1;
    }
    block[block.find('A', at)] = '=';
    return block;
}

/// The block with one character inside its last data line but one made
/// one that base64 lacks: neither end of the line shows it, and what comes
/// before it (the names, the key) is whole.
std::string badCharacterInside(std::string block) {
    // Two characters before the END marker is the last character of the last data line, so the
    // search backwards finds the newline in front of that line and not the one that ends it. The
    // next line makes the same step once more. The block needs at least two data lines.
    const auto lastLine = block.rfind('\n', block.find("-----END") - 2) + 1;
    const auto lineBefore = block.rfind('\n', lastLine - 2) + 1;
    // Column 48 lies well inside a full line of 64 characters, away from both of its ends.
    block[lineBefore + 48] = '*';
    return block;
}

/// `der` as a PEM block of `name`, `width` characters a line.
std::string pemBlock(const std::string& der, const std::string& name = "CERTIFICATE", std::size_t width = 64) {
    return pemLines(base64Of(der), name, width);
}

/// Runs in a fresh temporary directory, removed at the end.
class TemporaryDirectory {
public:
    const std::string& path() const { return dir_.path(); }
    std::string file(const std::string& name, const std::string& contents) const {
        const std::string where = dir_.file(name);
        std::ofstream(where, std::ios::binary) << contents;
        return where;
    }
    /// A directory `name` inside, holding each of `hashed` under its
    /// subject's hash name, as a hashed certificate directory does.
    std::string hashedDirectory(const std::string& name, std::initializer_list<const Issued*> hashed = {}) const;

private:
    testing_support::ScratchDir dir_;
};

// Members are initialized in the order they are declared, and several take a pointer to an earlier
// one as issuer or for its key. A certificate must therefore stay below its issuer and below the
// owner of the key it reuses.
struct Pki {
    Issued root = issue({"Trust Root"});
    Issued renewedRoot = issue({"Trust Root"});  // the same subject, another key
    // The chains served in the tests hang on this one: `root` signed it, and it signed `leaf`.
    // Whether a store can verify them mostly comes down to which certificate of the subject "Trust
    // Root" it holds.
    Issued intermediate = issue({"Trust Intermediate", true, &root});
    Issued leaf = issue({"stand-in.test", false, &intermediate});
    Issued otherRoot = issue({"Other Root"});
    // The subject and key of `root`, but signed by `otherRoot`. It verifies the intermediate as
    // `root` does, yet it is not self-signed, so a chain may end at it only where partial chains
    // are allowed.
    Issued crossSignedRoot = issue({"Trust Root", true, &otherRoot, root.key.get()});
    // Valid from 60 days ago for 30 days, so it ended 30 days ago. Name and key match, which
    // leaves the date as the one reason to refuse it.
    Issued expiredRoot = issue({"Trust Root", true, nullptr, root.key.get(), -60, 30});
    Issued strangerRoot = issue({"Stranger Root"});
    Issued strangerLeaf = issue({"stand-in.test", false, &strangerRoot});
    // An extension of 128 to 255 bytes: a length in the one-byte long form.
    Issued wideRoot = issue({"Wide Root", true, nullptr, nullptr, -1, 30, "DNS:" + std::string(150, 'w') + ".test"});
    std::vector<Issued> unrelated;

    Pki() {
        for (int i = 0; i < 6; ++i) {
            unrelated.push_back(issue({"Unrelated Root " + std::to_string(i)}));
        }
    }
    // The half-open range [from, to) of the six unrelated roots; the indices are not checked, so
    // `to` must be 6 at most.
    std::string unrelatedPem(int from, int to) const {
        std::string text;
        for (int i = from; i < to; ++i) {
            text += pem(unrelated[static_cast<std::size_t>(i)]);
        }
        return text;
    }
};

// Made on first use and then shared by every test of the process. The object never moves or
// changes, so the rows can keep pointers to its certificates.
const Pki& pki() {
    static const Pki made;
    return made;
}

/// A verdict: trusted or not, and OpenSSL's reason.
struct Verdict {
    bool trusted = false;
    int error = X509_V_OK;
    // Compares the error as well as the answer, so two refusals for different reasons are not
    // equal.
    bool operator==(const Verdict&) const = default;
};

// Found by GoogleTest when an expectation fails, so the message shows OpenSSL's text for the error
// instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Verdict& v) {
    return out << (v.trusted ? "trusted" : "refused") << " (" << X509_verify_cert_error_string(v.error) << ")";
}

struct Verification {
    // Borrowed pointers, here into pki(). There must be at least one, since the first is the
    // certificate to verify; the others are handed over as untrusted helpers.
    std::vector<const Issued*> chain;  ///< leaf first, as the peer sends it
    bool partialChains = true;         ///< libcurl's default
};

/// A store and context set up as a TLS client's are for libcurl: the
/// directories looked up by hash, partial chains allowed, the purpose of a
/// server's certificate.
struct VerifyContext {
    // Declared before the context that uses it, and so destroyed after it: the context points to
    // the store and to the untrusted stack without owning either.
    std::unique_ptr<X509_STORE, StoreDeleter> store{X509_STORE_new()};
    std::unique_ptr<STACK_OF(X509), CertificateStackDeleter> untrusted{sk_X509_new_null()};
    std::unique_ptr<X509_STORE_CTX, StoreContextDeleter> context{X509_STORE_CTX_new()};

    VerifyContext(const std::string& directories, const Verification& v, const std::string* wholeBundle) {
        // The loader's result is not looked at. A bundle that it refuses adds nothing to the
        // store, and the verification that follows then fails for want of an issuer, which is the
        // verdict the tests compare.
        if (wholeBundle != nullptr) {
            X509_STORE_load_file(store.get(), wholeBundle->c_str());
        }
        if (!directories.empty()) {
            // Reads nothing yet: it registers the directories, and OpenSSL opens the files of a
            // subject's hash when a chain asks for that subject.
            X509_STORE_load_path(store.get(), directories.c_str());
        }
        if (v.partialChains) {
            // With this flag a chain may end at any certificate in the store, also at one that is
            // not self-signed, such as `crossSignedRoot`. Without it the chain has to reach a
            // self-signed one.
            X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
        }
        // Starts at 1 because the leaf is passed to X509_STORE_CTX_init as the certificate to
        // check. The push takes no reference: the certificates remain the property of their
        // Issued.
        for (std::size_t i = 1; i < v.chain.size(); ++i) {
            sk_X509_push(untrusted.get(), v.chain[i]->certificate.get());
        }
        X509_STORE_CTX_init(context.get(), store.get(), v.chain.front()->certificate.get(), untrusted.get());
        // Comes after the init call, which sets up the parameters that this changes. The server
        // purpose is what makes the server authentication settings of a TRUSTED CERTIFICATE count.
        X509_STORE_CTX_set_default(context.get(), "ssl_server");
    }
    // Only 1 is a success; 0 and negative results are both refusals. The error is read from the
    // context, so call this after the verification has run.
    Verdict verdict(int result) const { return {result == 1, X509_STORE_CTX_get_error(context.get())}; }
    // CRLs are in the same list of objects and are left out by their type. Certificates that a
    // directory lookup found are cached in the store, so they count too.
    int storedCertificates() const {
        int count = 0;
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
            count += X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509;
        }
        return count;
    }
};

/// OpenSSL's own loader over the whole bundle file: the oracle.
Verdict fullParse(const std::string& bundleFile, const std::string& directories, const Verification& v) {
    // A new store for every call, so nothing that an earlier row loaded can help a later one.
    VerifyContext verify(directories, v, &bundleFile);
    return verify.verdict(X509_verify_cert(verify.context.get()));
}

struct Outcome {
    Verdict verdict;
    int decoded = 0;  ///< certificates that the verification added to the store
};

/// The verification as a handshake makes it: the context's store is empty
/// until the trust store looks the directories and the bundle up.
Outcome onDemand(TrustStore& trust, const Verification& v) {
    // Neither directories nor a bundle are given to the context, so whatever ends up in its store
    // was put there by the trust store during the check.
    VerifyContext verify("", v, nullptr);
    const int before = verify.storedCertificates();
    const Verdict verdict = verify.verdict(verifyAgainstTrustStore(verify.context.get(), trust));
    return {verdict, verify.storedCertificates() - before};
}

// Makes a new trust store for this one verification, so a bundle kept from an earlier call cannot
// answer for it. Tests about what is kept, or about the failure afterwards, use the overload
// above.
Outcome onDemand(TrustStoreLocations locations, const Verification& v) {
    TrustStore trust(std::move(locations));
    return onDemand(trust, v);
}

// The chain as a server usually sends it, without the root: the root is what the trust store has
// to supply.
Verification served() { return {{&pki().leaf, &pki().intermediate}}; }

TEST(TrustStoreBundle, VerdictIsThatOfOpenSslsLoaderOverTheWholeFile) {
    const Pki& p = pki();
    const std::string root = pem(p.root);
    const std::string others = p.unrelatedPem(0, 3);
    const std::string moreOthers = p.unrelatedPem(3, 6);
    struct Row {
        const char* name;
        std::string bundle;
        bool trusted;      // the loader's verdict, as the rules give it
        int decoded = -1;  // certificates taken from the bundle, when it matters
        Verification verification = served();
    };
    const Row rows[] = {
        {"the root alone", root, true, 1},
        {"the root among others: only it is decoded", others + root + moreOthers, true, 1},
        {"CRLF line endings", withCrlf(others + root), true, 1},
        {"blank lines and comments between blocks",
         "# a comment\n\n" + others + "\nSubject: O=trust tests, CN=Trust Root\n\n" + root + "\n\n", true, 1},
        {"the root twice", root + others + root, true, 1},
        {"the root as BEGIN X509 CERTIFICATE", replaceAll(root, " CERTIFICATE-----", " X509 CERTIFICATE-----"), true},
        {"BEGIN TRUSTED CERTIFICATE, trusted for server authentication", others + trustedPem(p.root, false), true},
        {"BEGIN TRUSTED CERTIFICATE, rejected for server authentication", others + trustedPem(p.root, true), false},
        {"base64 wrapped at 76 characters", others + rewrapped(root, 76), true},
        {"base64 on one long line", rewrapped(root, 4096) + others, true},
        {"a public key block between certificates",
         others + pemOf([&](BIO* b) { PEM_write_bio_PUBKEY(b, p.strangerRoot.key.get()); }) + root, true, 1},
        {"an element of 128 to 255 bytes in another certificate", pem(p.wideRoot) + others + root, true, 1},
        {"a CRL block between certificates", others + crlPem(p.otherRoot) + root, true},
        {"a private key block between certificates", others + pemOf([&](BIO* b) {
                                                         PEM_write_bio_PrivateKey(b, p.strangerRoot.key.get(), nullptr,
                                                                                  nullptr, 0, nullptr, nullptr);
                                                     }) + root,
         true},
        {"a header line in another block",
         root + replaceAll(others, "CERTIFICATE-----\n", "CERTIFICATE-----\nNote: x\n"), false},
        {"bad base64 in another certificate", root + replaceAll(others, "MI", "M*"), false},
        {"one bad character inside a middle line of another certificate", root + badCharacterInside(pem(p.otherRoot)),
         false},
        {"another certificate's body is not a certificate",
         root + "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n", false},
        {"a truncated last block", root + firstHalf(others), false},
        {"the root's block truncated", others + firstHalf(root), false},
        {"an END line without its BEGIN", root + "-----END CERTIFICATE-----\n", true},
        {"a renewed root of the same subject first", pem(p.renewedRoot) + root, true, 2},
        {"only the renewed root, whose key did not sign", others + pem(p.renewedRoot), false},
        {"only an expired root of the same subject and key", pem(p.expiredRoot), false},
        {"the root cross-signed by another, which is there too", pem(p.crossSignedRoot) + others + pem(p.otherRoot),
         true, 1},
        {"the cross-signed root and its issuer, without partial chains",
         pem(p.crossSignedRoot) + others + pem(p.otherRoot), true, 2, Verification{{&p.leaf, &p.intermediate}, false}},
        {"the cross-signed root without its issuer, without partial chains", pem(p.crossSignedRoot) + others, false, -1,
         Verification{{&p.leaf, &p.intermediate}, false}},
        {"the intermediate and the root, the leaf sent alone", pem(p.intermediate) + others + root, true, -1,
         Verification{{&p.leaf}}},
        {"a chain from a stranger", others + root, false, -1, Verification{{&p.strangerLeaf}}},
        // One row for each shape the scanner refuses, in another certificate
        // than the chain needs: the loader refuses the whole bundle, or
        // takes it and the bundle is loaded whole.
        {"another certificate rebuilt as it was", pemBlock(rebuilt(p.otherRoot, "")) + root, true, 1},
        {"a DER tail of one byte", pemBlock(rebuilt(p.otherRoot, "\x05")) + root, false},
        {"the high-tag-number form", pemBlock(rebuilt(p.otherRoot, std::string("\x9f\x01\x00", 3))) + root, false},
        {"a length of length over 4",
         pemBlock(rebuilt(p.otherRoot, std::string("\x04\x89\x01\0\0\0\0\0\0\0\x80", 11) + std::string(128, 'x'))) +
             root,
         false},
        {"a long length under 128", pemBlock(rebuilt(p.otherRoot, "\x04\x81\x05hello")) + root, false},
        {"a long length with a leading zero",
         pemBlock(rebuilt(p.otherRoot, std::string("\x04\x82\x00\x85", 4) + std::string(133, 'x'))) + root, false},
        {"an element longer than its container", pemBlock(rebuilt(p.otherRoot, "\x04\x05xyz")) + root, false},
        {"a body that is not a SEQUENCE", pemBlock("\x31" + derOf(p.otherRoot).substr(1)) + root, false},
        {"a certificate without its signature", pemBlock(rebuilt(p.otherRoot, "", 99, 2)) + root, false},
        {"a certificate without its public key", pemBlock(rebuilt(p.otherRoot, "", 6)) + root, false},
        {"a signed part of its version alone", pemBlock(rebuilt(p.otherRoot, "", 1)) + root, false},
        // The loader takes these: the scanner leaves them to it, and only
        // the certificates of the subjects asked for reach the store.
        {"a line over 76 characters", pemBlock(derOf(p.otherRoot), "CERTIFICATE", 80) + others + root, true, 1},
        {"a BEGIN line without its dashes",
         replaceAll(pem(p.otherRoot), "BEGIN CERTIFICATE-----", "BEGIN CERTIFICATE ----") + others + root, true, 1},
        {"trust settings followed by more",
         pemBlock(derOf(p.otherRoot) + std::string("\x30\x00\x05\x00", 4), "TRUSTED CERTIFICATE") + others + root, true,
         1},
        {"uneven wrapping", pemLines(base64Of(derOf(p.otherRoot)), "CERTIFICATE", 64, {64, 60}) + others + root, true,
         1},
        {"a renewed root of the same subject, through the loader",
         pem(p.renewedRoot) + pemBlock(derOf(p.otherRoot), "CERTIFICATE", 80) + root, true, 2},
        // '=' decodes as 'A' does when the decoder is given the block whole.
        {"padding inside the block", paddedInside(pem(p.otherRoot)) + root, false},
        {"padding inside the first line of the block", paddedInside(pem(p.otherRoot), 0) + root, false},
        {"an END line without its dashes",
         replaceAll(pem(p.otherRoot), "END CERTIFICATE-----", "END CERTIFICATE ----") + root, false},
        {"an END line naming another kind",
         replaceAll(pem(p.otherRoot), "END CERTIFICATE-----", "END X509 CRL-----") + root, false},
        {"trust settings that are not a SEQUENCE",
         pemBlock(derOf(p.otherRoot) + std::string("\x04\x00", 2), "TRUSTED CERTIFICATE") + root, false},
        {"an empty bundle", "", false},
        {"text only", "no certificates here\n", false},
    };
    const TemporaryDirectory directory;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = directory.file("bundle.pem", row.bundle);
        const Verdict whole = fullParse(file, "", row.verification);
        EXPECT_EQ(whole.trusted, row.trusted) << whole;
        const Outcome outcome = onDemand({file, ""}, row.verification);
        EXPECT_EQ(outcome.verdict, whole);
        if (row.decoded >= 0) {
            EXPECT_EQ(outcome.decoded, row.decoded);
        }
    }
}

/// The name a hashed directory gives `issued`'s subject, without suffix.
std::string hashedName(const Issued& issued) {
    char hash[16];
    // Eight digits and the NUL; callers add the slash and the number after the dot themselves.
    std::snprintf(hash, sizeof hash, "%08lx",
                  X509_NAME_hash_ex(X509_get_subject_name(issued.certificate.get()), nullptr, nullptr, nullptr));
    return hash;
}

std::string TemporaryDirectory::hashedDirectory(const std::string& name,
                                                std::initializer_list<const Issued*> hashed) const {
    const std::string folder = path() + "/" + name;
    EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder << ": " << std::strerror(errno);
    for (const Issued* issued : hashed) {
        std::ofstream(folder + "/" + hashedName(*issued) + ".0") << pem(*issued);
    }
    return folder;
}

TEST(TrustStoreBundle, DirectoriesFirstThenTheBundle) {
    const Pki& p = pki();
    const TemporaryDirectory directory;
    const std::string hashed = directory.hashedDirectory("hashed", {&p.root});
    const std::string empty = directory.hashedDirectory("empty");
    const std::string withIntermediate = directory.hashedDirectory("intermediate", {&p.intermediate});
    const std::string withRoot = directory.file("with-root.pem", p.unrelatedPem(0, 6) + pem(p.root));
    const std::string broken = directory.file("broken.pem", firstHalf(pem(p.root)));
    // Through the loader when read at all (a stray marker line leaves it to
    // the loader), which gives two roots of the subject.
    const std::string wholeIfRead = directory.file(
        "whole-if-read.pem", p.unrelatedPem(0, 6) + pem(p.renewedRoot) + pem(p.root) + "-----END CERTIFICATE-----\n");
    struct Row {
        const char* name;
        std::string bundle;
        std::string directories;
        bool trusted;
        int stored;  // certificates in the store after: from the directory or the bundle
        Verification verification = served();
    };
    const Row rows[] = {
        {"the directory has the root: the bundle is not read", wholeIfRead, hashed, true, 1},
        {"a missing directory, then the one with the root", wholeIfRead, "/nonexistent:" + hashed, true, 1},
        {"an empty directory, the bundle has the root", withRoot, empty, true, 1},
        {"an empty directory, the bundle through the loader", wholeIfRead, empty, true, 2},
        {"neither has it", broken, empty, false, 0},
        // The issuer of the directory's intermediate is looked for in the bundle.
        {"the intermediate from the directory, the root from the bundle, without partial chains", withRoot,
         withIntermediate, true, 2, Verification{{&p.leaf}, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = onDemand({row.bundle, row.directories}, row.verification);
        EXPECT_EQ(outcome.verdict, fullParse(row.bundle, row.directories, row.verification));
        EXPECT_EQ(outcome.verdict.trusted, row.trusted);
        EXPECT_EQ(outcome.decoded, row.stored);
    }
}

// A call that fails for want of memory during the search is no verdict on
// the certificates: where it reads them, the chain is refused as out of
// memory, never as one whose issuer is not there; where it only chooses
// where to look (the directories' trial), the bundle is looked at.
TEST(TrustStoreWithoutMemory, AFailedCallIsNoVerdictOnTheCertificates) {
    const Pki& p = pki();
    const TemporaryDirectory directory;
    const std::string hashed = directory.hashedDirectory("hashed", {&p.root});
    const std::string empty = directory.hashedDirectory("empty");
    const std::string withRoot = directory.file("with-root.pem", p.unrelatedPem(0, 3) + pem(p.root));
    // A stray marker line leaves the bundle to OpenSSL's loader.
    const std::string throughTheLoader =
        directory.file("loader.pem", p.unrelatedPem(0, 3) + pem(p.root) + "-----END CERTIFICATE-----\n");
    struct Row {
        const char* name;
        TrustStoreLocations locations;
        std::atomic<bool>* failed;
        Verdict expected;
    };
    const Row rows[] = {
        {"the bundle's reader",
         {throughTheLoader, ""},
         &failedOpenSslCalls.memoryReader,
         {false, X509_V_ERR_OUT_OF_MEM}},
        {"a hashed file's reader",
         {std::nullopt, hashed},
         &failedOpenSslCalls.memoryReader,
         {false, X509_V_ERR_OUT_OF_MEM}},
        {"the parameters of the directories' trial",
         {withRoot, empty},
         &failedOpenSslCalls.parameterCopy,
         {true, X509_V_OK}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(onDemand(row.locations, served()).verdict, (Verdict{true, X509_V_OK})) << "with every call made";
        TrustStore trust(row.locations);
        VerifyContext verify("", served(), nullptr);
        *row.failed = true;
        const int result = verifyAgainstTrustStore(verify.context.get(), trust);
        *row.failed = false;
        EXPECT_EQ(verify.verdict(result), row.expected);
    }
}

TEST(TrustStoreDirectories, AnEntryThatIsNotARegularFileIsPassedOverAsAnUnreadableOne) {
    // A FIFO that nobody writes to blocks whoever opens it. OpenSSL's own
    // lookup stops at a hash file it cannot read: a directory in the
    // FIFO's place is that, and its verdict the oracle.
    const Pki& p = pki();
    const TemporaryDirectory directory;
    const std::string withFifo = directory.path() + "/fifo";
    const std::string withDirectory = directory.path() + "/directory";
    const std::string name = "/" + hashedName(p.root);
    // Both folders hold the root as number 1 of its hash. What stands in front of it as number 0
    // is the difference: a FIFO in one, a directory in the other.
    for (const std::string& folder : {withFifo, withDirectory}) {
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        std::ofstream(folder + name + ".1") << pem(p.root);
    }
    ASSERT_EQ(::mkfifo((withFifo + name + ".0").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((withDirectory + name + ".0").c_str(), 0700), 0);
    const std::string withRoot = directory.file("with-root.pem", p.unrelatedPem(0, 3) + pem(p.root));
    // Never created, so in the row that uses it the root can come from nowhere but the file after
    // the FIFO.
    const std::string none = directory.path() + "/none.pem";
    struct Row {
        const char* name;
        std::string bundle;
        bool trusted;
        /// Whether OpenSSL's own lookup agrees on every release: 3.0's stops
        /// at an entry it cannot load, later ones go on to the next.
        bool asOpenSslOnEveryRelease;
    };
    const Row rows[] = {
        {"the bundle has the root", withRoot, true, true},
        {"the root's file after the FIFO is read", none, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Should the FIFO be opened after all, a writer that comes and goes
        // ends the wait, and the time shows it.
        std::atomic<bool> done = false;
        std::thread unblock([&] {
            // At most 300 waits of 10 ms, about 3 s, which is more than the 2 s allowed below. A
            // lookup that blocks on the FIFO is thus released by this thread, so the test ends,
            // but it ends too late to pass.
            for (int waited = 0; waited < 300 && !done; ++waited) {
                std::this_thread::sleep_for(10ms);
            }
            // Without O_NONBLOCK this open would itself wait for a reader. With it, the call fails
            // at once when nobody has the FIFO open, which is the expected case; otherwise opening
            // and closing gives the reader its end of file.
            const int writer = ::open((withFifo + name + ".0").c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                ::close(writer);
            }
        });
        const auto started = std::chrono::steady_clock::now();
        const Outcome outcome = onDemand({row.bundle, withFifo}, served());
        // Taken before the join, so the time the helper thread needs to notice `done` is not
        // counted.
        const auto took = std::chrono::steady_clock::now() - started;
        done = true;
        unblock.join();
        EXPECT_LT(took, 2s);
        EXPECT_EQ(outcome.verdict.trusted, row.trusted);
        if (row.asOpenSslOnEveryRelease) {
            // The oracle gets the folder with the directory in it, since OpenSSL's lookup would
            // open the FIFO and wait.
            EXPECT_EQ(outcome.verdict, fullParse(row.bundle, withDirectory, served()));
        }
    }
}

/// The descriptors this process has open; nothing where /proc does not
/// list them.
std::optional<std::size_t> openDescriptors() {
    std::error_code failed;
    std::filesystem::directory_iterator entries("/proc/self/fd", failed);
    if (failed) {
        return std::nullopt;
    }
    std::size_t count = 0;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(failed)) {
        ++count;
    }
    return count;  // the listing's own descriptor is counted in both
}

TEST(TrustStoreFiles, EveryDescriptorOpenedIsClosed) {
    if (!openDescriptors()) {
        GTEST_SKIP() << "/proc/self/fd cannot be listed here";
    }
    const Pki& p = pki();
    const TemporaryDirectory directory;
    const std::string hashed = directory.hashedDirectory("hashed", {&p.root});
    const std::string withFifo = directory.hashedDirectory("fifo");
    ASSERT_EQ(::mkfifo((withFifo + "/" + hashedName(p.root) + ".0").c_str(), 0600), 0);
    const std::string bundle = directory.file("bundle.pem", p.unrelatedPem(0, 2) + pem(p.root));
    struct Row {
        const char* name;
        TrustStoreLocations locations;
        bool namedInTheEnvironment = false;  ///< the bundle, through SSL_CERT_FILE
    };
    const auto verify = [&](const Row& row) {
        if (!row.namedInTheEnvironment) {
            return onDemand(row.locations, served());
        }
        auto trust = TrustStore::from(environmentOf(Variables{{"SSL_CERT_FILE", bundle}}), {"/none", "/none"});
        return trust ? onDemand(*trust, served()) : Outcome{};
    };
    const Row rows[] = {
        {"a directory search", {std::nullopt, hashed}},
        {"a bundle read when the chain needs it", {bundle, ""}},
        {"a FIFO in the directory, then the bundle", {bundle, withFifo}},
        {"a bundle named in the environment", {}, true},
    };
    // OpenSSL opens what it keeps for the whole process on first use.
    ASSERT_TRUE(verify(rows[0]).verdict.trusted);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto before = openDescriptors();
        EXPECT_TRUE(verify(row).verdict.trusted);
        EXPECT_EQ(openDescriptors(), before);
    }
}

TEST(TrustStoreBundle, ReadOnceForEveryHandshake) {
    // The proxy's handshake and the server's go through the same check.
    const TemporaryDirectory directory;
    const std::string file = directory.file("bundle.pem", pem(pki().root));
    TrustStore trust(TrustStoreLocations{file, ""});
    EXPECT_TRUE(onDemand(trust, served()).verdict.trusted);
    // With the file gone, the second verification can succeed only from what the trust store kept
    // of the first: its context starts with an empty store like any other.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    EXPECT_TRUE(onDemand(trust, served()).verdict.trusted);
}

TEST(TrustStoreBundle, ABundleThatCannotBeReadWhenAChainNeedsItIsTheFailure) {
    const Pki& p = pki();
    const TemporaryDirectory directory;
    const std::string hashed = directory.hashedDirectory("hashed", {&p.root});
    constexpr std::size_t kLargest = std::size_t{1} << 20;
    struct Row {
        const char* name;
        bool namedByVariable;                            // else the system's bundle
        std::function<void(const std::string&)> change;  // what happens to the file after the start
        std::string reason;                              // empty: no failure of the bundle
        std::string directories = "";
        Verification verification = served();
    };
    const Row rows[] = {
        {"grown past the bound", true,
         [](const std::string& file) { std::ofstream(file, std::ios::app) << std::string(kLargest, '#'); },
         "larger than 1 MiB"},
        {"replaced by a FIFO", true,
         [](const std::string& file) {
             ::unlink(file.c_str());
             ::mkfifo(file.c_str(), 0600);
         },
         "not a regular file"},
        {"removed", true, [](const std::string& file) { ::unlink(file.c_str()); }, std::strerror(ENOENT)},
        {"the system's, removed", false, [](const std::string& file) { ::unlink(file.c_str()); },
         std::strerror(ENOENT)},
        {"read, and the chain is a stranger's", true, [](const std::string&) {}, ""},
        {"removed, but the directory verifies", true, [](const std::string& file) { ::unlink(file.c_str()); }, "",
         hashed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = directory.file("bundle.pem", pem(p.root));
        const Variables variables{{"SSL_CERT_FILE", row.namedByVariable ? file : ""},
                                  {"SSL_CERT_DIR", row.directories}};
        auto trust = TrustStore::from(environmentOf(variables), {row.namedByVariable ? "/none" : file, ""}, {kLargest});
        ASSERT_TRUE(trust) << trust.error().message;
        row.change(file);
        const bool stranger = row.reason.empty() && row.directories.empty();
        const Outcome outcome = onDemand(*trust, stranger ? Verification{{&p.strangerLeaf}} : served());
        const auto failure = trust->takeFailure();
        if (row.reason.empty()) {
            EXPECT_EQ(outcome.verdict.trusted, !stranger);
            EXPECT_FALSE(failure) << failure->message;
            continue;
        }
        EXPECT_EQ(outcome.verdict, (Verdict{false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY}));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message, "cannot read the certificate bundle " +
                                        (row.namedByVariable ? "SSL_CERT_FILE=" + file : file) + ": " + row.reason);
        EXPECT_FALSE(trust->takeFailure()) << "taken once";
        ::unlink(file.c_str());
    }
}

// ------------------------------------------------------------------ bounds

/// `count` certificates that no chain here needs, made fast: one
/// self-signed certificate, copied with the digits in its subject (and so
/// its issuer) replaced by each number in turn, its extension padded so
/// that each block is `blockBytes` long at most. The copies' signatures no
/// longer match; no loader or scanner checks them.
std::string fillerBundle(std::size_t count, std::size_t blockBytes) {
    // Seven digits, as many as "%07zu" writes for numbers below 10,000,000. Equal length is what
    // lets the digits be replaced in the DER without touching any length field, so `count` must
    // stay within that.
    const std::string digits = "0000000";
    // The size pemBlock() gives for that much DER: the two marker lines, the base64, and one
    // newline for every 64 characters begun. 600 bytes make 800 characters and 13 newlines; with
    // the 54 of the markers that is 867.
    const auto blockOf = [](std::size_t der) {
        const std::size_t base64 = 4 * ((der + 2) / 3);
        return std::string_view("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n").size() + base64 +
               (base64 + 63) / 64;
    };
    std::string der;
    // Starts with more padding than can fit and takes off 8 characters at a time, issuing and
    // measuring a real certificate each time. The test for less than 8 ends the loop before the
    // unsigned subtraction would wrap, even if the size was never reached.
    for (std::size_t padding = blockBytes / 2;; padding -= 8) {
        der = derOf(issue({"Filler " + digits, true, nullptr, nullptr, -1, 30, "DNS:" + std::string(padding, 'f')}));
        if (blockOf(der.size()) <= blockBytes || padding < 8) {
            break;
        }
    }
    std::vector<std::size_t> at;
    // Subject and issuer both carry the digits, since the certificate is self-signed. The
    // positions are found once and hold for every copy, because the replacements keep the length.
    for (auto found = der.find(digits); found != std::string::npos; found = der.find(digits, found + digits.size())) {
        at.push_back(found);
    }
    std::string text;
    text.reserve(count * blockOf(der.size()));
    char number[24];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(number, sizeof number, "%07zu", i);
        for (const std::size_t offset : at) {
            der.replace(offset, digits.size(), number);
        }
        text += pemBlock(der);
    }
    return text;
}

/// 100,000 certificates, as close to the largest bundle read as they fit.
const std::string& fullBundle() {
    static const std::string made = fillerBundle(100'000, kLargestBundle / 100'000);
    return made;
}

/// What a verification told its watch, in order.
struct RecordedSearch final : SearchWatch {
    void searching(const Error& failure) override { told.push_back(failure.message); }
    void searched() override { told.emplace_back("searched"); }
    std::vector<std::string> told;
};

TEST(TrustStoreBounds, LargeStoresGiveTheVerdictOfAFullParseAndEachPlaceSearchedIsNamed) {
    const Pki& p = pki();
    const TemporaryDirectory directory;
    ASSERT_LE(fullBundle().size() + pem(p.root).size(), kLargestBundle);
    ASSERT_GT(fullBundle().size(), kLargestBundle - kLargestBundle / 16);
    // A stray END line leaves the bundle to OpenSSL's loader, which parses
    // every certificate.
    const std::string loaderOnly =
        directory.file("loader-only.pem", fullBundle() + pem(p.root) + "-----END CERTIFICATE-----\n");
    // Files of the root's hash name that hold nothing, each as large as a
    // bundle may be, before the root's own.
    const std::string hashed = directory.path() + "/hashed";
    ASSERT_EQ(::mkdir(hashed.c_str(), 0700), 0);
    const std::string name = hashed + "/" + hashedName(p.root);
    for (int i = 0; i < 20; ++i) {
        const std::string empty = name + "." + std::to_string(i);
        std::ofstream(empty).close();
        ASSERT_EQ(::truncate(empty.c_str(), static_cast<off_t>(kLargestBundle - 1)), 0);
    }
    std::ofstream(name + ".20") << pem(p.root);
    const std::string rootBundle = directory.file("root.pem", fullBundle() + pem(p.root));
    const std::string noRoot = directory.file("none.pem", fullBundle());
    const auto inBundle = [](const std::string& file) {
        return "cannot search the certificate bundle " + file + " within 10000 ms";
    };
    const std::string inEmpty = "cannot search the certificate directory " + directory.path() + " within 10000 ms";
    struct Row {
        const char* name;
        std::optional<std::string> bundle;
        std::string directories;
        Verdict verdict;
        std::vector<std::string> told;
    };
    const Row rows[] = {
        {"100,000 certificates, then the root", rootBundle, "", {true, X509_V_OK}, {inBundle(rootBundle), "searched"}},
        {"100,000 certificates and no root",
         noRoot,
         "",
         {false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
         {inBundle(noRoot), "searched"}},
        {"100,000 certificates, then an expired root",
         directory.file("expired.pem", fullBundle() + pem(p.expiredRoot)),
         "",
         {false, X509_V_ERR_CERT_HAS_EXPIRED},
         {inBundle(directory.path() + "/expired.pem"), "searched"}},
        {"20 empty files of the largest size before the root's in the directory",
         std::nullopt,
         hashed,
         {true, X509_V_OK},
         {"cannot search the certificate directory " + hashed + " within 10000 ms", "searched"}},
        {"100,000 certificates that only the loader takes",
         loaderOnly,
         "",
         {true, X509_V_OK},
         {inBundle(loaderOnly), "searched"}},
        {"a directory that does not verify, then the bundle",
         rootBundle,
         directory.path(),
         {true, X509_V_OK},
         {inEmpty, inBundle(rootBundle), "searched"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TrustStore trust({row.bundle, row.directories});
        RecordedSearch watch;
        trust.watchSearches(&watch, 10s);
        const Outcome outcome = onDemand(trust, served());
        EXPECT_EQ(outcome.verdict, row.verdict);
        EXPECT_FALSE(trust.takeFailure());
        // Each place in the order first searched: OpenSSL may come back to
        // one for another subject.
        std::vector<std::string> places;
        for (const std::string& told : watch.told) {
            if (std::find(places.begin(), places.end(), told) == places.end()) {
                places.push_back(told);
            }
        }
        EXPECT_EQ(places, row.told);
        EXPECT_EQ(watch.told.back(), "searched");
    }
}

// ----------------------------------------------------------------- locations

TEST(TrustStoreFromEnvironment, FromTheVariablesOrTheSystem) {
    const TemporaryDirectory directory;
    // Not PEM at all: from() accepts these files, so it does not judge a bundle's contents when it
    // picks the locations.
    const std::string systemFile = directory.file("system.pem", "system");
    const std::string ownFile = directory.file("own.pem", "own");
    const TrustStore::SystemDefaults system{systemFile, "/system/certs"};
    // A system bundle that does not exist leaves the bundle unset and is no error. That differs
    // from a missing file named by SSL_CERT_FILE, which the next test expects to fail.
    const TrustStore::SystemDefaults noSystemFile{directory.path() + "/none.pem", "/system/certs"};
    struct Row {
        const char* name;
        Variables variables;
        TrustStore::SystemDefaults system;
        std::optional<std::string> bundleFile;
        std::string directories;
    };
    const Row rows[] = {
        {"nothing set: the system's file and directories", {}, system, systemFile, "/system/certs"},
        {"nothing set, no system file: the directories alone", {}, noSystemFile, std::nullopt, "/system/certs"},
        {"SSL_CERT_FILE replaces the system's file", {{"SSL_CERT_FILE", ownFile}}, system, ownFile, "/system/certs"},
        {"SSL_CERT_FILE without a system file", {{"SSL_CERT_FILE", ownFile}}, noSystemFile, ownFile, "/system/certs"},
        {"an empty SSL_CERT_FILE counts as unset", {{"SSL_CERT_FILE", ""}}, system, systemFile, "/system/certs"},
        {"SSL_CERT_DIR replaces the directories, a colon list as it is",
         {{"SSL_CERT_DIR", "/a:/b/c:"}},
         system,
         systemFile,
         "/a:/b/c:"},
        {"an empty SSL_CERT_DIR counts as unset", {{"SSL_CERT_DIR", ""}}, system, systemFile, "/system/certs"},
        {"both set", {{"SSL_CERT_FILE", ownFile}, {"SSL_CERT_DIR", "/mine"}}, system, ownFile, "/mine"},
        {"SSL_CERT_DIR naming nothing is not checked",
         {{"SSL_CERT_DIR", "/nonexistent"}},
         noSystemFile,
         std::nullopt,
         "/nonexistent"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto locations = TrustStore::from(environmentOf(row.variables), row.system);
        ASSERT_TRUE(locations) << locations.error().message;
        EXPECT_EQ(locations->locations().bundleFile, row.bundleFile);
        EXPECT_EQ(locations->locations().directories, row.directories);
    }
}

TEST(TrustStoreFromEnvironment, ABundleThatCannotBeReadFailsAtOnceWithTheReason) {
    const TemporaryDirectory directory;
    const std::string locked = directory.file("locked.pem", pem(pki().root));
    ::chmod(locked.c_str(), 0);
    struct Row {
        const char* name;
        std::string file;
        std::string reason;
    };
    std::vector<Row> rows = {
        {"missing", directory.path() + "/missing.pem", "No such file or directory"},
        {"a directory", directory.path(), "Is a directory"},
        {"an endless device", "/dev/zero", "not a regular file or a pipe"},
        {"a file past the bound", directory.file("large.pem", std::string((std::size_t{1} << 20) + 1, '#')),
         "larger than 1 MiB"},
    };
    // Root reads a file whatever its mode.
    if (::geteuid() != 0) {
        rows.push_back({"unreadable", locked, "Permission denied"});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Variables variables{{"SSL_CERT_FILE", row.file}};
        const auto locations = TrustStore::from(environmentOf(variables), {"/none", "/none"}, {std::size_t{1} << 20});
        ASSERT_FALSE(locations);
        EXPECT_EQ(locations.error().message,
                  "cannot read the certificate bundle SSL_CERT_FILE=" + row.file + ": " + row.reason);
    }
}

TEST(TrustStoreFromEnvironment, APipeFromAShellIsReadWhileItsWriterWrites) {
    // What `SSL_CERT_FILE=<(cat bundle.pem)` gives: /dev/fd/N, a pipe.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string bundle = pki().unrelatedPem(0, 6) + pem(pki().root);
    std::thread writer([&] {
        const std::size_t half = bundle.size() / 2;
        EXPECT_EQ(::write(ends[1], bundle.data(), half), static_cast<ssize_t>(half));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(::write(ends[1], bundle.data() + half, bundle.size() - half),
                  static_cast<ssize_t>(bundle.size() - half));
        ::close(ends[1]);
    });
    const Variables variables{{"SSL_CERT_FILE", "/dev/fd/" + std::to_string(ends[0])}};
    auto trust = TrustStore::from(environmentOf(variables), {"/none", "/none"});
    writer.join();
    ::close(ends[0]);
    ASSERT_TRUE(trust) << trust.error().message;
    // Read once, for every handshake after.
    EXPECT_EQ(onDemand(*trust, served()).verdict, (Verdict{true, X509_V_OK}));
    EXPECT_EQ(onDemand(*trust, served()).verdict, (Verdict{true, X509_V_OK}));
}

TEST(TrustStoreFromEnvironment, APipeIsReadUpToTheBound) {
    constexpr std::size_t kLargest = std::size_t{1} << 20;
    const std::string root = pem(pki().root);
    for (const std::size_t size : {kLargest, kLargest + 1}) {
        SCOPED_TRACE(size);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        // The root, then comment lines up to `size` bytes.
        std::string bundle = root + std::string(size - root.size() - 1, '#') + "\n";
        std::thread writer([&] {
            for (std::size_t at = 0; at < bundle.size();) {
                const ssize_t wrote = ::write(ends[1], bundle.data() + at, bundle.size() - at);
                ASSERT_GT(wrote, 0);
                at += static_cast<std::size_t>(wrote);
            }
            ::close(ends[1]);
        });
        const Variables variables{{"SSL_CERT_FILE", "/dev/fd/" + std::to_string(ends[0])}};
        auto trust = TrustStore::from(environmentOf(variables), {"/none", "/none"}, {kLargest});
        writer.join();
        ::close(ends[0]);
        if (size == kLargest) {
            ASSERT_TRUE(trust) << trust.error().message;
            EXPECT_TRUE(onDemand(*trust, served()).verdict.trusted);
        } else {
            ASSERT_FALSE(trust);
            EXPECT_EQ(trust.error().message, "cannot read the certificate bundle SSL_CERT_FILE=" +
                                                 variables.at("SSL_CERT_FILE") + ": larger than 1 MiB");
        }
    }
}

// ------------------------------------------------------------------ scanner

TEST(CertificateBundleScan, FindsEverySubjectAndSaysWhenTheLoaderMustDecide) {
    const Pki& p = pki();
    const auto subjectOf = [](const Issued& issued) {
        unsigned char* bytes = nullptr;
        const int length = i2d_X509_NAME(X509_get_subject_name(issued.certificate.get()), &bytes);
        std::string name(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
        OPENSSL_free(bytes);
        return name;
    };
    const std::string text = p.unrelatedPem(0, 2) + pem(p.root) + trustedPem(p.renewedRoot, false) +
                             pem(p.crossSignedRoot) + pem(p.intermediate);
    const CertificateBundle bundle(text);
    EXPECT_TRUE(bundle.regular());
    ASSERT_EQ(bundle.certificates().size(), 6u);
    const auto roots = bundle.withSubject(subjectOf(p.root));
    ASSERT_EQ(roots.size(), 3u);
    EXPECT_EQ(roots[0]->form, BundleCertificate::Form::Plain);
    EXPECT_EQ(roots[1]->form, BundleCertificate::Form::Trusted);
    EXPECT_TRUE(roots[0]->selfIssued());
    EXPECT_FALSE(roots[2]->selfIssued());
    EXPECT_EQ(roots[2]->issuer, subjectOf(p.otherRoot));
    EXPECT_EQ(bundle.withSubject(subjectOf(p.intermediate)).size(), 1u);
    EXPECT_TRUE(bundle.withSubject(subjectOf(p.strangerRoot)).empty());

    for (const std::string& irregular : {firstHalf(text), text + crlPem(p.root), replaceAll(text, "MI", "M*"),
                                         text + badCharacterInside(pem(p.otherRoot))}) {
        EXPECT_FALSE(CertificateBundle(irregular).regular());
    }
    // Blocks that OpenSSL's loader refuses, and with them the whole bundle,
    // while the base64 decoder or a walk of the DER short of the subject
    // would take them: the scanner must leave the bundle to the loader.
    const struct {
        const char* name;
        std::string bundle;
    } refused[] = {
        {"padding inside the first line", paddedInside(pem(p.otherRoot), 0) + text},
        {"a signed part of its version alone", pemBlock(rebuilt(p.otherRoot, "", 1)) + text},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        const Bio bio(BIO_new_mem_buf(row.bundle.data(), static_cast<int>(row.bundle.size())));
        const std::unique_ptr<STACK_OF(X509_INFO), InfoStackDeleter> loaded(
            PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
        ERR_clear_error();
        ASSERT_EQ(loaded, nullptr) << "the loader takes it";
        EXPECT_FALSE(CertificateBundle(row.bundle).regular());
    }

    // Wrapped at 76 characters, the MIME width, as at OpenSSL's 64: the
    // scanner finds every certificate itself, and the loader is not needed.
    std::string mime;
    for (const std::string& block : {pem(p.unrelated[0]), pem(p.unrelated[1]), pem(p.root),
                                     trustedPem(p.renewedRoot, false), pem(p.crossSignedRoot), pem(p.intermediate)}) {
        mime += rewrapped(block, 76);
    }
    const auto firstDataLine = mime.find('\n') + 1;
    ASSERT_EQ(mime.find('\n', firstDataLine) - firstDataLine, 76u);
    const CertificateBundle wrapped(mime);
    EXPECT_TRUE(wrapped.regular());
    EXPECT_EQ(wrapped.certificates().size(), 6u);
    EXPECT_EQ(wrapped.withSubject(subjectOf(p.root)).size(), 3u);
}

}  // namespace
}  // namespace registration

// The OpenSSL calls that FailedOpenSslCalls can fail; each is OpenSSL's
// own otherwise.
extern "C" BIO* BIO_new_mem_buf(const void* data, int size) {
    using Real = BIO* (*)(const void*, int);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "BIO_new_mem_buf"));
    return registration::failedOpenSslCalls.memoryReader ? nullptr : real(data, size);
}

extern "C" int X509_VERIFY_PARAM_set1(X509_VERIFY_PARAM* to, const X509_VERIFY_PARAM* from) {
    using Real = int (*)(X509_VERIFY_PARAM*, const X509_VERIFY_PARAM*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "X509_VERIFY_PARAM_set1"));
    return registration::failedOpenSslCalls.parameterCopy ? 0 : real(to, from);
}
