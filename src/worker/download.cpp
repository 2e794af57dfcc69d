#include "worker/download.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "formats/server_layout.hpp"
#include "install/atomic_file.hpp"
#include "install/event_log.hpp"
#include "install/install_paths.hpp"
#include "install/kept_patch_file.hpp"
#include "install/launcher_digest.hpp"
#include "install/launcher_swap.hpp"
#include "install/local_state.hpp"
#include "install/resume_record.hpp"
#include "worker/launcher_file_sink.hpp"
#include "worker/patch_download.hpp"

namespace lv {

namespace {

// One download of the launcher into its temporary file: the requests, the
// fallback to the fixed name, resuming after a break, and the record that
// lets a later attempt resume.
class LauncherFetch {
 public:
  LauncherFetch(HttpClient& client, std::string_view base_url, std::string_view install_dir,
                const LauncherManifest& manifest, const StatusHandle& status, const RepaintHandle& repaint,
                DownloadReport& report, bool fixed_name_fallback)
      : client_(client),
        install_dir_(install_dir),
        manifest_(manifest),
        report_(report),
        digest_url_(digest_launcher_url(base_url, manifest.sha256)),
        fixed_url_(launcher_download_url(base_url)),
        fixed_name_fallback_(fixed_name_fallback),
        sink_(launcher_tmp_path(install_dir), [this, &status, &repaint](std::uint64_t held) {
          report_.bytes_fetched += held - last_held_;
          last_held_ = held;
          const float progress = static_cast<float>(held) / static_cast<float>(manifest_.size);
          set_status(status, repaint, Downloading{progress, held, manifest_.size});
        }) {
    // No more than the manifest's size is ever written: the manifest is
    // what was asked for, and a body past it cannot be the launcher it
    // describes.
    sink_.set_size_limit(manifest.size);
    sink_.on_fresh_file([this](const ResponseHead& head) { return note_fresh_file(head); });
  }

  // Goes on from an earlier attempt's partial file when its record says it
  // is of this very launcher; removes it (and its record) otherwise: bytes
  // of another release are never resumed.
  void take_over_earlier_attempt() {
    const std::optional<ResumeRecord> record = load_resume_record(install_dir_);
    if (!record) {
      // Without a record no partial file is taken over, and the first
      // response makes the file afresh: nothing to clear beforehand.
      return;
    }
    record_on_disk_ = true;
    if (record->sha256 == manifest_.sha256 && record->size == manifest_.size) {
      if (Result<std::uint64_t> held = sink_.take_over_partial(); held && *held > 0) {
        validator_ = record->validator;
        report_.validator = validator_;
        last_held_ = *held;
        report_.taken_over = *held;
        return;
      }
    }
    start_over();
  }

  [[nodiscard]] bool took_over_bytes() const { return report_.taken_over > 0; }

