// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace registration {

/// One certificate of a PEM bundle, located but not parsed.
struct BundleCertificate {
    enum class Form {
        Plain,    ///< BEGIN CERTIFICATE or BEGIN X509 CERTIFICATE
        Trusted,  ///< BEGIN TRUSTED CERTIFICATE: the certificate, then its trust settings
    };
    Form form = Form::Plain;
    std::string_view der;      ///< the block's whole content, its base64 undone
    std::string_view subject;  ///< the DER of the subject name, inside `der`
    std::string_view issuer;   ///< the DER of the issuer name, inside `der`

    bool selfIssued() const { return subject == issuer; }
};

/// The certificates of a PEM bundle, found by subject name without
/// parsing any of them.
///
/// Parsing a certificate into OpenSSL's object is what costs (OpenSSL 3.0
/// spends most of a millisecond on each); undoing the base64 of a whole
/// bundle and walking the first few DER elements of each certificate cost
/// far less. So the bundle is scanned once, and only the certificates a
/// chain asks for are parsed later.
class CertificateBundle {
public:
    /// Scans `pem`, which must outlive the result. Never reads outside it.
    explicit CertificateBundle(std::string_view pem);

    CertificateBundle(const CertificateBundle&) = delete;
    CertificateBundle& operator=(const CertificateBundle&) = delete;
    CertificateBundle(CertificateBundle&&) = default;
    CertificateBundle& operator=(CertificateBundle&&) = default;

    /// True when the bundle holds nothing but what certificates() lists, in
    /// a shape that OpenSSL's bundle loader takes whole: blocks of
    /// certificates (or of kinds the loader skips) made of base64 lines,
    /// with any text between them. False for anything else (a block cut
    /// short, bad base64, header lines, a CRL or a key, a certificate whose
    /// first elements are not a certificate's, a line of another shape):
    /// then only the loader itself can say what the bundle holds, and
    /// certificates() may be incomplete.
    bool regular() const { return regular_; }

    /// Every certificate, in bundle order.
    const std::vector<BundleCertificate>& certificates() const { return certificates_; }

    /// The certificates whose subject is `subject` byte for byte, in bundle
    /// order: renewed and cross-signed roots share a subject, and all of
    /// them are candidates for an issuer of that name.
    std::vector<const BundleCertificate*> withSubject(std::string_view subject) const;

private:
    void scan(std::string_view pem);
    bool addBlock(std::string_view name, const std::vector<std::string_view>& lines);

    /// As long as the bundle, made once and never filled beforehand: the
    /// views point into it.
    std::unique_ptr<unsigned char[]> der_;
    std::size_t used_ = 0;
    std::string base64_;  ///< one block's lines joined, reused
    std::vector<BundleCertificate> certificates_;
    std::vector<std::size_t> bySubject_;  ///< positions in certificates_ by subject, in bundle order within one
    bool regular_ = true;
};

}  // namespace registration
