/*
 * Builds zstd patch-from frames that turn one launcher into another and places them in the served
 * tree. write_launcher_patch configures one encoder and streams the target through it with the
 * reference as a prefix, giving up once the output reaches a bound. write_launcher_patches maps
 * the target once and takes the bound as its size over PATCH_WORTH_DIVISOR. For each earlier
 * digest it then reuses a patch already at its name, skips with a reason, or writes a temporary
 * that is flushed and placed. Size-limit failures and unreadable bases become skipped outcomes;
 * any other failure ends the whole call.
 */
#include "patch_writer.hpp"

// ZSTD_c_enableLongDistanceMatching and the window bounds are in zstd's
// advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "core/mapped_file.hpp"
#include "formats/launcher_patch.hpp"
#include "formats/server_layout.hpp"
#include "install/install_paths.hpp"
#include "tree_files.hpp"

namespace lv {

namespace {

// Deleter so the encoder is freed on every return path of write_launcher_patch.
struct FreeCctx {
  void operator()(ZSTD_CCtx* ctx) const noexcept { ZSTD_freeCCtx(ctx); }
};

Failure zstd_error(std::string_view what, std::size_t code) {
  return fail(std::string(what) + ": " + ZSTD_getErrorName(code));
}

std::string size_text(std::uint64_t bytes) {
  return std::to_string(bytes) + " bytes";
}

}  // namespace

Result<std::uint64_t> write_launcher_patch(std::span<const char> reference, std::span<const char> target,
                                           int level, std::uint64_t give_up_at,
                                           const std::function<Result<void>(std::string_view)>& out) {
  // A window log of 0 is taken as over the reference limit and reported as BOUND_EXCEEDED, which
  // the caller turns into a skip rather than a failure.
  const int window_log = patch_window_log(reference.size(), target.size());
  if (window_log == 0) {
    return std::unexpected(fail(FailureKind::BOUND_EXCEEDED,
                                "over zstd's reference limit of " + size_text(PATCH_REFERENCE_LIMIT)));
  }
  std::unique_ptr<ZSTD_CCtx, FreeCctx> ctx(ZSTD_createCCtx());
  if (!ctx) {
    return std::unexpected(fail("cannot make a zstd encoder"));
  }
  // What zstd's own --patch-from sets: the reference in reach of the whole
  // window, long-distance matching to find it, and the content size in the
  // frame (the reader checks it against the manifest's size).
  for (const auto& [param, value] :
       {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_windowLog, window_log},
        std::pair{ZSTD_c_enableLongDistanceMatching, 1}, std::pair{ZSTD_c_checksumFlag, 1},
        std::pair{ZSTD_c_contentSizeFlag, 1}}) {
    if (const std::size_t rc = ZSTD_CCtx_setParameter(ctx.get(), param, value); ZSTD_isError(rc)) {
      return std::unexpected(zstd_error("zstd refuses an encoder setting", rc));
    }
  }
  // The pledged size must equal the bytes fed with ZSTD_e_end; it is what puts the content size in
  // the frame header.
  if (const std::size_t rc = ZSTD_CCtx_setPledgedSrcSize(ctx.get(), target.size()); ZSTD_isError(rc)) {
    return std::unexpected(zstd_error("zstd refuses the launcher's size", rc));
  }
  // zstd keeps only a pointer to the prefix, for the next frame, so `reference` must stay mapped
  // until the loop below ends.
  if (const std::size_t rc = ZSTD_CCtx_refPrefix(ctx.get(), reference.data(), reference.size());
      ZSTD_isError(rc)) {
    return std::unexpected(zstd_error("zstd refuses the reference", rc));
  }
  // One output buffer of zstd's recommended size, reused on every pass; each pass hands its filled
  // part to `out` before the next overwrites it.
  std::vector<char> buffer(ZSTD_CStreamOutSize());
  ZSTD_inBuffer in{target.data(), target.size(), 0};
  std::uint64_t written = 0;
  for (;;) {
    ZSTD_outBuffer chunk{buffer.data(), buffer.size(), 0};
    // The whole input is given at once with ZSTD_e_end, so the return value counts bytes still to
    // flush, and the loop only drains output until that reaches 0.
    const std::size_t remaining = ZSTD_compressStream2(ctx.get(), &chunk, &in, ZSTD_e_end);
    if (ZSTD_isError(remaining)) {
      return std::unexpected(zstd_error("zstd cannot make the patch", remaining));
    }
    written += chunk.pos;
    // Checked before `out` sees the chunk, so the chunk that crosses the bound is never written.
    if (written >= give_up_at) {
      return std::unexpected(fail(FailureKind::BOUND_EXCEEDED, "the patch reaches " + size_text(give_up_at)));
    }
    if (Result<void> put = out(std::string_view(buffer.data(), chunk.pos)); !put) {
      return std::unexpected(std::move(put.error()));
    }
    if (remaining == 0) {
      return written;
    }
  }
}

