#include "worker/patch_download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <thread>

#include "core/mapped_file.hpp"
#include "formats/file_digest.hpp"
#include "formats/server_layout.hpp"
#include "install/atomic_file.hpp"
#include "install/install_paths.hpp"
#include "install/kept_patch_file.hpp"
#include "install/launcher_digest.hpp"
#include "install/resume_record.hpp"
#include "worker/download.hpp"
#include "worker/patch_file_sink.hpp"

namespace lv {

namespace {

// The digest of the installed launcher mapped at `mapped`: the record's
// when the file at `path` is still the recorded one, else hashed from the
// mapping itself, so the digest is of the very bytes the patch will use.
Result<std::string> reference_sha256(std::string_view install_dir, const std::string& path,
                                     const MappedFile& mapped) {
  struct stat st{};
  if (const std::optional<LauncherDigest> record = load_launcher_digest(install_dir);
      record && ::stat(path.c_str(), &st) == 0 && record->identity == identity_of(st)) {
    return record->sha256;
  }
  const std::span<const char> bytes = mapped.bytes();
  return bytes_sha256_hex(std::string_view(bytes.data(), bytes.size()));
}

// A failure of the line or the server rather than of the patch's bytes: the
// bytes kept so far may well be good, and a later attempt goes on from them.
bool line_failed(const Failure& failure) {
  switch (failure.kind) {
    case FailureKind::TRANSPORT:
    case FailureKind::TIMED_OUT:
    case FailureKind::CONNECTION_LOST:
    case FailureKind::HTTP_STATUS:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<void> fetch_launcher_by_patch(HttpClient& client, std::string_view base_url,
                                     std::string_view install_dir, const LauncherManifest& manifest,
                                     const std::function<void(std::uint64_t)>& on_output,
                                     PatchAttempt& attempt) {
  attempt = PatchAttempt{};
  // A full download of this very release part-way on disk goes on as it
  // was: it already holds bytes the patch would make again. Patch bytes an
  // earlier attempt kept are of no use then, as wherever no patch is asked
  // for below.
  if (const std::optional<ResumeRecord> record = load_resume_record(install_dir);
      record && record->sha256 == manifest.sha256 && record->size == manifest.size) {
    clear_kept_patch(install_dir);
    return {};
  }
  const std::string installed = launcher_path(install_dir);
  Result<MappedFile> reference = MappedFile::map_for_reading(installed);
  if (!reference || reference->bytes().size() > PATCH_REFERENCE_LIMIT) {
    clear_kept_patch(install_dir);
    return {};
  }
  Result<std::string> base = reference_sha256(install_dir, installed, *reference);
  // The same launcher in other letters needs no patch (and such a manifest
  // never matches a download anyway).
  const auto same_digest = [](std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
  };
  const std::optional<std::string> url = base && !same_digest(*base, manifest.sha256)
                                             ? patch_url(base_url, *base, manifest.sha256)
                                             : std::nullopt;
  if (!url) {
    clear_kept_patch(install_dir);
    return {};
  }
  attempt.url = *url;
  // Whatever partial file is there belongs to another release: the patch's
  // output replaces it, and its record goes with it.
  (void)clear_resume_record(install_dir);
  // Kept patch bytes are taken up only for this very patch: from the
  // launcher installed now to the manifest's launcher of this size. Bytes
  // without a record (a crash between their record's removal and theirs)
  // go too.
  std::optional<PatchResumeRecord> kept = load_patch_resume_record(install_dir);
  if (!kept) {
    (void)clear_name(launcher_patch_path(install_dir));
  } else if (kept->from_sha256 != *base || kept->target.sha256 != manifest.sha256 ||
             kept->target.size != manifest.size) {
    clear_kept_patch(install_dir);
    kept.reset();
  }
  bool record_on_disk = kept.has_value();  // a record may be at its name
  const auto forget_record = [&] {
    if (record_on_disk) {
      (void)clear_patch_resume_record(install_dir);
      record_on_disk = false;
    }
  };

  PatchFileSink sink(launcher_tmp_path(install_dir), launcher_patch_path(install_dir), *reference,
                     manifest.size, on_output);
  std::uint64_t asking_from = 0;  // where the request in flight asked to start
  bool restarted = false;         // the attempt already started the patch over once
  sink.on_fresh_patch([&](const ResponseHead& head) -> Result<bool> {
    // A whole patch where only the rest was asked for starts the patch
    // over; once in an attempt, so a server that ignores Range and breaks
    // off cannot have the patch fetched again and again.
    if (asking_from > 0) {
      if (restarted) {
        return std::unexpected(fail(FailureKind::RANGE_MISMATCH,
                                    "the server sent the whole patch again where the rest was asked for"));
      }
      restarted = true;
    }
    // Recorded before the first byte is kept. Without a validator the rest
    // could not be asked for safely; a record that cannot be written costs
    // only the resume.
    if (head.validator.empty()) {
      forget_record();
      return false;
    }
    record_on_disk = true;
    if (!save_patch_resume_record(
            install_dir,
            PatchResumeRecord{*base, ResumeRecord{manifest.sha256, manifest.size, head.validator}})) {
      forget_record();
      return false;
    }
    return true;
  });
  sink.on_keeping_stopped([&] { forget_record(); });
  // Drops the patch: its output, its kept bytes and their record.
  const auto drop = [&] {
    sink.discard();
    forget_record();
  };

  RangeRequest range;
  if (kept) {
    Result<std::uint64_t> held = sink.take_over_kept(kept->target.validator);
    if (held && *held > 0) {
      attempt.taken_over = *held;
      range = RangeRequest{*held, kept->target.validator};
    } else {
      // Kept bytes that cannot be read or do not decode (a power loss can
      // leave such an end): the patch is asked for from its start.
      sink.discard();
      clear_kept_patch(install_dir);
      record_on_disk = false;
    }
  }
  std::chrono::milliseconds pause = RESUME_FIRST_PAUSE;
  // Kept bytes that hold the whole patch (an attempt that ended between its
  // last byte and the install) need no request.
  while (!sink.frame_complete()) {
    const std::uint64_t before = sink.received();
    asking_from = range.from;
    ++attempt.requests;
    // The patch's own bytes are bounded by the launcher's size: a patch
    // that is not smaller than the launcher is worth nothing.
    Result<void> got = client.get(*url, sink, std::chrono::milliseconds::zero(), manifest.size, range);
    const std::uint64_t brought = sink.received() - before;
    attempt.patch_bytes += brought;
    if (got) {
      break;
    }
    const Failure& failure = got.error();
    // The server has no such patch (any more): the whole launcher, quietly.
    if (attempt.requests == 1 && digest_file_missing(failure)) {
      attempt.route = PatchRoute::NOT_SERVED;
      drop();
      return {};
    }
    // An error answer to a request for the rest (416: the kept bytes reach
    // past the server's patch; a proxy refusing Range): the kept bytes go,
    // and the whole patch is asked for once.
    if (failure.kind == FailureKind::HTTP_STATUS && range.from > 0 && !restarted) {
      drop();
      restarted = true;
      range = RangeRequest{};
      continue;
    }
    if (failure.kind == FailureKind::CONNECTION_LOST && brought > 0 && !sink.validator().empty() &&
        sink.patch_bytes() > 0 && attempt.resumes < MAX_RESUMES_PER_ATTEMPT) {
      pause = brought >= RESUME_STRONG_TRY ? RESUME_FIRST_PAUSE : std::min(pause * 2, RESUME_LONGEST_PAUSE);
      ++attempt.resumes;
      std::this_thread::sleep_for(pause);
      range = RangeRequest{sink.patch_bytes(), sink.validator()};
      continue;
    }
    if (line_failed(failure) && sink.keeping() && sink.patch_bytes() > 0) {
      // The line broke beyond resuming: the bytes so far stay, with their
      // record, for the next attempt; the launcher file they made goes.
      attempt.kept = sink.patch_bytes();
      attempt.validator = sink.validator();
      sink.set_aside();
      return got;
    }
    drop();
    return got;
  }
  attempt.validator = sink.validator();
  Result<std::string> digest = sink.finish();
  if (!digest) {
    drop();
    return std::unexpected(std::move(digest.error()));
  }
  if (*digest != manifest.sha256) {
    drop();
    return std::unexpected(fail(FailureKind::DECODE, "patch yields other bytes (sha256 " + *digest + ")"));
  }
  // The kept bytes and their record stay until the launcher is installed:
  // a crash before then decodes them again, without a request.
  attempt.route = PatchRoute::APPLIED;
  return {};
}

}  // namespace lv
