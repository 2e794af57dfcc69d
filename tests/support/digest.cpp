/*
 * Hashes bytes with OpenSSL's SHA-256 and writes each digest byte as two lower-case hex digits,
 * high nibble first; the file form reads the file before hashing.
 */
#include "support/digest.hpp"

#include <openssl/evp.h>

#include "support/files.hpp"

namespace lv::test {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // The byte 0xA7 gives 'a' (0xA7 >> 4 = 10), then '7'.
    out += DIGITS[digest[i] >> 4];
    out += DIGITS[digest[i] & 0xF];
  }
  return out;
}

std::string file_sha256_reference(const std::string& path) {
  const Result<std::string> bytes = read_file(path);
  if (!bytes) {
    return "(cannot read " + path + ")";
  }
  return sha256_hex(*bytes);
}

}  // namespace lv::test
