#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/failure.hpp"
#include "core/mapped_file.hpp"
#include "formats/file_digest.hpp"
#include "formats/launcher_patch.hpp"
#include "install/atomic_file.hpp"
#include "install/kept_patch_file.hpp"
#include "worker/http_client.hpp"

namespace lv {

// Applies a launcher patch to the installed launcher as the patch streams
// in, into the launcher's temporary file: the reference is the installed
// launcher mapped read-only, and the output is the temporary file itself,
// made `size` bytes long, its blocks reserved, and mapped. The decoder
// writes straight into the file's pages, so neither launcher is ever held in
// the process's own memory, and a full disk shows as an error when the file
// is made, never as a fault while its pages are written.
//
// The output is hashed as it is produced, so the finished file is never
// read back for its digest. The patch bytes that decoded are also appended
// to a kept file (KeptPatchFile) when the caller asks for it, so a later
// attempt can decode them again and ask only for the rest. A 206 that
// starts exactly after the patch bytes taken so far continues the same
// decoding; any other 206 fails the patch.
class PatchFileSink final : public BodySink {
 public:
  // `reference` must stay mapped for the sink's life. `on_output` runs after
  // each chunk with the launcher bytes decoded so far. The patch bytes are
  // kept at `kept_path`.
  PatchFileSink(std::string path, std::string kept_path, const MappedFile& reference, std::uint64_t size,
                std::function<void(std::uint64_t)> on_output);
  ~PatchFileSink() override;
  PatchFileSink(const PatchFileSink&) = delete;
  PatchFileSink& operator=(const PatchFileSink&) = delete;

  // Runs when a whole patch body begins (any status but 206), before its
  // first byte: where the caller records what kept bytes will belong to.
  // Its answer says whether to keep them (true only with the record in
  // place); its failure ends the transfer. Without the hook nothing is kept.
  void on_fresh_patch(std::function<Result<bool>(const ResponseHead&)> hook) { on_fresh_ = std::move(hook); }
  // Runs once kept bytes stop being kept (their file could not be written):
  // their record has to go.
  void on_keeping_stopped(std::function<void()> hook) { on_stopped_ = std::move(hook); }

  // Goes on from the patch bytes an earlier attempt kept: makes the output
  // afresh and decodes them again from the disk; a 206 for the rest (from
  // patch_bytes(), If-Range `validator`) then goes on after them. Returns
  // the bytes taken over. On failure (the kept file cannot be read, or its
  // bytes do not decode) the output is gone and the sink starts as new; the
  // kept file and its record are the caller's to remove.
  [[nodiscard]] Result<std::uint64_t> take_over_kept(std::string validator);

  [[nodiscard]] Result<void> open(const ResponseHead& head) override;
  [[nodiscard]] Result<void> write(std::string_view chunk) override;

  // The patch is complete: checks that it filled the launcher exactly, makes
  // the file executable (0755, on its descriptor) and flushes it to the disk
  // before closing, as a full download is. Returns the SHA-256 of the
  // launcher it made, as 64 lower-case hex digits. The kept bytes stay
  // until the launcher is installed.
  [[nodiscard]] Result<std::string> finish();
  // Closes and removes the output and the kept bytes this sink holds.
  void discard();
  // Closes and removes the output; the kept bytes stay for a later attempt.
  void set_aside();

  // Patch bytes that came through write(), from every response.
  [[nodiscard]] std::uint64_t received() const noexcept { return received_; }
  // Patch bytes taken so far (where a resumed request starts).
  [[nodiscard]] std::uint64_t patch_bytes() const noexcept { return decoder_ ? decoder_->consumed() : 0; }
  // The whole frame is in: no request for more is needed.
  [[nodiscard]] bool frame_complete() const noexcept { return decoder_ && decoder_->frame_complete(); }
  // Patch bytes are being kept for a later attempt.
  [[nodiscard]] bool keeping() const noexcept { return kept_.is_open(); }
  // The validator of the response the patch bytes came from, for a resumed
  // request.
  [[nodiscard]] const std::string& validator() const noexcept { return validator_; }

 private:
  // A fresh output file of `size` bytes, mapped, and a decoder writing into
  // it.
  [[nodiscard]] Result<void> make_output();
  // Decodes `chunk` and hashes what it made.
  [[nodiscard]] Result<void> decode(std::string_view chunk);
  void close_output();
  void stop_keeping();

  std::string path_;
  const MappedFile& reference_;
  std::uint64_t size_;
  std::function<void(std::uint64_t)> on_output_;
  std::function<Result<bool>(const ResponseHead&)> on_fresh_;
  std::function<void()> on_stopped_;
  std::optional<FreshFile> file_;
  MappedFile output_;
  std::optional<PatchDecoder> decoder_;
  KeptPatchFile kept_;
  std::uint64_t hashed_ = 0;    // output bytes fed to sha_
  std::uint64_t received_ = 0;  // patch bytes through write()
  std::string validator_;
  Sha256Stream sha_;
};

}  // namespace lv
