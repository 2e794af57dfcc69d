/*
 * Hashes a regular file with SHA-256 by streaming it through an OpenSSL digest context in
 * fixed-size blocks, and returns the digest as lower-case hex. Two small owners, a descriptor
 * closer and a context deleter, release the descriptor and the context on every return, including
 * the early error returns.
 */
#include "files/file_digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "files/regular_file.hpp"

namespace lv {
namespace {

// Closes fd on destruction; it is built right after the open succeeds, so every later return
// closes the descriptor.
struct FdCloser {
  explicit FdCloser(int f) : fd(f) {}
  int fd;
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() { ::close(fd); }
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<std::string> file_sha256_hex(const std::string& path) {
  const Result<int> opened = open_regular_for_reading(path);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  const int fd = *opened;
  const FdCloser closer{fd};
  // A hint only: a larger read-ahead for a cold file.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(fail("SHA-256 digest unavailable"));
  }
  // Large enough that the per-read cost vanishes next to the hashing, small
  // enough to keep memory flat for a file of any size.
  const auto block = std::make_unique_for_overwrite<unsigned char[]>(DIGEST_BLOCK_SIZE);
  for (;;) {
    const ssize_t n = ::read(fd, block.get(), DIGEST_BLOCK_SIZE);
    if (n < 0) {
      // A read cut short by a signal is retried rather than treated as a failure.
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_os_error());
    }
    // Zero bytes read is the end of the file; an empty file hashes as empty input.
    if (n == 0) {
      break;
    }
    if (EVP_DigestUpdate(ctx.get(), block.get(), static_cast<std::size_t>(n)) != 1) {
      return std::unexpected(fail("SHA-256 digest failed"));
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return std::unexpected(fail("SHA-256 digest failed"));
  }
  // SHA-256 gives 32 bytes, so 64 digits; 0x0F becomes "0f".
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(std::size_t{length} * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

}  // namespace lv
