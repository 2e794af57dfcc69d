#include "test_support.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace lv::test {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += DIGITS[digest[i] >> 4];
    out += DIGITS[digest[i] & 0xF];
  }
  return out;
}

// The short forms over the shared whole-file helpers: a file that cannot be
// read reads as empty (tests compare it with what they expect), and a write
// that fails fails the test, since the test's setup is then not what it says.
std::string read_file(const std::string& path) {
  return testing::read_file(path).value_or("");
}

void write_file(const std::string& path, std::string_view bytes, unsigned mode) {
  if (Result<void> written = testing::write_file(path, std::string(bytes), mode); !written) {
    ADD_FAILURE() << written.error().message;
  }
}

bool exists(const std::string& path) {
  return testing::path_exists(path);
}

unsigned file_mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return 0;
  }
  return st.st_mode & 07777;
}

}  // namespace lv::test
