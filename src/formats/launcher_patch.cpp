#include "formats/launcher_patch.hpp"

// ZSTD_d_stableOutBuffer and ZSTD_d_windowLogMax's bounds are in zstd's
// advanced API; the shipped program links libzstd statically, and the
// parameters go through the stable ZSTD_DCtx_setParameter either way.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <string>

namespace lv {

int patch_window_log(std::uint64_t reference_size, std::uint64_t target_size) {
  const std::uint64_t largest = std::max(reference_size, target_size);
  if (largest > PATCH_REFERENCE_LIMIT) {
    return 0;
  }
  const int log = largest <= 1 ? 0 : static_cast<int>(std::bit_width(largest - 1));
  return std::clamp(log, ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX);
}

struct PatchDecoder::State {
  struct FreeDctx {
    void operator()(ZSTD_DCtx* ctx) const noexcept { ZSTD_freeDCtx(ctx); }
  };
  std::unique_ptr<ZSTD_DCtx, FreeDctx> dctx;
  std::span<char> output;
  std::uint64_t max_patch_bytes = 0;
  std::uint64_t produced = 0;
  std::uint64_t consumed = 0;
  std::uint64_t window_limit = 0;
  // The frame's header, gathered until it is whole and its window checked;
  // only then does zstd see the patch.
  std::string header;
  bool header_checked = false;
  bool frame_done = false;
  std::optional<Failure> failed;
};

namespace {

Failure window_too_large(std::uint64_t window_limit) {
  return fail(FailureKind::BOUND_EXCEEDED,
              "patch asks for a window over " + std::to_string(window_limit) + " bytes");
}

Failure zstd_failure(std::size_t code, std::uint64_t window_limit) {
  switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_dstSize_tooSmall:
      return fail(FailureKind::BOUND_EXCEEDED, "patch decodes past the launcher's size");
    case ZSTD_error_frameParameter_windowTooLarge:
      return window_too_large(window_limit);
    case ZSTD_error_checksum_wrong:
      return fail(FailureKind::DECODE, "patch yields other bytes (its checksum differs; another base?)");
    default:
      return fail(FailureKind::DECODE, std::string("patch is corrupt: ") + ZSTD_getErrorName(code));
  }
}

}  // namespace

PatchDecoder::PatchDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
PatchDecoder::PatchDecoder(PatchDecoder&&) noexcept = default;
PatchDecoder& PatchDecoder::operator=(PatchDecoder&&) noexcept = default;
PatchDecoder::~PatchDecoder() = default;

Result<PatchDecoder> PatchDecoder::create(std::span<const char> reference, std::span<char> output,
                                          std::uint64_t max_patch_bytes) {
  const int window_log = patch_window_log(reference.size(), output.size());
  if (window_log == 0) {
    return std::unexpected(fail(FailureKind::BOUND_EXCEEDED, "launcher too large for a patch"));
  }
  auto state = std::make_unique<State>();
  state->dctx.reset(ZSTD_createDCtx());
  if (!state->dctx) {
    return std::unexpected(fail("cannot make a zstd decoder"));
  }
  state->output = output;
  state->max_patch_bytes = max_patch_bytes;
  state->window_limit = std::uint64_t{1} << window_log;
  ZSTD_DCtx* ctx = state->dctx.get();
  // The stable output buffer is what keeps memory flat: without it zstd
  // would keep a window of up to the whole launcher in a buffer of its own.
  for (const auto& [param, value] :
       {std::pair{ZSTD_d_windowLogMax, window_log}, std::pair{ZSTD_d_stableOutBuffer, 1},
        std::pair{ZSTD_d_format, static_cast<int>(ZSTD_f_zstd1)}}) {
    if (const std::size_t rc = ZSTD_DCtx_setParameter(ctx, param, value); ZSTD_isError(rc)) {
      return std::unexpected(fail(std::string("zstd refuses a decoder setting: ") + ZSTD_getErrorName(rc)));
    }
  }
  if (const std::size_t rc = ZSTD_DCtx_refPrefix(ctx, reference.data(), reference.size()); ZSTD_isError(rc)) {
    return std::unexpected(fail(std::string("zstd refuses the reference: ") + ZSTD_getErrorName(rc)));
  }
  return PatchDecoder(std::move(state));
}

