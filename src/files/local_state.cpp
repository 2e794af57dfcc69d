#include "files/local_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "files/file_digest.hpp"
#include "files/install_paths.hpp"
#include "files/json_record.hpp"

namespace lv {
namespace {

// The whole file as bytes, or the OS error of opening or reading it.
Result<std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(last_os_error());
  }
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

Status save_local_state(std::string_view install_dir, std::string_view version) {
  const std::string bytes = encode_local_state(version);
  const std::string path = state_file_path(install_dir);
  // Written in place, without a temporary file: a torn write leaves a file
  // that reads as the empty version, which only costs one more download.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(last_os_error());
  }
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) {
      ::close(fd);
      return std::unexpected(fail("failed to write whole buffer"));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is already written; a close error would say nothing useful.
  ::close(fd);
  return {};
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
