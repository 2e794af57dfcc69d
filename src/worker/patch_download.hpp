#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "formats/launcher_manifest.hpp"
#include "worker/http_client.hpp"

namespace lv {

// What the patch route did.
enum class PatchRoute {
  NOT_TRIED,   // no patch to ask for: no installed launcher of known digest,
               // or a full download of this release is already part-way
  NOT_SERVED,  // the server has no patch from the installed launcher (404, 403, 410)
  APPLIED,     // lv-launcher.tmp holds the manifest's launcher, verified and flushed
};

struct PatchAttempt {
  PatchRoute route = PatchRoute::NOT_TRIED;
  std::string url;                // the patch asked for, when one was
  std::string validator;          // of the response the patch bytes came from
  std::uint64_t patch_bytes = 0;  // patch bytes that came over the network
  std::uint64_t taken_over = 0;   // patch bytes an earlier attempt kept, decoded again
  int requests = 0;
  int resumes = 0;  // within this attempt
  // Patch bytes left kept for a later attempt (with their record) after a
  // failure of the line; 0 when none are.
  std::uint64_t kept = 0;
};

// Tries to make the manifest's launcher from the installed one and a patch,
// leaving it in lv-launcher.tmp exactly as a full download does (mode 0755,
// flushed, its SHA-256 and size checked against the manifest), for the same
// swap. The installed launcher's digest is its record's when the file is
// still the one recorded, else it is hashed from the very mapping the patch
// is applied to; a launcher edited in place thus asks for a patch the server
// does not have.
//
// The patch bytes are kept in lv-launcher.patch as they decode, with a
// record naming the patch's from and to digests, the launcher's size and
// the response's validator (written before the first byte), as a full
// download keeps its partial file. A later attempt for the same patch
// decodes them again from the disk and asks only for the rest (Range,
// If-Range); kept bytes of another patch or target are removed.
//
// A failure means a patch was fetched and was bad (corrupt, cut, for another
// base, yields other bytes or too many, too long), or the line broke beyond
// resuming: its message says why, the temporary file is gone, and the
// caller goes on with the full download. Bad patch bytes are removed; those
// of a line that broke are kept (attempt.kept), since the patch may well be
// good. `on_output` gets the launcher bytes made so far. `attempt` says
// what was tried, also on failure.
[[nodiscard]] Result<void> fetch_launcher_by_patch(HttpClient& client, std::string_view base_url,
                                                   std::string_view install_dir,
                                                   const LauncherManifest& manifest,
                                                   const std::function<void(std::uint64_t)>& on_output,
                                                   PatchAttempt& attempt);

}  // namespace lv
