// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// The bundle scanner. The input is a bundle; it is scanned whole and cut
// short at two points that its first bytes choose, as a file being written
// or a pipe closed early would be seen.
//
// Properties:
// - scanning never reads outside the text (each text lies in a buffer of
//   exactly its size, so AddressSanitizer sees any read past it), and
//   every name found lies inside its certificate;
// - every certificate is among those found for its own subject;
// - whenever OpenSSL's bundle loader takes the text and the scanner calls
//   it regular, the loader's certificates are the scanner's, in the same
//   order, and the candidates for each subject include every certificate
//   of the loader's that has it;
// - whenever the loader refuses a text that the scanner calls regular, one
//   of the scanner's certificates does not parse as the verifier parses
//   a candidate: the scanner passes no malformed shape of its own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "check.h"
#include "shell/certificate_bundle.h"
#include "shell/openssl_handles.h"

namespace {

using registration::BundleCertificate;
using registration::CertificateBundle;

bool inside(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

std::string encodedSubject(X509* certificate) {
    unsigned char* bytes = nullptr;
    const int length = i2d_X509_NAME(X509_get_subject_name(certificate), &bytes);
    if (length <= 0) {
        return {};
    }
    std::string name(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return name;
}

// The password the PEM reader is given: none, in a buffer it may write to.
char* noPassword() {
    static char none[1] = "";
    none[0] = '\0';
    return none;
}

// Whether `certificate` parses as the verifier parses a candidate.
bool parses(const BundleCertificate& certificate) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(certificate.der.data());
    const auto length = static_cast<long>(certificate.der.size());
    const registration::Certificate parsed(certificate.form == BundleCertificate::Form::Trusted
                                               ? d2i_X509_AUX(nullptr, &bytes, length)
                                               : d2i_X509(nullptr, &bytes, length));
    ERR_clear_error();
    return parsed != nullptr;
}

// The subjects of the certificates that OpenSSL's loader takes from
// `text`, in order; nothing when it refuses the text.
std::optional<std::vector<std::string>> loaderSubjects(std::string_view text) {
    const registration::Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    const std::unique_ptr<STACK_OF(X509_INFO), registration::InfoStackDeleter> infos(
        PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, noPassword()));
    ERR_clear_error();
    if (infos == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> subjects;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        if (X509* certificate = sk_X509_INFO_value(infos.get(), i)->x509) {
            subjects.push_back(encodedSubject(certificate));
        }
    }
    return subjects;
}

void check(std::string_view input) {
    // A copy in a buffer of exactly its size: no terminator to read into.
    const std::unique_ptr<char[]> exact(new char[std::max<std::size_t>(input.size(), 1)]);
    std::memcpy(exact.get(), input.data(), input.size());
    const std::string_view text(exact.get(), input.size());

    const CertificateBundle bundle(text);
    for (const BundleCertificate& certificate : bundle.certificates()) {
        FUZZ_CHECK(inside(certificate.subject, certificate.der) && inside(certificate.issuer, certificate.der), input);
        const auto found = bundle.withSubject(certificate.subject);
        FUZZ_CHECK(std::find(found.begin(), found.end(), &certificate) != found.end(), input);
    }
    if (!bundle.regular()) {
        return;
    }
    const auto subjects = loaderSubjects(text);
    if (!subjects) {
        const auto& found = bundle.certificates();
        FUZZ_CHECK(std::any_of(found.begin(), found.end(), [](const auto& c) { return !parses(c); }), input);
        return;
    }
    FUZZ_CHECK(subjects->size() == bundle.certificates().size(), input);
    for (std::size_t i = 0; i < subjects->size(); ++i) {
        const std::string& subject = (*subjects)[i];
        FUZZ_CHECK(subject == bundle.certificates()[i].subject, input);
        const auto count = static_cast<std::size_t>(std::count(subjects->begin(), subjects->end(), subject));
        FUZZ_CHECK(bundle.withSubject(subject).size() == count, input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check(input);
    if (size >= 2) {
        check(input.substr(0, data[0] * size / 256));
        check(input.substr(0, size - data[1] % size));
    }
    return 0;
}
