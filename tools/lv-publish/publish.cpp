#include "publish.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "core/fd_io.hpp"
#include "core/regular_file.hpp"
#include "core/unique_fd.hpp"
#include "formats/file_digest.hpp"
#include "formats/launcher_manifest.hpp"
#include "formats/manifest_signature.hpp"
#include "formats/server_layout.hpp"
#include "install/install_paths.hpp"
#include "ledger_file.hpp"
#include "minisign_sign.hpp"
#include "patch_writer.hpp"
#include "release_ledger.hpp"
#include "retired_signer.hpp"
#include "tree_files.hpp"
#include "tree_lock.hpp"

namespace lv {

namespace {

// Signs `manifest` into `signature` with the release's epoch and time.
Result<void> sign_with_minisign(const std::string& key, const SigningOrder& order,
                                const std::string& manifest, const std::string& signature) {
  // Epoch 0 is left out: the comment stays what every earlier release had.
  std::string trusted = "timestamp:" + std::to_string(order.signed_at);
  if (order.epoch != 0) trusted += "\tepoch:" + std::to_string(order.epoch);
  return minisign_sign(key, trusted, manifest, signature, "the manifest");
}

// The launcher is opened once and checked through that descriptor, so the
// file read is the one that was checked.
Result<UniqueFd> open_launcher_file(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(fail("cannot read launcher file " + path + ": " + last_os_error().message));
  }
  struct stat st{};
  if (fstat(fd.get(), &st) != 0) {
    return std::unexpected(fail("cannot read launcher file " + path + ": " + last_os_error().message));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(fail("launcher file " + path + " is not a regular file"));
  }
  return fd;
}

// What is at a digest name is trusted only once its bytes were hashed: that
// URL is cached for a year, so a wrong file there must stop the release.
Result<void> check_digest_file(const std::string& path, const std::string& sha256_hex) {
  auto there = file_sha256_hex(path);
  if (!there) {
    return std::unexpected(fail("cannot read " + path + ": " + there.error().message, there.error()));
  }
  if (*there != sha256_hex) {
    return std::unexpected(fail(path + " is already there with other bytes (sha256 " + *there +
                                "); it is never replaced: remove it by hand if it was never served"));
  }
  return {};
}

// Gives the flushed launcher copy its digest name too, never replacing what
// is there (a hard link, so both names hold the same bytes; renaming the
// next release over the fixed name leaves this one alone). Where the file
// system has no hard links, a second copy of this run's own.
Result<void> place_digest_launcher(RunFile& launcher, const std::string& dir, const std::string& dest,
                                   const std::string& sha256_hex) {
  auto placed = launcher.place_new(dest);
  if (!placed && !is_os_error(placed.error(), EEXIST)) {
    auto copy = RunFile::create_in(dir, SERVED_LAUNCHER_MODE);
    if (!copy) return std::unexpected(copy.error());
    if (::lseek(launcher.fd(), 0, SEEK_SET) != 0) {
      return std::unexpected(fail("cannot read " + launcher.path() + ": " + last_os_error().message));
    }
    if (auto copied = copy->copy_from(launcher.fd(), launcher.path()); !copied) {
      return std::unexpected(copied.error());
    }
    if (auto flushed = copy->flush(); !flushed) return flushed;
    if (auto digest = copy->sha256_hex(); !digest || *digest != sha256_hex) {
      return std::unexpected(digest ? fail("the copy " + copy->path() + " does not hold the launcher's bytes")
                                    : digest.error());
    }
    placed = copy->place_new(dest);
  }
  if (!placed && is_os_error(placed.error(), EEXIST)) return check_digest_file(dest, sha256_hex);
  return placed;
}

Result<void> prepare_output_dir(const std::string& output_dir) {
  struct stat st{};
  if (stat(output_dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return std::unexpected(fail("output path " + output_dir + " exists and is not a directory"));
  }
  // Only what is missing is made here: an existing tree is changed only
  // under its lock.
  if (auto made = make_served_dirs(output_dir, false); !made) {
    return std::unexpected(fail("cannot create " + output_dir + ": " + made.error().message, made.error()));
  }
  return {};
}

// The served folders, made or mended to be readable by the web server.
Result<void> prepare_served_dirs(const std::string& output_dir) {
  if (auto mended = make_readable_by_all(output_dir); !mended) {
    return std::unexpected(
        fail("cannot make " + output_dir + " readable: " + mended.error().message, mended.error()));
  }
  for (const std::string& dir :
       {std::string("launcher"), served_dir(), served_digest_dir(), served_manifest_signature_dir()}) {
    const std::string path = join_path(output_dir, dir);
    if (auto made = make_served_dirs(path, true); !made) {
      return std::unexpected(fail("cannot create " + path + ": " + made.error().message, made.error()));
    }
    remove_stale_temporaries(path);
  }
  return {};
}

// The newest signing epoch and time players may hold: the ledger's, the
// signature in the tree, and (with a live URL) the one the CDN serves now.
Result<std::optional<SigningOrder>> latest_published_order(const PublishOptions& options,
                                                           const ReleaseLedger& ledger) {
  std::optional<SigningOrder> latest = ledger.latest_signing_order();
  const auto take = [&](std::optional<SigningOrder> t) {
    if (t && (!latest || *t > *latest)) latest = t;
  };
  auto in_tree = signing_order_in_file(published_signature_path(options.output_dir));
  if (!in_tree) return std::unexpected(in_tree.error());
  take(*in_tree);
  const std::string& live_url = options.live_url.empty() ? ledger.live_url : options.live_url;
  if (!live_url.empty() && options.fetch_live_signature != nullptr) {
    auto live = options.fetch_live_signature(live_url, options.ca_file);
    if (!live) {
      return std::unexpected(fail("cannot read the live signature through " + live_url + ": " +
                                      live.error().message +
                                      " (players may hold a later time than this "
                                      "tree knows; publish once the CDN answers)",
                                  live.error()));
    }
    if (*live) {
      auto at = published_signing_order(**live);
      if (!at) return std::unexpected(at.error());
      take(*at);
    }
  }
  return latest;
}

}  // namespace

std::uint64_t next_sequence(const ReleaseLedger& ledger) {
  return ledger.releases.empty() ? 1 : ledger.releases.back().sequence + 1;
}

Result<std::string> encode_launcher_manifest(const LauncherManifest& manifest,
                                             std::optional<std::uint64_t> sequence) {
  nlohmann::ordered_json doc;
  doc["version"] = manifest.version;
  doc["sha256"] = manifest.sha256;
  doc["size"] = manifest.size;
  if (manifest.staged) {
    doc[STAGED_MEMBER_NAME] = nlohmann::ordered_json{{"version", manifest.staged->version},
                                                     {"sha256", manifest.staged->sha256},
                                                     {"size", manifest.staged->size},
                                                     {"percent", manifest.staged->percent}};
  }
  if (sequence) doc[MANIFEST_SEQUENCE_MEMBER] = *sequence;
  try {
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
  } catch (const nlohmann::json::type_error&) {
    return std::unexpected(fail("the version is not valid UTF-8"));
  }
}

std::string published_launcher_path(std::string_view output_dir) {
  return join_path(output_dir, served_file_path(SERVED_LAUNCHER_NAME));
}

std::string published_manifest_path(std::string_view output_dir) {
  return join_path(output_dir, served_file_path(MANIFEST_NAME));
}

std::string published_signature_path(std::string_view output_dir) {
  return join_path(output_dir, served_file_path(MANIFEST_SIGNATURE_NAME));
}

std::string published_digest_path(std::string_view output_dir, std::string_view sha256_hex) {
  return join_path(output_dir, served_digest_launcher_path(sha256_hex));
}

Result<OpenTree> open_tree(const PublishOptions& options) {
  if (auto ready = prepare_output_dir(options.output_dir); !ready) return std::unexpected(ready.error());
  // One run at a time on a tree: everything below, from reading what is
  // published to pruning, sees no other run's half-written state.
  auto lock = TreeLock::acquire(options.output_dir, options.lock_wait);
  if (!lock) {
    if (is_os_error(lock.error(), EWOULDBLOCK)) {
      return std::unexpected(fail("another lv-publish run is writing " + options.output_dir +
                                      "; gave up after " + std::to_string(options.lock_wait.count() / 1000) +
                                      " s: nothing was changed, publish again once it has finished",
                                  lock.error()));
    }
    return std::unexpected(
        fail("cannot lock " + options.output_dir + ": " + lock.error().message, lock.error()));
  }
  if (auto ready = prepare_served_dirs(options.output_dir); !ready) return std::unexpected(ready.error());
  const std::int64_t now = options.clock();
  auto ledger = load_or_adopt_ledger(options.output_dir, now);
  if (!ledger) return std::unexpected(ledger.error());
  if (!options.live_url.empty()) ledger->live_url = options.live_url;
  return OpenTree{std::move(*lock), std::move(*ledger), now, std::nullopt};
}

Result<void> choose_signing(const PublishOptions& options, OpenTree& tree) {
  if (options.minisign_key.empty()) return {};
  auto published = latest_published_order(options, tree.ledger);
  if (!published) return std::unexpected(published.error());
  auto chosen = choose_signing_order(options.timestamp, tree.now, *published, options.new_epoch);
  if (!chosen) return std::unexpected(chosen.error());
  tree.signing = *chosen;
  return {};
}

Result<DraftManifest> draft_manifest(const PublishOptions& options, const OpenTree& tree,
                                     const std::string& text) {
  auto manifest_digest = bytes_sha256_hex(text);
  if (!manifest_digest) return std::unexpected(manifest_digest.error());
  const std::string digest_signature_dest =
      join_path(options.output_dir, served_manifest_signature_path(*manifest_digest));
  if (!options.minisign_key.empty() && ::access(digest_signature_dest.c_str(), F_OK) == 0) {
    // Its signature is never replaced, and a second one with a later time
    // at the fixed name would disagree with it.
    return std::unexpected(fail("this very manifest was published before (" + digest_signature_dest +
                                " is there): publish it under a new version"));
  }
  auto manifest_tmp = RunFile::create_in(join_path(options.output_dir, served_dir()), SERVED_FILE_MODE);
  if (!manifest_tmp) return std::unexpected(manifest_tmp.error());
  if (auto written = manifest_tmp->write(text); !written) return std::unexpected(written.error());
  if (auto flushed = manifest_tmp->flush(); !flushed) return std::unexpected(flushed.error());
  DraftManifest draft{std::move(*manifest_tmp), std::nullopt, std::move(*manifest_digest)};

  // minisign signs the temporary manifest, whose bytes are the ones served,
  // into a temporary signature of this run, made in the folder of its
  // digest name.
  if (!options.minisign_key.empty()) {
    if (!tree.signing) return std::unexpected(fail("no signing time was chosen for the manifest"));
    auto made =
        RunFile::create_in(join_path(options.output_dir, served_manifest_signature_dir()), SERVED_FILE_MODE);
    if (!made) return std::unexpected(made.error());
    draft.signature.emplace(std::move(*made));
    if (auto signed_ok = sign_with_minisign(options.minisign_key, *tree.signing, draft.manifest.path(),
                                            draft.signature->path());
        !signed_ok) {
      return std::unexpected(signed_ok.error());
    }
    // minisign wrote into the file made here (it truncates and writes in
    // place), so our descriptor flushes its bytes.
    if (auto flushed = draft.signature->flush(); !flushed) return std::unexpected(flushed.error());
    if (auto allowed = refuse_retired_signer(options.output_dir, draft.signature->path(),
                                             options.minisign_key, "the manifest");
        !allowed) {
      return std::unexpected(allowed.error());
    }
  }
  return draft;
}

Result<void> place_digest_signature(const PublishOptions& options, DraftManifest& draft) {
  if (!draft.signature) return {};
  return draft.signature->place_new(
      join_path(options.output_dir, served_manifest_signature_path(draft.sha256)));
}

Result<void> place_manifest(const PublishOptions& options, DraftManifest& draft) {
  if (auto done = draft.manifest.replace(published_manifest_path(options.output_dir)); !done) return done;
  if (draft.signature) return draft.signature->replace(published_signature_path(options.output_dir));
  return {};
}

Result<void> record_and_prune(const PublishOptions& options, OpenTree& tree, LedgerEntry entry,
                              std::vector<std::string>* removed) {
  ReleaseLedger& ledger = tree.ledger;
  const std::string version = entry.version;
  if (tree.signing) {
    entry.signed_at = tree.signing->signed_at;
    entry.epoch = tree.signing->epoch;
  }
  entry.published_at = tree.now;
  ledger.append(std::move(entry));
  if (auto saved = save_ledger(options.output_dir, ledger); !saved) {
    return std::unexpected(
        fail("published " + version + " but could not record it in the ledger: " + saved.error().message,
             saved.error()));
  }

  // Old releases go only now that no manifest served here names them, and
  // only by the ledger's order: file times say nothing after a copy.
  const auto prune = releases_to_prune(ledger, options.keep_releases, tree.now, options.keep_for.count());
  // A launcher a kept entry still names stays (the upload sends it).
  std::set<std::string> named;
  for (std::size_t i = 0; i < ledger.releases.size(); ++i) {
    if (ledger.releases[i].removed || std::ranges::find(prune, i) != prune.end()) continue;
    for (const std::string& path : release_launcher_paths(ledger.releases[i])) named.insert(path);
  }
  std::set<std::string> gone;
  for (const std::size_t i : prune) {
    LedgerEntry& old = ledger.releases[i];
    std::vector<std::string> paths = release_launcher_paths(old);
    if (const auto sig = release_signature_path(old)) paths.push_back(*sig);
    for (const std::string& path : paths) {
      if (named.contains(path) || gone.contains(path)) continue;
      const std::string full = join_path(options.output_dir, path);
      if (::unlink(full.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(fail("cannot remove " + full + ": " + last_os_error().message));
      }
      gone.insert(path);
      if (removed != nullptr) removed->push_back(path);
    }
    // The patches to it go with it; one from it stays while its target does.
    for (const std::string& path : release_patch_paths(old)) {
      const std::string full = join_path(options.output_dir, path);
      if (::unlink(full.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(fail("cannot remove " + full + ": " + last_os_error().message));
      }
      (void)::rmdir(full.substr(0, full.rfind('/')).c_str());  // only when empty
      if (removed != nullptr) removed->push_back(path);
    }
    old.removed = true;
  }
  if (!prune.empty()) {
    if (auto saved = save_ledger(options.output_dir, ledger); !saved) {
      return std::unexpected(
          fail("cannot record the removed releases in the ledger: " + saved.error().message, saved.error()));
    }
  }
  return {};
}

std::vector<std::string> patch_bases(const ReleaseLedger& ledger, unsigned keep, std::string_view target) {
  std::vector<std::string> bases;
  for (auto e = ledger.releases.rbegin(); e != ledger.releases.rend() && bases.size() < keep; ++e) {
    if (e->removed) continue;
    for (const std::string& launcher : e->launchers()) {
      if (launcher != target && bases.size() < keep && std::ranges::find(bases, launcher) == bases.end()) {
        bases.push_back(launcher);
      }
    }
  }
  return bases;
}

Result<void> place_fixed_launcher(const PublishOptions& options, const std::string& sha256) {
  const std::string source = published_digest_path(options.output_dir, sha256);
  auto in_fd = open_launcher_file(source);
  if (!in_fd) return std::unexpected(in_fd.error());
  auto copy = RunFile::create_in(join_path(options.output_dir, served_dir()), SERVED_LAUNCHER_MODE);
  if (!copy) return std::unexpected(copy.error());
  if (auto copied = copy->copy_from(in_fd->get(), source); !copied) return std::unexpected(copied.error());
  if (auto flushed = copy->flush(); !flushed) return flushed;
  // The copy is what players will run: its bytes must be the release's.
  auto digest = copy->sha256_hex();
  if (!digest) return std::unexpected(digest.error());
  if (*digest != sha256) {
    return std::unexpected(fail(source + " does not hold the bytes its name says (sha256 " + *digest +
                                "): put the release's launcher back there first"));
  }
  return copy->replace(published_launcher_path(options.output_dir));
}

Result<LauncherManifest> publish_launcher(const PublishOptions& options, std::vector<std::string>* removed,
                                          std::vector<PatchOutcome>* patches) {
  if (options.version.empty()) return std::unexpected(fail("the version must not be empty"));
  // Checked before anything is written, so a bad version leaves no trace.
  LauncherManifest release{options.version, std::string(64, '0'), 0};
  if (auto probe = encode_launcher_manifest(release); !probe) return std::unexpected(probe.error());

  auto in_fd = open_launcher_file(options.launcher_file);
  if (!in_fd) return std::unexpected(in_fd.error());
  auto tree = open_tree(options);
  if (!tree) return std::unexpected(tree.error());
  const ReleaseLedger& ledger = tree->ledger;
  // A staged release is offered beside the one everyone has now, which the
  // manifest keeps naming for every build.
  const LedgerEntry* live = ledger.releases.empty() ? nullptr : &ledger.releases.back();
  if (options.rollout_percent && live == nullptr) {
    return std::unexpected(
        fail("--rollout stages a release beside the one players have: publish a first "
             "release without it"));
  }
  if (auto chosen = choose_signing(options, *tree); !chosen) return std::unexpected(chosen.error());

  const std::string digest_dir = join_path(options.output_dir, served_digest_dir());

  // Written into the digest folder, where its first name goes; the fixed
  // name is in the folder above, on the same file system.
  auto launcher_tmp = RunFile::create_in(digest_dir, SERVED_LAUNCHER_MODE);
  if (!launcher_tmp) return std::unexpected(launcher_tmp.error());
  // Size and digest come from the copy itself, read back through its own
  // descriptor, so the manifest describes the bytes served even if the
  // source changes meanwhile.
  auto copied = launcher_tmp->copy_from(in_fd->get(), "launcher file " + options.launcher_file);
  if (!copied) return std::unexpected(copied.error());
  release.size = *copied;
  if (auto flushed = launcher_tmp->flush(); !flushed) return std::unexpected(flushed.error());
  auto digest = launcher_tmp->sha256_hex();
  if (!digest) return std::unexpected(digest.error());
  release.sha256 = *digest;

  LauncherManifest manifest = release;
  std::optional<std::uint64_t> sequence;
  if (options.rollout_percent) {
    if (live->sha256 == release.sha256) {
      return std::unexpected(
          fail("the launcher file is the stable release itself (" + live->version + "): stage another one"));
    }
    manifest = LauncherManifest{
        live->version, live->sha256, live->size,
        StagedRelease{release.version, release.sha256, release.size, *options.rollout_percent}};
    sequence = next_sequence(ledger);
  }
  auto text = encode_launcher_manifest(manifest, sequence);
  if (!text) return std::unexpected(text.error());
  auto draft = draft_manifest(options, *tree, *text);
  if (!draft) return std::unexpected(draft.error());

  // Files named by digests first: no manifest may name a file that is not
  // there yet, and a manifest's own signature is in place before it. The
  // fixed launcher next, for players whose pre-launcher predates digest
  // names; then the manifest and the fixed signature for those that fetch
  // only that one.
  if (auto placed = place_digest_launcher(*launcher_tmp, digest_dir,
                                          published_digest_path(options.output_dir, *digest), *digest);
      !placed) {
    return std::unexpected(placed.error());
  }
  if (auto placed = place_digest_signature(options, *draft); !placed) return std::unexpected(placed.error());
  // Patches from the launchers players most likely hold (the newest the
  // ledger keeps), before the manifest that sends players asking for them.
  auto written =
      write_launcher_patches(options.output_dir, published_digest_path(options.output_dir, *digest), *digest,
                             patch_bases(ledger, options.keep_releases, *digest));
  if (!written) return std::unexpected(written.error());
  // The fixed name serves the release everyone gets: a staged one stays
  // off it.
  if (!options.rollout_percent) {
    if (auto done = launcher_tmp->replace(published_launcher_path(options.output_dir)); !done)
      return std::unexpected(done.error());
  }
  if (auto placed = place_manifest(options, *draft); !placed) return std::unexpected(placed.error());

  LedgerEntry entry;
  entry.version = manifest.version;
  entry.sha256 = manifest.sha256;
  entry.size = manifest.size;
  entry.staged = manifest.staged;
  if (options.rollout_percent) entry.step = RolloutStep::ROLLOUT;
  entry.manifest_sha256 = draft->sha256;
  for (const PatchOutcome& patch : *written) {
    if (!patch.served_path.empty()) entry.patches_from.push_back(patch.from_sha256);
  }
  if (patches != nullptr) *patches = *written;
  if (auto recorded = record_and_prune(options, *tree, std::move(entry), removed); !recorded) {
    return std::unexpected(recorded.error());
  }
  return manifest;
}

}  // namespace lv
