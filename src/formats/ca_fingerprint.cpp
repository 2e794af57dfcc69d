/*
 * Lists the SHA-256 fingerprint of each certificate in a PEM text. It reads the certificates one
 * by one from a memory BIO over the caller's buffer and hashes each with X509_digest.
 */
#include "formats/ca_fingerprint.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <span>

#include "core/hex.hpp"

namespace lv {

Result<std::string> pem_certificate_fingerprints(std::string_view pem) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) {
    return std::unexpected(fail(FailureKind::DECODE, "cannot read the CA bundle"));
  }
  std::string out;
  for (;;) {
    const std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    // No further certificate, or one that cannot be parsed, ends the list.
    if (!cert) {
      break;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert.get(), EVP_sha256(), md, &length) != 1) {
      return std::unexpected(fail(FailureKind::DECODE, "cannot take a CA certificate's fingerprint"));
    }
    // Two certificates give 64 digits, then ", ", then 64 more: 130 characters.
    if (!out.empty()) {
      out += ", ";
    }
    out += lower_hex(std::span<const std::uint8_t>(md, length));
  }
  if (out.empty()) {
    return std::unexpected(fail(FailureKind::DECODE, "the CA bundle holds no certificate"));
  }
  return out;
}

}  // namespace lv
