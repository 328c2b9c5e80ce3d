// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "shell/certificate_bundle.h"

#include <algorithm>

#include <openssl/evp.h>

#include "core/text.h"

namespace registration {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
// OpenSSL writes 64 characters a line; 76 is the widest common wrap.
constexpr std::size_t kLongestDataLine = 76;

// One DER element: tag, content and the whole encoding.
struct Element {
    unsigned char tag = 0;
    std::string_view content;
    std::string_view whole;
};

// Takes the next element off `in`. Only what DER allows: a one-byte tag,
// a definite length in its shortest form, content inside `in`. Every byte
// is read through `next`, which stops at the end of `in`, so that no check
// of a shape stands between a malformed element and a read past the view.
bool takeElement(std::string_view& in, Element& out) {
    std::size_t at = 0;
    const auto next = [&in, &at](unsigned char& byte) {
        if (at >= in.size()) {
            return false;
        }
        byte = static_cast<unsigned char>(in[at++]);
        return true;
    };
    unsigned char tag = 0;
    unsigned char first = 0;
    if (in.size() < 2 || !next(tag) || (tag & 0x1F) == 0x1F || !next(first)) {
        return false;
    }
    std::size_t length = first;
    if (first & 0x80) {
        const std::size_t count = first & 0x7F;
        if (count == 0 || count > 4) {
            return false;
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            unsigned char byte = 0;
            if (!next(byte) || (i == 0 && byte == 0)) {
                return false;
            }
            length = (length << 8) | byte;
        }
        if (length < 0x80) {
            return false;
        }
    }
    if (length > in.size() - at) {
        return false;
    }
    out.tag = tag;
    out.content = in.substr(at, length);
    out.whole = in.substr(0, at + length);
    in = in.substr(at + length);
    return true;
}

bool takeElement(std::string_view& in, unsigned char tag, Element& out) {
    return takeElement(in, out) && out.tag == tag;
}

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kVersion = 0xA0;  // [0] EXPLICIT

// Walks a certificate's DER as far as its subject name: the certificate
// and its signed part are sequences; the signed part starts with an
// optional version, the serial number, the signature algorithm, the
// issuer, the validity and the subject. The elements after the subject
// and after the signed part are checked to be well formed, no more.
bool locateNames(std::string_view der, BundleCertificate& certificate) {
    Element whole;
    if (!takeElement(der, kSequence, whole)) {
        return false;
    }
    std::string_view parts = whole.content;
    Element signedPart, algorithm, signature;
    if (!takeElement(parts, kSequence, signedPart) || !takeElement(parts, kSequence, algorithm) ||
        !takeElement(parts, kBitString, signature) || !parts.empty()) {
        return false;
    }
    std::string_view fields = signedPart.content;
    Element field;
    if (!takeElement(fields, field)) {
        return false;
    }
    if (field.tag == kVersion && !takeElement(fields, field)) {
        return false;
    }
    Element signatureAlgorithm, issuer, validity, subject;
    if (field.tag != kInteger || !takeElement(fields, kSequence, signatureAlgorithm) ||
        !takeElement(fields, kSequence, issuer) || !takeElement(fields, kSequence, validity) ||
        !takeElement(fields, kSequence, subject)) {
        return false;
    }
    // The public key, then optional unique identifiers and extensions.
    Element publicKey;
    if (!takeElement(fields, kSequence, publicKey)) {
        return false;
    }
    while (!fields.empty()) {
        if (!takeElement(fields, field)) {
            return false;
        }
    }
    certificate.subject = subject.whole;
    certificate.issuer = issuer.whole;
    return true;
}

// The rest of a TRUSTED CERTIFICATE block: nothing, or one sequence of
// trust settings.
bool wellFormedTrustSettings(std::string_view rest) {
    Element settings;
    return rest.empty() || (takeElement(rest, kSequence, settings) && rest.empty());
}

constexpr ByteSet kBase64Characters = kLettersAndDigits | ByteSet{"+/="};
/// What a BEGIN or END line may name.
constexpr ByteSet kMarkerNameCharacters = ByteSet::range('A', 'Z') | kDigits | ByteSet{" #."};

bool isBase64Character(char c) { return kBase64Characters.contains(c); }

// A data line as OpenSSL writes them: base64 characters only, at most
// kLongestDataLine of them. Only the ends are looked at here: the base64 decoder
// refuses any other character inside, and trims only the ends of what it
// is given.
bool isDataLine(std::string_view line) {
    return !line.empty() && line.size() <= kLongestDataLine && isBase64Character(line.front()) &&
           isBase64Character(line.back());
}

// Lines of a block wrapped the usual way: every line but the last of one
// width, a multiple of four, the last no wider; padding only at the end.
bool evenlyWrapped(const std::vector<std::string_view>& lines) {
    const std::size_t width = lines.front().size();
    if (lines.size() > 1 && width % 4 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const bool last = i + 1 == lines.size();
        if ((!last && line.size() != width) || line.size() > width) {
            return false;
        }
        const auto padding = line.find('=');
        if (padding != std::string_view::npos && (!last || line.find_first_not_of('=', padding) != line.npos)) {
            return false;
        }
    }
    return true;
}

// `name` of a BEGIN or END line, or empty when `line` is neither.
std::string_view markerName(std::string_view line, std::string_view marker) {
    if (line.size() < marker.size() + kDashes.size() + 1 || !line.starts_with(marker) || !line.ends_with(kDashes)) {
        return {};
    }
    const std::string_view name = line.substr(marker.size(), line.size() - marker.size() - kDashes.size());
    const bool plain = kMarkerNameCharacters.containsAll(name);
    return plain && !name.starts_with(' ') && !name.ends_with(' ') ? name : std::string_view{};
}

}  // namespace