  // Fetches the rest of the launcher (all of it after start_over()).
  [[nodiscard]] Result<void> fetch() {
    // The release's own URL first: its bytes never change, so no cache
    // between here and the server can hand over another release's launcher
    // under it. A server without digest-named files answers that it has no
    // such file (before any byte reaches the sink), and the fixed name
    // serves as before.
    const std::string* url = digest_url_ && !fixed_name_only_ ? &*digest_url_ : &fixed_url_;
    std::chrono::milliseconds pause = RESUME_FIRST_PAUSE;
    // Counted from here: the whole file asked for again after a wrong
    // digest is a pass of its own, with its own bound.
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t pass_bound =
        manifest_.size > (most - FETCH_MARGIN) / 2 ? most : manifest_.size * 2 + FETCH_MARGIN;
    const std::uint64_t fetch_cap =
        report_.bytes_fetched > most - pass_bound ? most : report_.bytes_fetched + pass_bound;
    bool after_clean_short_end = false;  // the last try's body ended cleanly, short
    for (;;) {
      // A partial file that already holds the whole launcher (an attempt
      // that ended between the last byte and the install, or a try that
      // brought the last part) needs no request.
      if (sink_.written() == manifest_.size && manifest_.size > 0) {
        return {};
      }
      // However the server answers, one attempt never costs the player more
      // than the launcher twice over.
      if (report_.bytes_fetched >= fetch_cap) {
        return std::unexpected(
            fail(FailureKind::BOUND_EXCEEDED, "fetched " + std::to_string(report_.bytes_fetched) +
                                                  " bytes without getting the launcher of " +
                                                  std::to_string(manifest_.size) + " bytes"));
      }
      RangeRequest range;
      if (sink_.written() > 0) {
        range = RangeRequest{sink_.written(), validator_};
      }
      asking_from_ = range.from;
      const std::uint64_t fetched_before = report_.bytes_fetched;
      ++report_.requests;
      report_.url = *url;
      Result<void> got = client_.get(*url, sink_, std::chrono::milliseconds::zero(), manifest_.size, range);
      const std::uint64_t brought = report_.bytes_fetched - fetched_before;
      const bool asked_after_clean_short_end = std::exchange(after_clean_short_end, false);
      if (got) {
        from_digest_url_ = url != &fixed_url_;
        // A part that ended cleanly short of the launcher (a CDN that caps
        // open-ended ranges): the rest is asked for, as long as tries bring
        // bytes. A try that brought nothing leaves the file to the digest
        // check.
        if (sink_.written() < manifest_.size && brought > 0 && !validator_.empty() &&
            report_.resumes < MAX_RESUMES_PER_ATTEMPT) {
          ++report_.resumes;
          after_clean_short_end = true;
          continue;
        }
        return {};
      }
      const Failure& failure = got.error();
      // 416 to the rest of a body that just ended cleanly: the server's file
      // ends where ours does (a cut upload), and only the digest check can
      // say so. Throwing the bytes away would fetch the same short file
      // again and end on the 416, never reaching the fixed name.
      if (asked_after_clean_short_end && failure.kind == FailureKind::HTTP_STATUS &&
          failure.http_status == 416) {
        return {};
      }
      // An error answer to a ranged request (a proxy that refuses Range, a
      // file the server no longer has the part of), or a part that does not
      // continue the file: the partial file is what the server cannot serve,
      // so it goes with its record, whatever else happens; once per attempt,
      // the whole file is asked for again.
      const bool refused_range = failure.kind == FailureKind::HTTP_STATUS && range.from > 0;
      if (refused_range || failure.kind == FailureKind::RANGE_MISMATCH) {
        start_over();
        if (restarted_) {
          return got;
        }
        restarted_ = true;
        continue;
      }
      // Only a whole-file request learns that the server has no
      // digest-named file; an error to a ranged one is about the range.
      if (url != &fixed_url_ && fixed_name_fallback_ && digest_file_missing(failure)) {
        url = &fixed_url_;
        continue;
      }
      // A line that dropped or went silent: ask for the rest, as long as
      // the last try brought bytes and the bound allows, after a pause that
      // grows while tries bring little.
      if (failure.kind == FailureKind::CONNECTION_LOST && brought > 0 && sink_.written() > 0 &&
          !validator_.empty() && report_.resumes < MAX_RESUMES_PER_ATTEMPT) {
        pause = brought >= RESUME_STRONG_TRY ? RESUME_FIRST_PAUSE : std::min(pause * 2, RESUME_LONGEST_PAUSE);
        ++report_.resumes;
        std::this_thread::sleep_for(pause);
        continue;
      }
      return got;
    }
  }

  // Forgets the partial file and its record: the next request asks for the
  // whole launcher.
  void start_over() {
    sink_.discard();
    forget_record();
    validator_.clear();
    last_held_ = 0;
  }

  // Removes the resume record, when there is one: the partial file it
  // described is gone or installed.
  void forget_record() {
    if (record_on_disk_) {
      (void)clear_resume_record(install_dir_);
      record_on_disk_ = false;
    }
  }

  LauncherFileSink& sink() { return sink_; }

  // The last whole body came from the release's own URL, and the fixed name
  // may serve the same release.
  [[nodiscard]] bool may_try_fixed_name() const { return from_digest_url_ && fixed_name_fallback_; }
  // From now on only the fixed name is asked.
  void use_fixed_name_only() { fixed_name_only_ = true; }

