#include "install/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/fd_io.hpp"
#include "install/install_paths.hpp"

namespace lv {

namespace {

struct PathParts {
  std::string dir;
  std::string name;
};

// "a/b/c" -> {"a/b", "c"}; "c" -> {".", "c"}; "/c" -> {"/", "c"}.
PathParts split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {".", path};
  }
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

Result<void> clear_entry(int parent, const std::string& name, int depth);

// Removes everything inside the directory open as `dir`.
Result<void> clear_contents(UniqueFd dir, int depth) {
  const std::unique_ptr<DIR, DirCloser> listing(::fdopendir(dir.get()));
  if (!listing) {
    return std::unexpected(last_os_error());
  }
  (void)dir.release();  // the listing owns it now
  // Names first, removal after: the listing is not read while it changes.
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(listing.get())) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      names.emplace_back(n);
    }
    errno = 0;
  }
  if (errno != 0) {
    return std::unexpected(last_os_error());
  }
  for (const std::string& n : names) {
    if (Result<void> s = clear_entry(::dirfd(listing.get()), n, depth + 1); !s) {
      return s;
    }
  }
  return {};
}

// Opens the directory `name` of `parent` (AT_FDCWD: `name` is a path)
// without following a link: had it been swapped for a link meanwhile, this
// fails instead of emptying what the link leads to.
Result<UniqueFd> open_directory_here(int parent, const std::string& name) {
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(last_os_error());
  }
  return fd;
}

// Removes the entry `name` of `parent` (AT_FDCWD: `name` is a path): one
// unlink for anything but a directory, and for a directory its contents
// first, at most CLEAR_DEPTH_LIMIT levels down.
Result<void> clear_entry(int parent, const std::string& name, int depth) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) {
    return {};
  }
  if (errno != EISDIR) {
    return std::unexpected(last_os_error());
  }
  if (depth >= CLEAR_DEPTH_LIMIT) {
    return std::unexpected(os_error(ELOOP));
  }
  Result<UniqueFd> sub = open_directory_here(parent, name);
  if (!sub) {
    return std::unexpected(std::move(sub.error()));
  }
  if (Result<void> s = clear_contents(std::move(*sub), depth); !s) {
    return s;
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return std::unexpected(last_os_error());
  }
  return {};
}

}  // namespace

Result<void> clear_name(const std::string& path) {
  const PathParts parts = split_path(path);
  if (parts.name.empty() || parts.name == "." || parts.name == "..") {
    return std::unexpected(os_error(EINVAL));
  }
  // The path's last part is never followed: unlink removes a link itself,
  // and a directory is opened with O_NOFOLLOW.
  return clear_entry(AT_FDCWD, path, 0);
}

Result<FreshFile> FreshFile::create(std::string path, mode_t mode) {
  // A failure to clear shows in the exclusive create, which then says what
  // is in the way.
  (void)clear_name(path);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return std::unexpected(last_os_error());
  }
  if (::fchmod(fd.get(), mode) != 0) {
    Failure failure = last_os_error();
    ::unlink(path.c_str());
    return std::unexpected(std::move(failure));
  }
  return FreshFile(std::move(path), std::move(fd));
}

Result<FreshFile> FreshFile::reopen(std::string path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(last_os_error());
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(last_os_error());
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(os_error(EINVAL));
  }
  return FreshFile(std::move(path), std::move(fd));
}

Result<void> FreshFile::write(std::string_view bytes) {
  if (!fd_) {
    return std::unexpected(os_error(EBADF));
  }
  return write_all(fd_.get(), bytes);
}

Result<void> FreshFile::set_mode(mode_t mode) {
  if (retry_eintr([&] { return ::fchmod(fd_.get(), mode); }) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

Result<void> FreshFile::flush_and_close() {
  if (!fd_) {
    return std::unexpected(os_error(EBADF));
  }
  if (Result<void> s = sync_fd(fd_.get()); !s) {
    return s;
  }
  return close_checked(std::move(fd_));
}

void FreshFile::remove() noexcept {
  fd_.reset();
  ::unlink(path_.c_str());
}

Result<void> rename_into_place(const std::string& from, const std::string& to, const AtomicWrite& how) {
  struct stat st{};
  if (how.clear_target && ::lstat(to.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // What cannot be cleared shows in the rename.
    (void)clear_name(to);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(last_os_error());
  }
  if (how.sync_directory) {
    return sync_directory(split_path(to).dir);
  }
  return {};
}

Result<void> write_file_atomically(const std::string& path, std::string_view bytes, const AtomicWrite& how) {
  Result<FreshFile> file =
      FreshFile::create(how.tmp_path.empty() ? path + std::string(TEMPORARY_SUFFIX) : how.tmp_path, how.mode);
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  Result<void> done = file->write(bytes);
  if (done) {
    done = file->flush_and_close();
  }
  if (done) {
    done = rename_into_place(file->path(), path, how);
  }
  if (!done) {
    file->remove();
  }
  return done;
}

}  // namespace lv
