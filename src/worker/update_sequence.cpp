#include "worker/update_sequence.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "formats/file_digest.hpp"
#include "formats/server_layout.hpp"
#include "install/event_log.hpp"
#include "install/install_dir_guard.hpp"
#include "install/install_lock.hpp"
#include "install/install_paths.hpp"
#include "install/launcher_swap.hpp"
#include "install/local_state.hpp"
#include "install/signature_time.hpp"
#include "install/trusted_keys.hpp"
#include "launch/start_launcher.hpp"
#include "worker/download.hpp"
#include "worker/key_rotation.hpp"
#include "worker/staged_choice.hpp"

namespace lv {

namespace {

std::int64_t unix_now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// Ends the run in Failed with "{prefix}{the failure's message}", and logs
// the whole chain, which the screen leaves out.
void end_in_failure(const InstallPaths& paths, const StatusHandle& status, const RepaintHandle& repaint,
                    std::string_view prefix, const Failure& failure) {
  // Nothing is written into a directory that another user controls, the
  // log included.
  if (failure.kind != FailureKind::UNSAFE_DIRECTORY) {
    log_event(paths.install_dir, "failed: " + std::string(prefix) + describe_chain(failure));
  }
  set_status(status, repaint, Failed{std::string(prefix) + failure.message});
}

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// Makes the install directory the player's alone before anything in it is
// read or started, and logs what that took. False when the run must end.
bool keep_install_dir_private(const InstallPaths& paths, const StatusHandle& status,
                              const RepaintHandle& repaint) {
  Result<InstallDirGuard> guard = guard_install_dir(paths.install_dir);
  if (!guard) {
    end_in_failure(paths, status, repaint, "", guard.error());
    return false;
  }
  if (guard->unchecked) {
    log_event(paths.install_dir,
              "install directory: cannot check its mode (" + describe_chain(*guard->unchecked) + ")");
  }
  if (guard->tightened_from) {
    log_event(paths.install_dir, "install directory: mode " + octal_mode(*guard->tightened_from) +
                                     " changed to " + octal_mode(guard->mode) +
                                     " (other users could write to it)");
  }
  if (guard->removed_launcher_of) {
    log_event(paths.install_dir, "install directory: removed a launcher that uid " +
                                     std::to_string(*guard->removed_launcher_of) + " put there");
  }
  if (guard->writable_ancestor) {
    log_event(paths.install_dir, "warning: other users can write to " + *guard->writable_ancestor +
                                     ", and could replace the install directory");
  }
  return true;
}

// "manifest: ..." for the log: what was offered, or how asking failed.
std::string manifest_outcome(const Result<FetchedManifest>& fetched) {
  if (!fetched) {
    const Failure& f = fetched.error();
    std::string text = "manifest: failed (" + std::string(failure_kind_name(f.kind));
    if (f.kind == FailureKind::HTTP_STATUS) {
      text += " " + std::to_string(f.http_status);
    }
    return text + ")";
  }
  std::string text = "manifest: ok, version " + fetched->manifest.version + ", sha256 " +
                     fetched->manifest.sha256 + ", " + std::to_string(fetched->manifest.size) + " bytes";
  if (fetched->signed_order) {
    text += ", signed at " + std::to_string(fetched->signed_order->signed_at);
    if (fetched->signed_order->epoch != 0) {
      text += " in epoch " + std::to_string(fetched->signed_order->epoch);
    }
  }
  return text;
}

// "decision: ..." for the log: what is done, why, and what was installed.
std::string decision_text(const UpdateReason& reason, const LauncherManifest& manifest) {
  const std::string installed = reason.installed_version.empty()
                                    ? std::string("no version recorded")
                                    : "version " + reason.installed_version + " installed";
  switch (reason.why) {
    case UpdateReason::CURRENT:
      return "decision: the installed launcher is current (" + installed + ")";
    case UpdateReason::NO_LAUNCHER:
      return "decision: install version " + manifest.version + " (no launcher installed)";
    case UpdateReason::VERSION_DIFFERS:
      return "decision: install version " + manifest.version + " (version differs: " + installed + ")";
    case UpdateReason::DIGEST_DIFFERS:
      return "decision: install version " + manifest.version + " (digest differs: " + installed +
             (reason.installed_sha256.empty() ? std::string(", its file unreadable")
                                              : ", its sha256 " + reason.installed_sha256) +
             ")";
  }
  return "decision: install version " + manifest.version;
}

// "from URL (validator V), N bytes fetched + T taken over, in S s, R
// resumes": where the launcher came from, and how much of it this attempt
// brought, beside what an earlier attempt left.
std::string transfer_text(const DownloadReport& report, std::chrono::duration<double> took) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", took.count());
  return "from " + report.url + " (" +
         (report.validator.empty() ? "no validator" : "validator " + report.validator) + "), " +
         std::to_string(report.bytes_fetched) + " bytes fetched + " + std::to_string(report.taken_over) +
         " taken over from an earlier attempt, in " + seconds + " s, " + std::to_string(report.resumes) +
         " resumes";
}

void hand_over(const InstallPaths& paths, const StatusHandle& status, const RepaintHandle& repaint,
               const WorkerSettings& settings) {
  set_status(status, repaint, Launching{});
  if (Result<void> s =
          start_launcher(paths.install_dir, settings.launcher_args, settings.launcher_environment);
      !s) {
    end_in_failure(paths, status, repaint, "Failed to launch: ", s.error());
    return;
  }
  log_event(paths.install_dir, "launcher: started");
  if (settings.on_launched) {
    settings.on_launched();
  }
}

// The signature file's bytes. The one named by the manifest's own digest
// comes first: whatever manifest a cache handed out, its signature sits at a
// URL that never changes, so the pair cannot be torn. A server without it
// (laid out before such names, or missing as object storage says: 404, 403,
// 410) is asked for the fixed name. A server without either answers 404;
// anything longer than a signature can be is not one (and must not fill the
// memory).
Result<std::string> fetch_signature(HttpClient& client, std::string_view base_url,
                                    std::string_view manifest_sha256, std::chrono::milliseconds total_limit) {
  const auto started = std::chrono::steady_clock::now();
  if (const std::optional<std::string> url = manifest_digest_signature_url(base_url, manifest_sha256)) {
    MemorySink body(MANIFEST_SIGNATURE_CAP);
    Result<void> got = client.get(*url, body, total_limit);
    if (got) {
      return body.body();
    }
    if (!digest_file_missing(got.error())) {
      if (got.error().kind == FailureKind::DECODE) {
        return std::unexpected(
            fail(FailureKind::SIGNATURE, std::string(SIGNATURE_INVALID), std::move(got.error())));
      }
      return std::unexpected(std::move(got.error()));
    }
    if (total_limit.count() > 0) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      total_limit = std::max(total_limit - spent, std::chrono::milliseconds{1});
    }
  }
  const std::string url = manifest_signature_url(base_url);
  MemorySink body(MANIFEST_SIGNATURE_CAP);
  if (Result<void> got = client.get(url, body, total_limit); !got) {
    if (got.error().kind == FailureKind::HTTP_STATUS && got.error().http_status == 404) {
      return std::unexpected(
          fail(FailureKind::SIGNATURE, std::string(SIGNATURE_MISSING), std::move(got.error())));
    }
    if (got.error().kind == FailureKind::DECODE) {
      return std::unexpected(
          fail(FailureKind::SIGNATURE, std::string(SIGNATURE_INVALID), std::move(got.error())));
    }
    return std::unexpected(std::move(got.error()));
  }
  return body.body();
}

}  // namespace