 private:
  // A file made fresh for a whole body: recorded before its first byte, so a
  // partial file on disk always has the record of where its bytes came
  // from. Without a validator the rest could not be asked for safely, and
  // the record goes; a record that cannot be written costs only the
  // resume, never the download.
  Result<void> note_fresh_file(const ResponseHead& head) {
    // A whole body where only the rest was asked for throws the partial
    // file away: that is the one restart an attempt makes, or a server
    // that would have it fetch the launcher again and again.
    if (asking_from_ > 0) {
      if (restarted_) {
        forget_record();
        validator_.clear();
        return std::unexpected(
            fail(FailureKind::RANGE_MISMATCH, std::string(DECODE_BODY_ERROR),
                 fail("the server sent the whole file again where the rest was asked for")));
      }
      restarted_ = true;
    }
    last_held_ = 0;
    validator_ = head.validator;
    report_.validator = validator_;
    if (!validator_.empty()) {
      // Written over any earlier record (write_file_atomically replaces it).
      record_on_disk_ = true;
      if (save_resume_record(install_dir_, ResumeRecord{manifest_.sha256, manifest_.size, validator_})) {
        return {};
      }
      validator_.clear();
    }
    forget_record();
    return {};
  }

  HttpClient& client_;
  std::string install_dir_;
  const LauncherManifest& manifest_;
  DownloadReport& report_;
  std::optional<std::string> digest_url_;
  std::string fixed_url_;
  bool fixed_name_fallback_;       // the fixed name serves this release too
  std::string validator_;          // of the response the file's bytes came from
  std::uint64_t last_held_ = 0;    // bytes the file held at the last count
  bool record_on_disk_ = false;    // a resume record may be at its name
  bool restarted_ = false;         // the attempt already threw a partial file away
  std::uint64_t asking_from_ = 0;  // where the request in flight asked to start
  bool from_digest_url_ = false;   // the last whole body came from the release's own URL
  bool fixed_name_only_ = false;   // from now on only the fixed name is asked
  LauncherFileSink sink_;
};

// The manifest's digest lower-cased, when it is 64 hex digits with at
// least one in upper case; nothing otherwise.
std::optional<std::string> upper_case_digest_lowered(std::string_view sha256) {
  if (sha256.size() != 64 ||
      !std::ranges::all_of(sha256,
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }) ||
      std::ranges::none_of(sha256, [](char c) { return c >= 'A' && c <= 'F'; })) {
    return std::nullopt;
  }
  std::string lower(sha256);
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return lower;
}

// For the log beside a digest that did not match: a body shorter than the
// manifest's size, or one of the right size with the wrong bytes, and where
// it came from. Support tells a cut upload from a stale edge by it.
std::string what_was_served(const DownloadReport& report, std::uint64_t size) {
  const std::string counts = std::to_string(report.held) + " of " + std::to_string(size) + " bytes";
  const std::string validator = report.validator.empty() ? "no validator" : "validator " + report.validator;
  if (report.held < size) {
    return "short body from " + report.url + " (" + counts + ", " + validator + ")";
  }
  return "wrong bytes from " + report.url + " (" + counts + ", " + validator + ")";
}

}  // namespace

