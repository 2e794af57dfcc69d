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
// read back for its digest. Within one transfer a broken connection may go
// on: a 206 that starts exactly after the patch bytes taken so far
// continues the same decoding; any other response to a resumed request
// fails the patch.
class PatchFileSink final : public BodySink {
 public:
  // `reference` must stay mapped for the sink's life. `on_output` runs after
  // each chunk with the launcher bytes decoded so far.
  PatchFileSink(std::string path, const MappedFile& reference, std::uint64_t size,
                std::function<void(std::uint64_t)> on_output);
  ~PatchFileSink() override;
  PatchFileSink(const PatchFileSink&) = delete;
  PatchFileSink& operator=(const PatchFileSink&) = delete;

  [[nodiscard]] Result<void> open(const ResponseHead& head) override;
  [[nodiscard]] Result<void> write(std::string_view chunk) override;

  // The patch is complete: checks that it filled the launcher exactly, makes
  // the file executable (0755, on its descriptor) and flushes it to the disk
  // before closing, as a full download is. Returns the SHA-256 of the
  // launcher it made, as 64 lower-case hex digits.
  [[nodiscard]] Result<std::string> finish();
  // Closes and removes the file.
  void discard();

  // Patch bytes taken so far (where a resumed request starts).
  [[nodiscard]] std::uint64_t patch_bytes() const noexcept { return decoder_ ? decoder_->consumed() : 0; }
  // The response's validator, for a resumed request.
  [[nodiscard]] const std::string& validator() const noexcept { return validator_; }

 private:
  [[nodiscard]] Result<void> make_output(const ResponseHead& head);

  std::string path_;
  const MappedFile& reference_;
  std::uint64_t size_;
  std::function<void(std::uint64_t)> on_output_;
  std::optional<FreshFile> file_;
  MappedFile output_;
  std::optional<PatchDecoder> decoder_;
  std::uint64_t hashed_ = 0;  // output bytes fed to sha_
  std::string validator_;
  Sha256Stream sha_;
};

}  // namespace lv
