/*
 * Computes SHA-256 digests of byte strings and files through Sha256Stream, which wraps an OpenSSL
 * digest context behind a private Context so the header needs no OpenSSL types. A stream is used
 * as reset, then any number of update calls, then finish_hex. The ready flag enforces that order:
 * a failure or a finish leaves the stream refusing bytes until the next reset. bytes_sha256_hex
 * and fd_sha256_hex both follow that sequence.
 */
#include "formats/file_digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <span>
#include <utility>

#include "core/fd_io.hpp"
#include "core/hex.hpp"
#include "core/regular_file.hpp"

namespace lv {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

struct Sha256Stream::Context {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md{EVP_MD_CTX_new()};
  bool ready = false;  // initialised and not yet finished
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Context>()) {}

Sha256Stream::~Sha256Stream() = default;

Result<void> Sha256Stream::reset() {
  // The constructor's allocation may have failed; a reset tries again, and still fails cleanly if
  // the context stays null.
  if (!ctx_->md) {
    ctx_->md.reset(EVP_MD_CTX_new());
  }
  ctx_->ready = ctx_->md && EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) == 1;
  if (!ctx_->ready) {
    return std::unexpected(fail("SHA-256 digest unavailable"));
  }
  return {};
}

Result<void> Sha256Stream::update(std::string_view bytes) {
  if (!ctx_->ready || EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()) != 1) {
    // A failed update poisons the stream, so a later finish cannot return the digest of partial
    // input.
    ctx_->ready = false;
    return std::unexpected(fail("SHA-256 digest failed"));
  }
  return {};
}

Result<std::string> Sha256Stream::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = ctx_->ready && EVP_DigestFinal_ex(ctx_->md.get(), digest, &length) == 1;
  // Cleared whether or not finishing worked, since the context is spent either way.
  ctx_->ready = false;
  if (!ok) {
    return std::unexpected(fail("SHA-256 digest failed"));
  }
  return lower_hex(std::span<const std::uint8_t>(digest, length));
}

Result<std::string> bytes_sha256_hex(std::string_view bytes) {
  Sha256Stream sha;
  if (Result<void> s = sha.reset(); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (Result<void> s = sha.update(bytes); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return sha.finish_hex();
}

Result<std::string> file_sha256_hex(const std::string& path) {
  const Result<UniqueFd> opened = open_regular_for_reading(path);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  // The descriptor stays owned by opened until this return, so it is open for the whole hash.
  return fd_sha256_hex(opened->get());
}

Result<std::string> fd_sha256_hex(int fd) {
  // A hint only: a larger read-ahead for a cold file.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  Sha256Stream sha;
  if (Result<void> s = sha.reset(); !s) {
    return std::unexpected(std::move(s.error()));
  }
  // Large enough that the per-read cost vanishes next to the hashing, small
  // enough to keep memory flat for a file of any size.
  const auto block = std::make_unique_for_overwrite<char[]>(DIGEST_BLOCK_SIZE);
  if (Result<void> read = read_in_blocks(fd, std::span(block.get(), DIGEST_BLOCK_SIZE),
                                         [&](std::string_view bytes) { return sha.update(bytes); });
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  return sha.finish_hex();
}

}  // namespace lv