Result<void> download_and_install(HttpClient& client, std::string_view base_url, std::string_view install_dir,
                                  const LauncherManifest& manifest, const StatusHandle& status,
                                  const RepaintHandle& repaint, DownloadReport* report,
                                  bool fixed_name_fallback) {
  DownloadReport local;
  DownloadReport& counts = report != nullptr ? *report : local;
  counts = DownloadReport{};
  // A digest in upper-case letters names a real launcher (its digest-named
  // URL is lower-cased) but can never equal a computed digest, which is
  // lower-case: every download would end in a mismatch after fetching the
  // whole file. It ends here instead, with the message the download would
  // have ended with had the file been the one the digest names.
  if (const std::optional<std::string> lower = upper_case_digest_lowered(manifest.sha256)) {
    return std::unexpected(fail(FailureKind::DECODE,
                                "Hash mismatch: expected " + manifest.sha256 + ", got " + *lower,
                                fail("the manifest's digest is in upper case and can never match; "
                                     "nothing was downloaded")));
  }
  // Room for the download: at most the launcher and the download on disk.
  clear_leftover_old_launcher(install_dir);
  // A patch from the installed launcher first, when the server has one; a
  // bad one costs only its bytes, and the whole launcher follows. The bar
  // shows the launcher bytes made, which move as evenly as a download's.
  PatchAttempt patch;
  const Result<void> patched = fetch_launcher_by_patch(
      client, base_url, install_dir, manifest,
      [&](std::uint64_t made) {
        const float progress = static_cast<float>(made) / static_cast<float>(manifest.size);
        set_status(status, repaint, Downloading{progress, made, manifest.size});
      },
      patch);
  counts.patch_bytes = patch.patch_bytes;
  if (!patched) {
    const std::string kept =
        patch.kept > 0 ? " (" + std::to_string(patch.kept) + " bytes of it kept for the next attempt)" : "";
    log_event(install_dir, "patch: " + patch.url + " failed" + kept +
                               ", downloading the whole launcher: " + describe_chain(patched.error()));
  }
  if (patch.route == PatchRoute::APPLIED) {
    // What made the launcher was the patch: its transfer is the one reported.
    counts.url = patch.url;
    counts.validator = patch.validator;
    counts.bytes_fetched = patch.patch_bytes;
    counts.taken_over = patch.taken_over;
    counts.requests = patch.requests;
    counts.resumes = patch.resumes;
    counts.held = manifest.size;
    counts.patched = true;
  }
  // The temporary file sits beside the launcher: one file system, so the
  // rename below replaces the launcher atomically.
  std::optional<LauncherFetch> whole;
  Result<std::string> digest = std::unexpected(Failure{});
  for (bool whole_again = false; patch.route != PatchRoute::APPLIED; whole_again = true) {
    if (!whole) {
      whole.emplace(client, base_url, install_dir, manifest, status, repaint, counts, fixed_name_fallback);
      whole->take_over_earlier_attempt();
    }
    LauncherFetch& fetch = *whole;
    Result<void> got = fetch.fetch();
    counts.held = fetch.sink().written();
    if (!got) {
      // A full disk stays full until the partial file goes (the sink has
      // removed it); its record goes with it.
      if (is_os_error(got.error(), ENOSPC) || is_os_error(got.error(), EDQUOT)) {
        fetch.start_over();
      }
      return got;
    }
    if (Result<void> s = fetch.sink().finish(); !s) {
      return s;
    }
    // The digest of the bytes as they went into the file, taken while they
    // passed: reading a whole launcher back would cost as much again as
    // writing it. The file is flushed, so what will run is what was checked.
    digest = fetch.sink().sha256_hex();
    if (!digest) {
      return std::unexpected(std::move(digest.error()));
    }
    if (*digest == manifest.sha256) {
      break;
    }
    // Bytes kept from an earlier attempt may be what is wrong (a power loss
    // can leave a file whose end never reached the disk): the whole file
    // once more before the download counts as failed.
    if (!whole_again && fetch.took_over_bytes()) {
      fetch.start_over();
      continue;
    }
    // A cut or wrong upload at the release's own URL may be held by an edge
    // for a year: the fixed name once more, in this attempt, before failing.
    if (fetch.may_try_fixed_name()) {
      // What the release's own URL served goes to the log: support tells a
      // cut upload or a stale edge by it, even when the fixed name mends it.
      log_event(install_dir,
                "download: " + what_was_served(counts, manifest.size) + "; asking the fixed name");
      fetch.start_over();
      fetch.use_fixed_name_only();
      continue;
    }
    fetch.start_over();
    return std::unexpected(fail(FailureKind::DECODE,
                                "Hash mismatch: expected " + manifest.sha256 + ", got " + *digest,
                                fail(what_was_served(counts, manifest.size))));
  }

  if (Result<void> s = swap_in_launcher(install_dir); !s) {
    return s;
  }
  // The partial file is installed; its record names nothing now, and patch
  // bytes kept by an earlier attempt (from the launcher just replaced) are
  // of no use any more.
  if (whole) {
    whole->forget_record();
  }
  if (patch.route == PatchRoute::APPLIED || patch.kept > 0) {
    clear_kept_patch(install_dir);
  }
  // The launcher is executable already: its mode was set on the descriptor
  // it was written through, before it was flushed and renamed into place.
  if (Result<void> s = save_local_state(install_dir, manifest.version); !s) {
    return s;
  }
  // Its digest was just checked: the next start need not read it again. A
  // record that cannot be written only costs that start one hash.
  (void)record_installed_launcher(install_dir, manifest.sha256);
  return {};
}

}  // namespace lv