Result<std::vector<PatchOutcome>> write_launcher_patches(std::string_view output_dir,
                                                         const std::string& target_path,
                                                         std::string_view target_sha256,
                                                         const std::vector<std::string>& from_sha256s) {
  std::vector<PatchOutcome> outcomes;
  // With no bases the result is an empty list, and the target is not even opened.
  if (from_sha256s.empty()) {
    return outcomes;
  }
  Result<MappedFile> target = MappedFile::map_for_reading(target_path);
  if (!target) {
    return std::unexpected(fail("cannot read " + target_path + ": " + target.error().message));
  }
  // Integer division: with the divisor of 2, a 1000001-byte launcher gives a bound of 500000
  // bytes, and a patch is kept only if it stays below that.
  const std::uint64_t give_up_at = target->bytes().size() / PATCH_WORTH_DIVISOR;
  for (const std::string& from : from_sha256s) {
    PatchOutcome outcome;
    outcome.from_sha256 = from;
    // The target as its own base is skipped with no outcome recorded, so it never shows in the
    // release log.
    if (from == target_sha256) {
      continue;
    }
    const std::string base_path = join_path(output_dir, served_digest_launcher_path(from));
    Result<MappedFile> base = MappedFile::map_for_reading(base_path);
    if (!base) {
      // A release the ledger keeps whose file is gone (removed by hand):
      // no patch from it, and the release goes on.
      outcome.skipped_because = "cannot read " + base_path + ": " + base.error().message;
      outcomes.push_back(std::move(outcome));
      continue;
    }
    const std::string relative = served_patch_path(from, target_sha256);
    const std::string dest = join_path(output_dir, relative);
    struct stat st{};
    // lstat, so anything at the name, even a link, counts as present, and its own size is reported
    // as the patch's.
    if (::lstat(dest.c_str(), &st) == 0) {
      // Served files never change: one there already stays as it is.
      outcome.served_path = relative;
      outcome.patch_size = static_cast<std::uint64_t>(st.st_size);
      outcomes.push_back(std::move(outcome));
      continue;
    }
    // The patch's folder is dest up to its last slash, made with served permissions if it is
    // missing.
    const std::string dir = dest.substr(0, dest.rfind('/'));
    if (Result<void> made = make_served_dirs(dir, true); !made) {
      return std::unexpected(fail("cannot create " + dir + ": " + made.error().message, made.error()));
    }
    Result<RunFile> made = RunFile::create_in(dir, SERVED_FILE_MODE);
    if (!made) {
      return std::unexpected(made.error());
    }
    // Held in an optional so the size-limit branch can destroy the temporary before removing the
    // folders it sat in.
    std::optional<RunFile> file(std::move(*made));
    Result<std::uint64_t> size =
        write_launcher_patch(base->bytes(), target->bytes(), patch_level(target->bytes().size()), give_up_at,
                             [&file](std::string_view bytes) { return file->write(bytes); });
    // Only BOUND_EXCEEDED is a skip; an encoder or write failure ends the call, and patches placed
    // for earlier bases stay in the tree.
    if (!size) {
      if (size.error().kind != FailureKind::BOUND_EXCEEDED) {
        return std::unexpected(
            fail("cannot write " + file->path() + ": " + size.error().message, size.error()));
      }
      // The temporary goes with `file`; the folder made for it, left empty,
      // goes too: the tree holds only what is served.
      file.reset();
      (void)::rmdir(dir.c_str());
      (void)::rmdir(join_path(output_dir, served_patch_dir()).c_str());
      outcome.skipped_because = size.error().message;
      outcomes.push_back(std::move(outcome));
      continue;
    }
    // Flushed before it gets its served name, then placed without replacing anything already
    // there.
    if (Result<void> flushed = file->flush(); !flushed) {
      return std::unexpected(flushed.error());
    }
    if (Result<void> placed = file->place_new(dest); !placed) {
      return std::unexpected(placed.error());
    }
    outcome.served_path = relative;
    outcome.patch_size = *size;
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

}  // namespace lv
