#include "files/local_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "files/file_digest.hpp"
#include "files/install_paths.hpp"
#include "files/json_record.hpp"
#include "files/regular_file.hpp"

namespace lv {
namespace {

// The whole file as bytes, or the OS error of opening or reading it. Only a
// regular file is read: a FIFO or a device in its place reads as nothing.
Result<std::string> read_whole_file(const std::string& path) {
  const Result<int> opened = open_regular_for_reading(path);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  const int fd = *opened;
  std::string bytes;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) {
      break;
    }
    bytes.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

Result<LocalState> decode_local_state(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) {
    return std::unexpected(fail("stream did not contain valid UTF-8"));
  }
  static constexpr std::array<FieldSpec, 1> kFields{{{"version", FieldType::kString}}};
  auto values = decode_json_record(bytes, RecordSpec{"LocalState", kFields});
  if (!values) {
    return std::unexpected(std::move(values.error()));
  }
  return LocalState{std::move((*values)[0].text)};
}

LocalState load_local_state(std::string_view install_dir) {
  // Nothing readable only means nothing is known yet: the empty version then
  // differs from any real one and leads to a download.
  const auto bytes = read_whole_file(state_file_path(install_dir));
  if (!bytes) {
    return LocalState{};
  }
  auto state = decode_local_state(*bytes);
  return state ? std::move(*state) : LocalState{};
}

std::string encode_local_state(std::string_view version) {
  std::string out = "{\n  \"version\": ";
  append_json_string(out, version);
  out += "\n}";
  return out;
}

namespace {

// Writes all of `bytes` to `fd` and flushes them to the disk.
Result<void> write_and_sync(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_os_error());
    }
    if (n == 0) {
      return std::unexpected(fail("failed to write whole buffer"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  int rc = 0;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

}  // namespace

Result<void> save_local_state(std::string_view install_dir, std::string_view version) {
  const std::string bytes = encode_local_state(version);
  const std::string path = state_file_path(install_dir);
  const std::string tmp = state_file_tmp_path(install_dir);
  // The new content goes to a file of its own, made fresh (whatever was left
  // at that name, a link or a FIFO included, is removed, and the open follows
  // no link), flushed, and renamed over the state file in one step: a crash
  // leaves the old state or the new one, and no link at either name leads
  // the write anywhere else.
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(last_os_error());
  }
  Result<void> written = write_and_sync(fd, bytes);
  // The data is already on the disk; a close error would say nothing useful.
  ::close(fd);
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) {
    written = std::unexpected(last_os_error());
  }
  if (!written) {
    ::unlink(tmp.c_str());
  }
  return written;
}

bool launcher_needs_update(std::string_view install_dir, const LauncherManifest& manifest) {
  const std::string launcher = launcher_path(install_dir);
  // Following links: a dangling link is as good as no launcher.
  struct stat st {};
  if (::stat(launcher.c_str(), &st) != 0) {
    return true;
  }
  if (load_local_state(install_dir).version != manifest.version) {
    return true;
  }
  const auto digest = file_sha256_hex(launcher);
  if (!digest) {
    return true;
  }
  // Byte comparison: a digest in upper case never matches.
  return *digest != manifest.sha256;
}

}  // namespace lv
