#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "formats/launcher_manifest.hpp"
#include "status/update_status.hpp"
#include "worker/http_client.hpp"

namespace lv {

// A connection that breaks mid-body is asked again for the rest, within the
// same attempt, at most this many times. Each time needs the try before to
// have brought bytes, so a server that cannot deliver ends the attempt at
// once; the bound ends it where every try brings only a little. 64 resumes
// carry a 1 GiB launcher over a line that drops every 16 MiB.
inline constexpr int MAX_RESUMES_PER_ATTEMPT = 64;
// The pause before asking again: short after a try that carried at least
// RESUME_STRONG_TRY bytes (the line works, it only dropped), doubling after
// each try that carried less (the line or server is struggling), up to
// RESUME_LONGEST_PAUSE.
inline constexpr std::chrono::milliseconds RESUME_FIRST_PAUSE{20};
inline constexpr std::chrono::milliseconds RESUME_LONGEST_PAUSE{2'000};
inline constexpr std::uint64_t RESUME_STRONG_TRY = std::uint64_t{1} << 20;

// What one download did, for tests and benchmarks: the body bytes that came
// over the network (not those taken over from an earlier attempt), the
// requests made, the resumes within the attempt and where the attempt
// started (bytes of an earlier attempt's partial file it went on from).
struct DownloadReport {
  std::uint64_t bytes_fetched = 0;
  int requests = 0;
  int resumes = 0;
  std::uint64_t taken_over = 0;
  // Where the bytes held at the end came from, for the log: the URL of the
  // last request, the validator of the response the file's bytes belong to,
  // and how many bytes the file held against the size expected.
  std::string url;
  std::string validator;
  std::uint64_t held = 0;
  // Bytes of a patch that came over the network (also of one that failed).
  std::uint64_t patch_bytes = 0;
  // The launcher was made from a patch: the figures above (bytes fetched,
  // taken over, requests, resumes, URL, validator) are then the patch's.
  bool patched = false;
};

// Bytes one pass over the launcher may fetch beyond twice its size: a body
// thrown away once (the one restart a pass makes) and the launcher itself,
// plus room for the few bytes of a try that broke off.
inline constexpr std::uint64_t FETCH_MARGIN = std::uint64_t{1} << 20;

// Downloads the launcher the manifest describes into lv-launcher.tmp (one
// Downloading status per chunk), checks its digest, puts it in place as
// lv-launcher (mode 0755) and records the manifest's version. The failure's
// message is what follows "Download failed: ".
//
// The launcher is asked for at its digest-named URL first, and at the fixed
// name when the server has no such file. A download that breaks off leaves
// lv-launcher.tmp and its resume record; the next attempt for the same
// digest and size asks only for the rest (a partial file of any other
// release is removed). Within an attempt a broken connection is resumed
// automatically (MAX_RESUMES_PER_ATTEMPT), and so is a part shorter than the
// rest. Any error answer to a ranged request, or a part that does not fit,
// drops the partial file and asks once for the whole file; a 200 to a
// ranged request counts as that one restart. One pass over the launcher
// never fetches more than twice its size plus FETCH_MARGIN; an attempt makes
// at most three passes (the whole file again after held bytes did not hash
// right, and the fixed name after the digest-named URL's bytes did not).
//
// At every instant an installed launcher stays reachable as a complete
// executable: the new file is made executable and flushed before one rename
// puts it over the old one, which meanwhile stays linked as lv-launcher.old.
// The state file names the new version only once the new file is in place.
//
// Without `fixed_name_fallback` only the digest-named URL is asked: the
// fixed name serves the stable release, so for a staged one it could only
// bring the wrong bytes.
[[nodiscard]] Result<void> download_and_install(HttpClient& client, std::string_view base_url,
                                                std::string_view install_dir,
                                                const LauncherManifest& manifest, const StatusHandle& status,
                                                const RepaintHandle& repaint,
                                                DownloadReport* report = nullptr,
                                                bool fixed_name_fallback = true);

}  // namespace lv
