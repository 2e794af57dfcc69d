#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "install/launcher_download_file.hpp"
#include "worker/http_client.hpp"

namespace lv {

// Feeds a response body into the launcher's temporary file
// (LauncherDownloadFile, which does every step on the disk), deciding from
// the response's head whether its bytes go after those already held or
// start the file over.
//
// A download that broke off can go on where it stopped: the bytes already
// in the file count (and are hashed once, when they are taken over), and a
// 206 response that starts exactly there is written after them. Any other
// 206 fails (RANGE_MISMATCH); any other status starts the file over.
class LauncherFileSink final : public BodySink {
 public:
  // `on_chunk` runs after each chunk is written, with the bytes the file
  // holds so far (those taken over from an earlier try included).
  LauncherFileSink(std::string path, std::function<void(std::uint64_t)> on_chunk);
  ~LauncherFileSink() override;  // closes an unfinished file; its bytes stay
  LauncherFileSink(const LauncherFileSink&) = delete;
  LauncherFileSink& operator=(const LauncherFileSink&) = delete;

  // The most the file may hold (see LauncherDownloadFile::set_size_limit).
  void set_size_limit(std::uint64_t limit) { file_.set_size_limit(limit); }
  // Runs when a file was made fresh for a whole body, before its first byte
  // is written: where the caller records what the bytes will belong to. Its
  // failure ends the transfer.
  void on_fresh_file(std::function<Result<void>(const ResponseHead&)> hook) { on_fresh_ = std::move(hook); }

  // See LauncherDownloadFile::take_over_partial.
  [[nodiscard]] Result<std::uint64_t> take_over_partial() { return file_.take_over_partial(); }

  // The start of a response body. A 206 whose Content-Range starts at the
  // bytes already held (and, when it says, is of a file of the size limit's
  // length) goes on after them. Any other 206 fails with RANGE_MISMATCH (the
  // message "error decoding response body"): the caller decides whether to
  // ask again for the whole file. Any other status makes the file afresh.
  // Returns the OS error.
  [[nodiscard]] Result<void> open(const ResponseHead& head) override;
  // Writes all of `chunk` into the file, then reports the count.
  [[nodiscard]] Result<void> write(std::string_view chunk) override;
  // See LauncherDownloadFile::finish.
  [[nodiscard]] Result<void> finish() { return file_.finish(); }
  // Closes and removes the file, and forgets its bytes: the next response
  // starts it over.
  void discard() { file_.discard(); }

  // Bytes the file holds.
  [[nodiscard]] std::uint64_t written() const noexcept { return file_.written(); }

  // See LauncherDownloadFile::sha256_hex.
  [[nodiscard]] Result<std::string> sha256_hex() { return file_.sha256_hex(); }

 private:
  LauncherDownloadFile file_;
  std::function<void(std::uint64_t)> on_chunk_;
  std::function<Result<void>(const ResponseHead&)> on_fresh_;
};

}  // namespace lv
