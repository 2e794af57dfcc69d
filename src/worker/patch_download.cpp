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
#include "install/install_paths.hpp"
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

}  // namespace

Result<void> fetch_launcher_by_patch(HttpClient& client, std::string_view base_url,
                                     std::string_view install_dir, const LauncherManifest& manifest,
                                     const std::function<void(std::uint64_t)>& on_output,
                                     PatchAttempt& attempt) {
  attempt = PatchAttempt{};
  // A full download of this very release part-way on disk goes on as it
  // was: it already holds bytes the patch would make again.
  if (const std::optional<ResumeRecord> record = load_resume_record(install_dir);
      record && record->sha256 == manifest.sha256 && record->size == manifest.size) {
    return {};
  }
  const std::string installed = launcher_path(install_dir);
  Result<MappedFile> reference = MappedFile::map_for_reading(installed);
  if (!reference || reference->bytes().size() > PATCH_REFERENCE_LIMIT) {
    return {};
  }
  Result<std::string> base = reference_sha256(install_dir, installed, *reference);
  // The same launcher in other letters needs no patch (and such a manifest
  // never matches a download anyway).
  const auto same_digest = [](std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
  };
  if (!base || same_digest(*base, manifest.sha256)) {
    return {};
  }
  const std::optional<std::string> url = patch_url(base_url, *base, manifest.sha256);
  if (!url) {
    return {};
  }
  attempt.url = *url;
  // Whatever partial file is there belongs to another release: the patch's
  // output replaces it, and its record goes with it.
  (void)clear_resume_record(install_dir);

  PatchFileSink sink(launcher_tmp_path(install_dir), *reference, manifest.size, on_output);
  RangeRequest range;
  int resumes = 0;
  std::chrono::milliseconds pause = RESUME_FIRST_PAUSE;
  for (;;) {
    const std::uint64_t before = sink.patch_bytes();
    // The patch's own bytes are bounded by the launcher's size: a patch
    // that is not smaller than the launcher is worth nothing.
    Result<void> got = client.get(*url, sink, std::chrono::milliseconds::zero(), manifest.size, range);
    attempt.patch_bytes += sink.patch_bytes() - before;
    if (got) {
      break;
    }
    if (digest_file_missing(got.error()) && sink.patch_bytes() == 0) {
      attempt.route = PatchRoute::NOT_SERVED;
      sink.discard();
      return {};
    }
    const std::uint64_t brought = sink.patch_bytes() - before;
    if (got.error().kind == FailureKind::CONNECTION_LOST && brought > 0 && !sink.validator().empty() &&
        resumes < MAX_RESUMES_PER_ATTEMPT) {
      pause = brought >= RESUME_STRONG_TRY ? RESUME_FIRST_PAUSE : std::min(pause * 2, RESUME_LONGEST_PAUSE);
      ++resumes;
      std::this_thread::sleep_for(pause);
      range = RangeRequest{sink.patch_bytes(), sink.validator()};
      continue;
    }
    sink.discard();
    return got;
  }
  Result<std::string> digest = sink.finish();
  if (!digest) {
    sink.discard();
    return std::unexpected(std::move(digest.error()));
  }
  if (*digest != manifest.sha256) {
    (void)::unlink(launcher_tmp_path(install_dir).c_str());
    return std::unexpected(fail(FailureKind::DECODE, "patch yields other bytes (sha256 " + *digest + ")"));
  }
  attempt.route = PatchRoute::APPLIED;
  return {};
}

}  // namespace lv
