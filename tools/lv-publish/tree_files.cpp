/*
 * Creates the served tree's folders and files with fixed modes whatever the umask, and writes each
 * file through a RunFile temporary in its destination folder. A RunFile is made by create_in and
 * filled by write or copy_from; it may be flushed and hashed, then published by replace (rename
 * over) or place_new (link beside). Until replace succeeds, its destructor unlinks the temporary
 * name. remove_stale_temporaries clears what a killed run left, recognising it by the shared
 * RUN_TEMPORARY_PREFIX.
 */
#include "tree_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/fd_io.hpp"
#include "formats/file_digest.hpp"

namespace lv {

namespace {

// Makes one folder or checks the existing one. A folder this call creates always gets
// SERVED_DIR_MODE; an existing one gets it only when set_mode came in true.
Result<void> make_one(const std::string& dir, bool set_mode) {
  if (::mkdir(dir.c_str(), SERVED_DIR_MODE) == 0) {
    set_mode = true;
  } else if (errno != EEXIST) {
    return std::unexpected(last_os_error());
  }
  struct stat st{};
  // EEXIST also covers a file or other non-folder at that name; stat finds it, and the call fails
  // with ENOTDIR.
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  // chmod after mkdir: the umask has trimmed what mkdir was asked for.
  if (set_mode && (st.st_mode & 07777) != SERVED_DIR_MODE && ::chmod(dir.c_str(), SERVED_DIR_MODE) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

}  // namespace

// Walks path one component at a time; a leading '/' or doubled slashes give empty components,
// which are skipped. Example "a/b//c/": it makes "a", "a/b", then "a/b//c". Only that last one has
// nothing but '/' after it, so only it takes `served`.
Result<void> make_served_dirs(const std::string& path, bool served) {
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) {
      const bool last = path.find_first_not_of('/', slash) == std::string::npos;
      if (auto made = make_one(path.substr(0, slash), last && served); !made) return made;
    }
    pos = slash + 1;
  }
  return {};
}

Result<void> make_readable_by_all(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  // Adds read and execute for owner, group and others and keeps every other bit: 0700 becomes
  // 0755, and 04711 becomes 04755.
  const mode_t wanted = (st.st_mode & 07777) | 0555;
  if (wanted != (st.st_mode & 07777) && ::chmod(path.c_str(), wanted) != 0)
    return std::unexpected(last_os_error());
  return {};
}

void remove_stale_temporaries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  // Names are collected first and removed after the scan ends, so the folder is not changed while
  // readdir walks it. "." and ".." never match the prefix.
  while (const dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(RUN_TEMPORARY_PREFIX)) stale.emplace_back(e->d_name);
  }
  if (const int fd = ::dirfd(d); fd >= 0) {
    for (const std::string& name : stale) ::unlinkat(fd, name.c_str(), 0);
  }
  ::closedir(d);
}

RunFile::RunFile(RunFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), placed_(other.placed_) {
  // Marking the moved-from object placed stops its destructor from unlinking a path it no longer
  // owns.
  other.placed_ = true;
}

RunFile::~RunFile() {
  // A default-built RunFile has an empty path and removes nothing.
  if (!placed_ && !path_.empty()) ::unlink(path_.c_str());
}

Result<RunFile> RunFile::create_in(const std::string& dir, mode_t mode) {
  std::string name = dir + "/" + std::string(RUN_TEMPORARY_PREFIX) + "XXXXXX";
  // mkostemp fills in the six X's in name.data() in place, so name then holds the real path.
  // O_CLOEXEC keeps the descriptor out of child processes.
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) {
    return std::unexpected(fail("cannot create a temporary file in " + dir + ": " + last_os_error().message));
  }
  // Built before fchmod so that, if fchmod fails, the early return leaves file to its destructor,
  // which unlinks it.
  RunFile file(std::move(name), std::move(fd));
  // mkstemp makes it 0600; the mode is set on the descriptor, never through
  // the name.
  if (::fchmod(file.fd(), mode) != 0) {
    return std::unexpected(fail("cannot set the mode of " + file.path() + ": " + last_os_error().message));
  }
  return file;
}

Result<void> RunFile::write(std::string_view bytes) {
  if (auto written = write_all(fd_.get(), bytes); !written) {
    return std::unexpected(fail("cannot write " + path_ + ": " + written.error().message, written.error()));
  }
  return {};
}

Result<std::uint64_t> RunFile::copy_from(int in_fd, const std::string& in_name) {
  std::uint64_t copied = 0;
  std::optional<Failure> write_failure;
  // Copies in blocks of 1 << 18 bytes (256 KiB).
  std::vector<char> buf(std::size_t{1} << 18);
  // A write failure is saved so that it is reported as a write error. It is checked before `read`,
  // which may carry the same failure.
  const auto read = read_in_blocks(in_fd, buf, [&](std::string_view bytes) -> Result<void> {
    if (auto written = write(bytes); !written) {
      write_failure = written.error();
      return written;
    }
    copied += bytes.size();
    return {};
  });
  if (write_failure) return std::unexpected(*write_failure);
  if (!read)
    return std::unexpected(fail("cannot read " + in_name + ": " + read.error().message, read.error()));
  return copied;
}

Result<void> RunFile::flush() {
  if (auto synced = sync_fd(fd_.get()); !synced) {
    return std::unexpected(fail("cannot flush " + path_ + ": " + synced.error().message, synced.error()));
  }
  return {};
}

Result<std::string> RunFile::sha256_hex() {
  // Writes leave the offset at the end; seeking back to 0 makes the hash cover the whole file.
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) {
    return std::unexpected(fail("cannot read " + path_ + ": " + last_os_error().message));
  }
  auto digest = fd_sha256_hex(fd_.get());
  if (!digest) {
    return std::unexpected(fail("cannot hash " + path_ + ": " + digest.error().message, digest.error()));
  }
  return digest;
}

Result<void> RunFile::replace(const std::string& final_path) {
  if (::rename(path_.c_str(), final_path.c_str()) != 0) {
    return std::unexpected(
        fail("cannot rename " + path_ + " to " + final_path + ": " + last_os_error().message));
  }
  // After the rename the temporary name no longer exists, so the destructor must not unlink it.
  placed_ = true;
  return {};
}

Result<void> RunFile::place_new(const std::string& final_path) {
  // placed_ stays false on success. The destructor then unlinks the temporary name, and final_path
  // keeps the data through the new link.
  if (::link(path_.c_str(), final_path.c_str()) != 0) {
    const Failure os = last_os_error();
    return std::unexpected(fail("cannot create " + final_path + ": " + os.message, os));
  }
  return {};
}

}  // namespace lv
