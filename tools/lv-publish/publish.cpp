#include "publish.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/fd_io.hpp"
#include "core/regular_file.hpp"
#include "core/unique_fd.hpp"
#include "formats/file_digest.hpp"
#include "formats/launcher_manifest.hpp"
#include "formats/manifest_signature.hpp"
#include "formats/server_layout.hpp"
#include "install/atomic_file.hpp"
#include "install/install_paths.hpp"
#include "patch_writer.hpp"

extern char** environ;

namespace lv {

namespace {

// A temporary file of the release, made fresh beside where it goes (one
// file system, so the rename that publishes it is atomic), and removed
// unless it was published.
class ReleaseFile {
 public:
  ReleaseFile() = default;
  ReleaseFile(const ReleaseFile&) = delete;
  ReleaseFile& operator=(const ReleaseFile&) = delete;
  ~ReleaseFile() {
    if (file_) file_->remove();
  }

  Result<void> create_beside(const std::string& final_path, mode_t mode) {
    auto made = FreshFile::create(final_path + std::string(TEMPORARY_SUFFIX), mode);
    if (!made)
      return std::unexpected(
          fail("cannot create " + final_path + std::string(TEMPORARY_SUFFIX), made.error()));
    file_.emplace(std::move(*made));
    return {};
  }

  const std::string& path() const { return file_->path(); }

  Result<void> write(std::string_view bytes) {
    if (auto written = file_->write(bytes); !written) {
      return std::unexpected(fail("cannot write " + path() + ": " + written.error().message));
    }
    return {};
  }

  // Flushed before the rename: a crash must not leave a renamed but empty file.
  Result<void> flush() {
    if (auto flushed = file_->flush_and_close(); !flushed) {
      return std::unexpected(fail("cannot flush " + path() + ": " + flushed.error().message));
    }
    return {};
  }

  // Renames the flushed file over `final_path`. What is at that name is the
  // studio's: nothing there is cleared away.
  Result<void> commit(const std::string& final_path) {
    if (auto renamed =
            rename_into_place(path(), final_path, AtomicWrite{.clear_target = false, .tmp_path = {}});
        !renamed) {
      return std::unexpected(
          fail("cannot rename " + path() + " to " + final_path + ": " + renamed.error().message));
    }
    file_.reset();
    return {};
  }