CertificateBundle::CertificateBundle(std::string_view pem)
    : der_(std::make_unique_for_overwrite<unsigned char[]>(pem.size())) {
    scan(pem);
    bySubject_.resize(certificates_.size());
    for (std::size_t i = 0; i < bySubject_.size(); ++i) {
        bySubject_[i] = i;
    }
    std::stable_sort(bySubject_.begin(), bySubject_.end(), [this](std::size_t a, std::size_t b) {
        return certificates_[a].subject < certificates_[b].subject;
    });
}

void CertificateBundle::scan(std::string_view pem) {
    std::string_view open;  // name of the block being read, empty between blocks
    std::vector<std::string_view> lines;
    while (!pem.empty()) {
        const auto end = pem.find('\n');
        std::string_view line = pem.substr(0, end);
        pem.remove_prefix(end == std::string_view::npos ? pem.size() : end + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (open.empty()) {
            // Text between blocks is skipped, but a line that looks like a
            // marker and is not one might be read as one by the loader.
            if (const std::string_view name = markerName(line, kBegin); !name.empty()) {
                open = name;
                lines.clear();
            } else if (line.find(kDashes) != std::string_view::npos) {
                regular_ = false;
            }
            continue;
        }
        if (const std::string_view name = markerName(line, kEnd); !name.empty()) {
            if (name != open || lines.empty() || !addBlock(open, lines)) {
                regular_ = false;
            }
            open = {};
            continue;
        }
        if (!isDataLine(line)) {
            // Header lines, blank lines, stray text: the loader has rules
            // of its own for each; they are not followed here.
            regular_ = false;
            open = {};
            continue;
        }
        lines.push_back(line);
    }
    if (!open.empty()) {
        regular_ = false;  // the last block is cut short
    }
}

bool CertificateBundle::addBlock(std::string_view name, const std::vector<std::string_view>& lines) {
    const bool certificate = name == "CERTIFICATE" || name == "X509 CERTIFICATE";
    const bool trusted = name == "TRUSTED CERTIFICATE";
    // The loader parses CRLs and private keys too, and fails the whole
    // bundle if one does not parse: such bundles are left to it.
    if (name == "X509 CRL" || name.find("PRIVATE KEY") != std::string_view::npos || !evenlyWrapped(lines)) {
        return false;
    }
    // The lines are base64 characters only, with padding at the very end
    // alone, so undoing the base64 of them as one piece is what the
    // loader's line by line undoing gives.
    base64_.clear();
    for (const std::string_view line : lines) {
        base64_.append(line);
    }
    if (base64_.size() % 4 != 0) {
        return false;
    }
    unsigned char* const start = der_.get() + used_;
    // DER is shorter than its base64, and the buffer is as long as
    // the whole bundle.
    const int produced = EVP_DecodeBlock(start, reinterpret_cast<const unsigned char*>(base64_.data()),
                                         static_cast<int>(base64_.size()));
    const std::size_t padding = base64_.size() - base64_.find_last_not_of('=') - 1;
    if (produced < 0 || padding > 2 || static_cast<std::size_t>(produced) <= padding) {
        return false;
    }
    const std::size_t length = static_cast<std::size_t>(produced) - padding;
    used_ += length;
    if (!certificate && !trusted) {
        return true;  // a kind the loader skips
    }
    BundleCertificate entry;
    entry.form = trusted ? BundleCertificate::Form::Trusted : BundleCertificate::Form::Plain;
    entry.der = std::string_view(reinterpret_cast<const char*>(start), length);
    if (!locateNames(entry.der, entry)) {
        return false;
    }
    if (trusted) {
        std::string_view rest = entry.der;
        Element whole;
        takeElement(rest, whole);
        if (!wellFormedTrustSettings(rest)) {
            return false;
        }
    }
    certificates_.push_back(entry);
    return true;
}

std::vector<const BundleCertificate*> CertificateBundle::withSubject(std::string_view subject) const {
    auto at = std::lower_bound(bySubject_.begin(), bySubject_.end(), subject,
                               [this](std::size_t a, std::string_view b) { return certificates_[a].subject < b; });
    std::vector<const BundleCertificate*> found;
    for (; at != bySubject_.end() && certificates_[*at].subject == subject; ++at) {
        found.push_back(&certificates_[*at]);
    }
    return found;
}

}  // namespace registration