namespace {

// How many more of the frame header's bytes `header` needs (0: it is whole),
// or the failure of a header that can never be a patch's: not a zstd frame,
// or one asking for a window larger than the launcher's. zstd checks the
// window itself only when it decodes piece by piece; handed a whole frame
// that states its content size, it decodes in one pass without the check,
// so whether a patch is refused would depend on how the network cut it.
Result<std::size_t> header_bytes_missing(const std::string& header, std::uint64_t window_limit) {
  ZSTD_frameHeader frame{};
  const std::size_t rc = ZSTD_getFrameHeader(&frame, header.data(), header.size());
  if (ZSTD_isError(rc)) {
    return std::unexpected(zstd_failure(rc, window_limit));
  }
  if (rc > header.size()) {
    return rc - header.size();
  }
  if (frame.frameType == ZSTD_frame && frame.windowSize > window_limit) {
    return std::unexpected(window_too_large(window_limit));
  }
  return 0;
}

}  // namespace

Result<void> PatchDecoder::feed(std::string_view patch_bytes) {
  State& s = *state_;
  if (s.failed) {
    return std::unexpected(*s.failed);
  }
  auto failed = [&s](Failure failure) -> Result<void> {
    s.failed = failure;
    return std::unexpected(std::move(failure));
  };
  if (patch_bytes.size() > s.max_patch_bytes - s.consumed) {
    return failed(
        fail(FailureKind::BOUND_EXCEEDED, "patch runs past " + std::to_string(s.max_patch_bytes) + " bytes"));
  }
  if (s.frame_done && !patch_bytes.empty()) {
    return failed(fail(FailureKind::DECODE, "patch has bytes after its frame"));
  }
  while (!s.header_checked) {
    const Result<std::size_t> missing = header_bytes_missing(s.header, s.window_limit);
    if (!missing) {
      return failed(missing.error());
    }
    if (*missing > 0) {
      if (patch_bytes.empty()) {
        return {};  // the header's rest comes with later bytes
      }
      const std::size_t take = std::min(*missing, patch_bytes.size());
      s.header.append(patch_bytes.substr(0, take));
      s.consumed += take;
      patch_bytes.remove_prefix(take);
      continue;
    }
    s.header_checked = true;
    // Counted as they came; zstd counts them again as it takes them.
    const std::string header = std::move(s.header);
    s.consumed -= header.size();
    if (Result<void> r = decode(header); !r) {
      return failed(r.error());
    }
  }
  if (Result<void> r = decode(patch_bytes); !r) {
    return failed(r.error());
  }
  return {};
}

Result<void> PatchDecoder::decode(std::string_view patch_bytes) {
  State& s = *state_;
  ZSTD_inBuffer in{patch_bytes.data(), patch_bytes.size(), 0};
  while (in.pos < in.size) {
    // The same buffer, size and position as the call before left it: what
    // zstd's stable-output mode asks for.
    ZSTD_outBuffer out{s.output.data(), s.output.size(), static_cast<std::size_t>(s.produced)};
    const std::size_t before_in = in.pos;
    const std::size_t rc = ZSTD_decompressStream(s.dctx.get(), &out, &in);
    s.consumed += in.pos - before_in;
    s.produced = out.pos;
    if (ZSTD_isError(rc)) {
      return std::unexpected(zstd_failure(rc, s.window_limit));
    }
    if (rc == 0) {
      s.frame_done = true;
      if (in.pos < in.size) {
        return std::unexpected(fail(FailureKind::DECODE, "patch has bytes after its frame"));
      }
      break;
    }
    if (in.pos == before_in && out.pos == s.output.size()) {
      // Output full, frame unfinished, nothing taken: the frame goes on past
      // the launcher's size.
      return std::unexpected(fail(FailureKind::BOUND_EXCEEDED, "patch decodes past the launcher's size"));
    }
  }
  return {};
}

Result<void> PatchDecoder::finish() {
  State& s = *state_;
  if (s.failed) {
    return std::unexpected(*s.failed);
  }
  Failure failure;
  if (s.consumed == 0) {
    failure = fail(FailureKind::DECODE, "patch is empty");
  } else if (!s.frame_done) {
    failure = fail(FailureKind::DECODE, "patch is cut short");
  } else if (s.produced != s.output.size()) {
    failure = fail(FailureKind::DECODE, "patch yields " + std::to_string(s.produced) + " bytes, not " +
                                            std::to_string(s.output.size()));
  } else {
    return {};
  }
  s.failed = failure;
  return std::unexpected(std::move(failure));
}

std::uint64_t PatchDecoder::produced() const noexcept {
  return state_->produced;
}
std::uint64_t PatchDecoder::consumed() const noexcept {
  return state_->consumed;
}
bool PatchDecoder::frame_complete() const noexcept {
  return state_->frame_done;
}

}  // namespace lv
