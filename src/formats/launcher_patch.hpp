#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/failure.hpp"

namespace lv {

// A launcher patch is one zstd frame made in patch-from mode: the installed
// launcher is the frame's reference (a raw prefix), and the frame decodes to
// the new launcher. zstd's window can reach no further back than 2 GiB
// (its largest window log, 31, on 64-bit), so neither launcher of a patch may
// be larger than that.
inline constexpr std::uint64_t PATCH_REFERENCE_LIMIT = std::uint64_t{1} << 31;

// The window log a patch between a launcher of `reference_size` bytes and
// one of `target_size` bytes is written with: just large enough that every
// byte of the reference stays in reach. The writer uses it, and the reader
// refuses a frame that asks for more; one definition, so they cannot drift.
// Zero when either launcher is over PATCH_REFERENCE_LIMIT.
[[nodiscard]] int patch_window_log(std::uint64_t reference_size, std::uint64_t target_size);

// Applies one patch as its bytes arrive, into an output buffer of exactly the
// new launcher's size that stays at one place for the decoder's whole life
// (the new launcher's file, mapped). zstd then decodes straight into it and
// finds its back-references there and in the reference, and holds no window
// of its own: memory stays at a block or two whatever the launcher's size.
//
// Bounds: the output can never pass the buffer (a frame that decodes further
// fails, BOUND_EXCEEDED), the patch's own bytes can never pass
// `max_patch_bytes` (BOUND_EXCEEDED), and a frame that asks for a window
// larger than patch_window_log allows fails before any block is decoded
// (BOUND_EXCEEDED). Anything else wrong with the bytes (corrupt, cut short,
// for another reference, bytes after the frame) fails with kind DECODE. The
// messages name the cause for a log.
class PatchDecoder {
 public:
  // `reference` and `output` must stay valid and unmoved until the decoder
  // is gone.
  [[nodiscard]] static Result<PatchDecoder> create(std::span<const char> reference, std::span<char> output,
                                                   std::uint64_t max_patch_bytes);
  PatchDecoder(PatchDecoder&&) noexcept;
  PatchDecoder& operator=(PatchDecoder&&) noexcept;
  ~PatchDecoder();

  // Decodes as far as `patch_bytes` (the next bytes of the patch) allow.
  // Once it failed, every later call fails the same way.
  [[nodiscard]] Result<void> feed(std::string_view patch_bytes);
  // The end of the patch: succeeds only when exactly one whole frame came
  // and it filled the output exactly.
  [[nodiscard]] Result<void> finish();

  // Output bytes decoded so far, from the start of the buffer.
  [[nodiscard]] std::uint64_t produced() const noexcept;
  // Patch bytes taken so far.
  [[nodiscard]] std::uint64_t consumed() const noexcept;
  // The frame has ended: no further patch byte is wanted (finish() then says
  // whether it filled the output).
  [[nodiscard]] bool frame_complete() const noexcept;

 private:
  struct State;
  // Hands `patch_bytes` to zstd, once the frame's header has passed.
  [[nodiscard]] Result<void> decode(std::string_view patch_bytes);
  explicit PatchDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace lv