Result<FetchedManifest> fetch_manifest(HttpClient& client, std::string_view base_url,
                                       const HttpLimits& limits,
                                       std::span<const MinisignPublicKey> signing_keys,
                                       const TrustedKeys& trusted,
                                       std::optional<Failure>* statement_refused) {
  const auto started = std::chrono::steady_clock::now();
  MemorySink body(MANIFEST_BODY_CAP);
  if (Result<void> got = client.get(manifest_url(base_url), body, limits.manifest_total); !got) {
    return std::unexpected(std::move(got.error()));
  }
  FetchedManifest fetched;
  if (!signing_keys.empty()) {
    // The signature shares the manifest's time limit: a player with a
    // launcher installed waits no longer for a signed manifest than for an
    // unsigned one. Zero stays "no limit"; an exhausted budget leaves a
    // millisecond, so the request fails as a timed-out one.
    std::chrono::milliseconds left = limits.manifest_total;
    if (left.count() > 0) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      left = std::max(left - spent, std::chrono::milliseconds{1});
    }
    Result<std::string> digest = bytes_sha256_hex(body.body());
    if (!digest) {
      return std::unexpected(std::move(digest.error()));
    }
    Result<std::string> signature = fetch_signature(client, base_url, *digest, left);
    if (!signature) {
      return std::unexpected(std::move(signature.error()));
    }
    // The bytes are checked before they are decoded: nothing the server
    // says counts until the studio's key vouches for it.
    std::vector<MinisignPublicKey> keys = effective_signing_keys(signing_keys, trusted);
    if (Result<MinisignSignature> parsed = parse_minisign_signature(*signature);
        parsed &&
        std::ranges::none_of(keys, [&](const MinisignPublicKey& k) { return k.key_id == parsed->key_id; })) {
      // A key this install does not trust (yet): the studio may have rotated
      // to it with a statement signed by a key trusted here. Without one
      // that holds, the check below refuses the manifest as before.
      if (left.count() > 0) {
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        left = std::max(limits.manifest_total - spent, std::chrono::milliseconds{1});
      }
      if (Result<TrustedKeys> next = follow_key_statement(client, base_url, left, signing_keys, trusted)) {
        keys = effective_signing_keys(signing_keys, *next);
        fetched.trusted_keys = std::move(*next);
      } else if (statement_refused != nullptr) {
        *statement_refused = std::move(next.error());
      }
    }
    Result<SigningOrder> signed_order = verify_manifest_signature(body.body(), *signature, keys);
    if (!signed_order) {
      return std::unexpected(std::move(signed_order.error()));
    }
    fetched.signed_order = *signed_order;
    fetched.manifest_sha256 = std::move(*digest);
  }
  Result<LauncherManifest> manifest = decode_launcher_manifest(body.body());
  if (!manifest) {
    return std::unexpected(
        fail(FailureKind::DECODE, std::string(DECODE_BODY_ERROR), std::move(manifest.error())));
  }
  fetched.manifest = std::move(*manifest);
  return fetched;
}