 private:
  std::optional<FreshFile> file_;
};

// Copies the launcher file into `out`; the number of bytes copied.
Result<std::uint64_t> copy_into(int in_fd, const std::string& in_path, ReleaseFile& out) {
  std::uint64_t copied = 0;
  std::optional<Failure> write_failure;
  std::vector<char> buf(std::size_t{1} << 18);
  const auto read = read_in_blocks(in_fd, buf, [&](std::string_view bytes) -> Result<void> {
    if (auto written = out.write(bytes); !written) {
      write_failure = written.error();
      return written;
    }
    copied += bytes.size();
    return {};
  });
  if (write_failure) return std::unexpected(*write_failure);
  if (!read)
    return std::unexpected(fail("cannot read launcher file " + in_path + ": " + read.error().message));
  return copied;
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

// Runs `minisign -S` for `manifest`, writing `signature`. Started directly
// (no shell, so no path or option is ever re-read as shell text) with this
// process's terminal, so minisign can ask for the key's password itself and
// print its own errors.
Result<void> sign_with_minisign(const std::string& key, std::uint64_t signed_at, const std::string& manifest,
                                const std::string& signature) {
  const std::string trusted = "timestamp:" + std::to_string(signed_at);
  std::vector<std::string> args{"minisign", "-S", "-s", key, "-m", manifest, "-x", signature, "-t", trusted};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (const int err = posix_spawnp(&pid, "minisign", nullptr, nullptr, argv.data(), environ); err != 0) {
    return std::unexpected(fail("cannot start minisign: " + os_error(err).message));
  }
  int status = 0;
  if (retry_eintr([&] { return waitpid(pid, &status, 0); }) < 0) {
    return std::unexpected(fail("cannot wait for minisign: " + last_os_error().message));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(fail("minisign could not sign the manifest with " + key));
  }
  return {};
}

// Puts the finished, flushed launcher copy at `tmp` in place at its
// digest-named path too, without ever replacing what is there: a file at that
// name has been served under it, possibly cached for a year, and must not
// change. One that is there already must hold those very bytes. A hard link
// is the copy where the file system has them (both names then hold the same
// bytes, and renaming the next release over the fixed name leaves this one
// alone); else the bytes are copied.
Result<void> place_digest_file(const std::string& tmp, const std::string& digest_dest,
                               const std::string& sha256_hex) {
  const auto exists_already = [&]() -> Result<void> {
    auto there = file_sha256_hex(digest_dest);
    if (!there) {
      return std::unexpected(fail("cannot read " + digest_dest + ": " + there.error().message));
    }
    if (*there != sha256_hex) {
      return std::unexpected(fail(digest_dest + " is already there with other bytes (sha256 " + *there +
                                  "); it is never replaced: remove it by hand if it was never served"));
    }
    return {};
  };
  if (::link(tmp.c_str(), digest_dest.c_str()) == 0) {
    return {};
  }
  if (errno == EEXIST) {
    return exists_already();
  }
  auto in = open_regular_for_reading(tmp);
  if (!in) {
    return std::unexpected(fail("cannot read " + tmp + ": " + in.error().message));
  }
  ReleaseFile copy;
  if (auto made = copy.create_beside(digest_dest, 0644); !made) return made;
  if (auto copied = copy_into(in->get(), tmp, copy); !copied) return std::unexpected(copied.error());
  if (auto flushed = copy.flush(); !flushed) return flushed;
  // link() again, from the flushed copy: like the first, it fails rather
  // than replace a file someone put there meanwhile.
  if (::link(copy.path().c_str(), digest_dest.c_str()) != 0) {
    if (errno == EEXIST) {
      return exists_already();
    }
    return std::unexpected(fail("cannot create " + digest_dest + ": " + last_os_error().message));
  }
  return {};
}

bool is_digest_name(std::string_view name) {
  return name.size() == 64 &&
         std::ranges::all_of(name, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The digest names of the served launchers other than `current`, newest
// (by their time of writing) first. Only names lv-publish writes are looked
// at, so nothing else a studio keeps in the folder is touched.
Result<std::vector<std::string>> other_releases_newest_first(const std::string& output_dir,
                                                             std::string_view current) {
  const std::string dir = join_path(output_dir, served_digest_dir());
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return std::unexpected(fail("cannot list " + dir + ": " + last_os_error().message));
  }
  struct Release {
    std::string name;
    timespec written;
  };
  std::vector<Release> others;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    struct stat st{};
    if (!is_digest_name(name) || name == current ||
        ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    others.push_back({std::string(name), st.st_mtim});
  }
  ::closedir(d);
  std::ranges::sort(others, [](const Release& a, const Release& b) {
    if (a.written.tv_sec != b.written.tv_sec) return a.written.tv_sec > b.written.tv_sec;
    return a.written.tv_nsec > b.written.tv_nsec;
  });
  std::vector<std::string> names;
  names.reserve(others.size());
  for (Release& release : others) names.push_back(std::move(release.name));
  return names;
}

// Removes digest-named launchers beyond the newest `keep`, never `current`,
// and the patches that lead to them.
Result<void> prune_releases(const std::string& output_dir, std::string_view current, unsigned keep,
                            std::vector<std::string>* removed) {
  auto others = other_releases_newest_first(output_dir, current);
  if (!others) return std::unexpected(others.error());
  const std::string dir = join_path(output_dir, served_digest_dir());
  for (std::size_t i = keep > 0 ? keep - 1 : 0; i < others->size(); ++i) {
    const std::string& name = (*others)[i];
    const std::string path = join_path(dir, name);
    if (::unlink(path.c_str()) != 0) {
      return std::unexpected(fail("cannot remove " + path + ": " + last_os_error().message));
    }
    if (removed != nullptr) {
      removed->push_back(served_digest_dir() + "/" + name);
    }
    if (auto pruned = prune_patches_to(output_dir, name, removed); !pruned) return pruned;
  }
  return {};
}

Result<void> prepare_output_dir(const std::string& output_dir) {
  struct stat st{};
  if (stat(output_dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return std::unexpected(fail("output path " + output_dir + " exists and is not a directory"));
  }
  std::string served = join_path(output_dir, served_digest_dir());
  if (auto made = create_dir_all(served); !made) {
    return std::unexpected(fail("cannot create " + served + ": " + made.error().message));
  }
  return {};
}

}  // namespace

Result<std::string> encode_launcher_manifest(const LauncherManifest& manifest) {
  nlohmann::ordered_json doc;
  doc["version"] = manifest.version;
  doc["sha256"] = manifest.sha256;
  doc["size"] = manifest.size;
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

std::vector<std::string> upload_order(const LauncherManifest& manifest, bool signed_manifest,
                                      const std::vector<PatchOutcome>& patches) {
  std::vector<std::string> order{served_digest_launcher_path(manifest.sha256),
                                 served_file_path(SERVED_LAUNCHER_NAME)};
  for (const PatchOutcome& patch : patches) {
    if (!patch.served_path.empty()) order.push_back(patch.served_path);
  }
  order.push_back(served_file_path(MANIFEST_NAME));
  if (signed_manifest) {
    order.push_back(served_file_path(MANIFEST_SIGNATURE_NAME));
  }
  return order;
}

Result<LauncherManifest> publish_launcher(const PublishOptions& options, std::vector<std::string>* removed,
                                          std::vector<PatchOutcome>* patches) {
  if (options.version.empty()) return std::unexpected(fail("the version must not be empty"));
  // Checked before anything is written, so a bad version leaves no trace.
  LauncherManifest manifest{options.version, std::string(64, '0'), 0};
  if (auto probe = encode_launcher_manifest(manifest); !probe) return std::unexpected(probe.error());

  auto in_fd = open_launcher_file(options.launcher_file);
  if (!in_fd) return std::unexpected(in_fd.error());

  // Judged against what is served before anything is written.
  Result<std::uint64_t> signed_at =
      options.minisign_key.empty() ? Result<std::uint64_t>(0)
                                   : choose_signing_time_for(options.timestamp, options.clock(),
                                                             published_signature_path(options.output_dir));
  if (!signed_at) return std::unexpected(signed_at.error());
  if (auto ready = prepare_output_dir(options.output_dir); !ready) return std::unexpected(ready.error());

  const std::string launcher_dest = published_launcher_path(options.output_dir);
  const std::string manifest_dest = published_manifest_path(options.output_dir);
  const std::string signature_dest = published_signature_path(options.output_dir);

  ReleaseFile launcher_tmp;
  if (auto made = launcher_tmp.create_beside(launcher_dest, 0755); !made)
    return std::unexpected(made.error());
  // Size and digest come from the copy itself, so the manifest describes the
  // bytes served even if the source changes meanwhile.
  auto copied = copy_into(in_fd->get(), options.launcher_file, launcher_tmp);
  if (!copied) return std::unexpected(copied.error());
  manifest.size = *copied;
  if (auto flushed = launcher_tmp.flush(); !flushed) return std::unexpected(flushed.error());
  auto digest = file_sha256_hex(launcher_tmp.path());
  if (!digest) {
    return std::unexpected(fail("cannot hash " + launcher_tmp.path() + ": " + digest.error().message));
  }
  manifest.sha256 = *digest;

  auto text = encode_launcher_manifest(manifest);
  if (!text) return std::unexpected(text.error());
  ReleaseFile manifest_tmp;
  if (auto made = manifest_tmp.create_beside(manifest_dest, 0644); !made)
    return std::unexpected(made.error());
  if (auto written = manifest_tmp.write(*text); !written) return std::unexpected(written.error());
  if (auto flushed = manifest_tmp.flush(); !flushed) return std::unexpected(flushed.error());
  // minisign signs the temporary manifest, whose bytes are the ones served,
  // into a temporary signature of its own.
  ReleaseFile signature_tmp;
  if (!options.minisign_key.empty()) {
    if (auto made = signature_tmp.create_beside(signature_dest, 0644); !made)
      return std::unexpected(made.error());
    if (auto signed_ok =
            sign_with_minisign(options.minisign_key, *signed_at, manifest_tmp.path(), signature_tmp.path());
        !signed_ok) {
      return std::unexpected(signed_ok.error());
    }
    // minisign wrote into the file made here (it truncates and writes in
    // place), so our descriptor flushes its bytes.
    if (auto flushed = signature_tmp.flush(); !flushed) return std::unexpected(flushed.error());
  }

  // The digest-named launcher goes first: no manifest may name a file that
  // is not there yet. The fixed name next: a client that reads the old
  // manifest in between and falls back to it sees a digest mismatch and can
  // retry, never a manifest without its file. Between the manifest and its
  // signature a client sees a pair that does not verify and is refused, never
  // a wrong one accepted.
  if (auto placed =
          place_digest_file(launcher_tmp.path(), published_digest_path(options.output_dir, *digest), *digest);
      !placed) {
    return std::unexpected(placed.error());
  }
  // Patches from the launchers players most likely hold, before the
  // manifest that sends players asking for them.
  auto bases = other_releases_newest_first(options.output_dir, *digest);
  if (!bases) return std::unexpected(bases.error());
  if (bases->size() > options.keep_releases) bases->resize(options.keep_releases);
  auto written = write_launcher_patches(options.output_dir,
                                        published_digest_path(options.output_dir, *digest), *digest, *bases);
  if (!written) return std::unexpected(written.error());
  if (patches != nullptr) *patches = std::move(*written);
  if (auto done = launcher_tmp.commit(launcher_dest); !done) return std::unexpected(done.error());
  if (auto done = manifest_tmp.commit(manifest_dest); !done) return std::unexpected(done.error());
  if (!options.minisign_key.empty()) {
    if (auto done = signature_tmp.commit(signature_dest); !done) return std::unexpected(done.error());
  }
  // Old releases go only now that no manifest served here names them; a
  // player part-way through one of the kept ones can still finish it.
  if (auto pruned = prune_releases(options.output_dir, *digest, options.keep_releases, removed); !pruned) {
    return std::unexpected(pruned.error());
  }
  return manifest;
}

}  // namespace lv
