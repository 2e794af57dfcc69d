#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/unique_fd.hpp"

namespace lv {

// Modes of the served tree, whatever the umask: a web server whose workers
// run as another user reads every file, and only the studio writes.
inline constexpr mode_t SERVED_DIR_MODE = 0755;
inline constexpr mode_t SERVED_FILE_MODE = 0644;
inline constexpr mode_t SERVED_LAUNCHER_MODE = 0755;

// The prefix of this tool's temporaries; no served name starts with it.
inline constexpr std::string_view RUN_TEMPORARY_PREFIX = ".lv-publish-";

// mkdir -p `path`, each folder it makes SERVED_DIR_MODE whatever the umask;
// an existing folder is set to SERVED_DIR_MODE too when `served` (a tree an
// earlier version wrote 0700 is then served). Returns the OS error.
[[nodiscard]] Result<void> make_served_dirs(const std::string& path, bool served);

// Lets everyone read and enter the folder `path` (the tree's root, which may
// be the studio's own: its other bits are kept). Returns the OS error.
[[nodiscard]] Result<void> make_readable_by_all(const std::string& path);

// Removes temporaries a killed run left in `dir` (the caller holds the tree's
// lock, so no other run is writing them). Best effort.
void remove_stale_temporaries(const std::string& dir);

// A temporary of this run in the folder its file goes to (one file system,
// so the rename or link that publishes it is atomic), under a name no other
// run can pick (mkstemp), written and read through its own descriptor.
// Removed unless it was put in place.
class RunFile {
 public:
  RunFile() = default;
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;
  RunFile(RunFile&& other) noexcept;
  RunFile& operator=(RunFile&&) = delete;
  ~RunFile();

  // Fails with a message naming `dir`.
  [[nodiscard]] static Result<RunFile> create_in(const std::string& dir, mode_t mode);

  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

  [[nodiscard]] Result<void> write(std::string_view bytes);
  // Copies everything readable from `in_fd`; the number of bytes.
  [[nodiscard]] Result<std::uint64_t> copy_from(int in_fd, const std::string& in_name);
  // Flushed to the disk, so a name given to it later never shows a torn file.
  [[nodiscard]] Result<void> flush();
  // SHA-256 of what the file holds now, read back through the descriptor.
  [[nodiscard]] Result<std::string> sha256_hex();
  // Renames it over `final_path`.
  [[nodiscard]] Result<void> replace(const std::string& final_path);
  // Gives it the name `final_path` only if nothing is there (link(), which
  // never replaces); then drops the temporary name. Fails with EEXIST (kind
  // OS_ERROR) when a file is there.
  [[nodiscard]] Result<void> place_new(const std::string& final_path);

 private:
  RunFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
  bool placed_ = false;
};

}  // namespace lv