void run_update_sequence(const InstallPaths& paths, const StatusHandle& status, const RepaintHandle& repaint,
                         const WorkerSettings& settings) {
  if (!keep_install_dir_private(paths, status, repaint)) {
    return;
  }
  restore_set_aside_launcher(paths.install_dir);
  HttpClient client(settings.server, settings.limits);
  const TrustedKeys trusted =
      settings.signing_keys.empty() ? TrustedKeys{} : load_trusted_keys(paths.install_dir);
  std::optional<Failure> statement_refused;
  Result<FetchedManifest> fetched = fetch_manifest(client, settings.server.base_url, settings.limits,
                                                   settings.signing_keys, trusted, &statement_refused);

  // A second pre-launcher started at the same time waits here, still
  // showing Checking, until the first has put its launcher in place; it
  // then finds that launcher current and starts it without a download.
  // The lock only guards against that race: where the directory cannot be
  // locked (no read permission on it, a file system without flock), the
  // update goes ahead as it would without one rather than fail.
  std::optional<Result<InstallLock>> lock;
  AcceptedSignature newest_accepted;
  if (fetched) {
    lock.emplace(InstallLock::acquire(paths.install_dir));
    if (fetched->signed_order) {
      // Read and later written under the lock, so two pre-launchers cannot
      // both pass the check against the same old record.
      newest_accepted = load_signature_time(paths.install_dir);
      if (Result<void> fresh =
              check_not_rolled_back(*fetched->signed_order, fetched->manifest_sha256, newest_accepted);
          !fresh) {
        fetched = std::unexpected(std::move(fresh.error()));
      }
    }
  }

  log_event(paths.install_dir, manifest_outcome(fetched));
  if (statement_refused) {
    log_event(paths.install_dir, "keys: statement not followed: " + describe_chain(*statement_refused));
  }
  if (fetched && fetched->trusted_keys) {
    // Kept only once a manifest signed by the new key passed every check,
    // and only over an older record (another pre-launcher may have kept a
    // newer one meanwhile). Unsaved, the next start follows the statement
    // again.
    const TrustedKeys& next = *fetched->trusted_keys;
    if (next.issued > load_trusted_keys(paths.install_dir).issued) {
      const Result<void> saved = save_trusted_keys(paths.install_dir, next);
      log_event(paths.install_dir,
                "keys: statement issued " + std::to_string(next.issued) +
                    (saved ? " accepted" : " accepted, not recorded: " + saved.error().message));
    }
  }
  if (fetched && fetched->signed_order) {
    // Accepted all the same: this clock may be the wrong one.
    if (std::optional<std::string> ahead = signed_ahead_note(fetched->signed_order->signed_at, unix_now())) {
      log_event(paths.install_dir, *ahead);
    }
  }
  if (!fetched) {
    lock.reset();
    // Without the server (or without a manifest it can vouch for) an
    // installed launcher still starts, as it is.
    struct stat st{};
    if (::stat(launcher_path(paths.install_dir).c_str(), &st) != 0) {
      end_in_failure(paths, status, repaint, "Cannot reach update server: ", fetched.error());
      return;
    }
    log_event(paths.install_dir,
              "decision: start the installed launcher as it is (" + describe_chain(fetched.error()) + ")");
  } else {
    // A staged rollout offers a second release to a share of the players;
    // which one this player takes is decided under the lock, so two
    // pre-launchers started together share one player id.
    std::optional<Failure> id_failure;
    const ReleaseChoice choice = choose_release_for(paths.install_dir, fetched->manifest, &id_failure);
    if (id_failure) {
      log_event(paths.install_dir, "player id: cannot be kept (" + describe_chain(*id_failure) + ")");
    }
    if (!choice.log_line.empty()) {
      log_event(paths.install_dir, choice.log_line);
    }
    const LauncherManifest& release = choice.release;
    const UpdateReason reason = update_reason(paths.install_dir, release);
    const bool needs_update = reason.why != UpdateReason::CURRENT;
    log_event(paths.install_dir, decision_text(reason, release));
    const SigningOrder signed_order = fetched->signed_order.value_or(SigningOrder{});
    const AcceptedSignature accepting{signed_order.signed_at, fetched->manifest_sha256, signed_order.epoch};
    if (fetched->signed_order && accepting != newest_accepted) {
      // Recorded before the download, so the record is never older than the
      // installed launcher's signature and no later run can be rolled back
      // behind it. When the record cannot be written, nothing new is
      // installed (it would be unprotected against a rollback to the
      // release before it); when nothing is to be installed, the launcher in
      // place starts and the next run records the time. The same time is
      // recorded again only to add the manifest's digest to a record kept
      // without it.
      if (Result<void> saved = save_signature_time(paths.install_dir, accepting); !saved && needs_update) {
        end_in_failure(paths, status, repaint, "Download failed: ", saved.error());
        return;
      }
    }
    if (needs_update) {
      const auto started = std::chrono::steady_clock::now();
      DownloadReport report;
      // The fixed name serves the stable release, so a staged one is asked
      // for by its digest alone (unless it is the stable one after all).
      const bool fixed_name_serves_it = !choice.staged || release.sha256 == fetched->manifest.sha256;
      Result<void> s = download_and_install(client, settings.server.base_url, paths.install_dir, release,
                                            status, repaint, &report, fixed_name_serves_it);
      if (settings.on_download_report) {
        settings.on_download_report(report);
      }
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
      if (!s) {
        if (report.requests > 0) {
          log_event(paths.install_dir, "download: failed " + transfer_text(report, took) + ", " +
                                           std::to_string(report.held) + " of " +
                                           std::to_string(release.size) + " bytes held");
        }
        end_in_failure(paths, status, repaint, "Download failed: ", s.error());
        return;
      }
      log_event(paths.install_dir,
                "download: " + transfer_text(report, took) + "; installed version " + release.version);
    }
    lock.reset();
  }
  hand_over(paths, status, repaint, settings);
}

}  // namespace lv
