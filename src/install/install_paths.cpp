#include "install/install_paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/unique_fd.hpp"

namespace lv {

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/') {
    out.push_back('/');
  }
  out.append(name);
  return out;
}

std::string launcher_path(std::string_view install_dir) {
  return join_path(install_dir, LAUNCHER_NAME);
}

std::string launcher_tmp_path(std::string_view install_dir) {
  return join_path(install_dir, LAUNCHER_TMP_NAME);
}

std::string launcher_old_path(std::string_view install_dir) {
  return join_path(install_dir, LAUNCHER_OLD_NAME);
}

std::string launcher_resume_path(std::string_view install_dir) {
  return join_path(install_dir, LAUNCHER_RESUME_NAME);
}

std::string launcher_resume_tmp_path(std::string_view install_dir) {
  return join_path(install_dir, LAUNCHER_RESUME_TMP_NAME);
}

std::string launcher_patch_path(std::string_view install_dir) {
  return join_path(install_dir, LAUNCHER_PATCH_NAME);
}

std::string launcher_patch_resume_path(std::string_view install_dir) {
  return join_path(install_dir, LAUNCHER_PATCH_RESUME_NAME);
}

std::string launcher_patch_resume_tmp_path(std::string_view install_dir) {
  return join_path(install_dir, LAUNCHER_PATCH_RESUME_TMP_NAME);
}

std::string state_file_path(std::string_view install_dir) {
  return join_path(install_dir, STATE_FILE_NAME);
}

std::string state_file_tmp_path(std::string_view install_dir) {
  return join_path(install_dir, STATE_FILE_TMP_NAME);
}

std::string signature_time_path(std::string_view install_dir) {
  return join_path(install_dir, SIGNATURE_TIME_FILE_NAME);
}

std::string signature_time_tmp_path(std::string_view install_dir) {
  return join_path(install_dir, SIGNATURE_TIME_TMP_NAME);
}

std::string trusted_keys_path(std::string_view install_dir) {
  return join_path(install_dir, TRUSTED_KEYS_FILE_NAME);
}

std::string trusted_keys_tmp_path(std::string_view install_dir) {
  return join_path(install_dir, TRUSTED_KEYS_TMP_NAME);
}

std::string launcher_digest_path(std::string_view install_dir) {
  return join_path(install_dir, LAUNCHER_DIGEST_FILE_NAME);
}

std::string launcher_digest_tmp_path(std::string_view install_dir) {
  return join_path(install_dir, LAUNCHER_DIGEST_TMP_NAME);
}

std::string player_id_path(std::string_view install_dir) {
  return join_path(install_dir, PLAYER_ID_FILE_NAME);
}

std::string player_id_tmp_path(std::string_view install_dir) {
  return join_path(install_dir, PLAYER_ID_TMP_NAME);
}

std::string event_log_path(std::string_view install_dir) {
  return join_path(install_dir, EVENT_LOG_NAME);
}

std::string event_log_old_path(std::string_view install_dir) {
  return join_path(install_dir, EVENT_LOG_OLD_NAME);
}

std::string install_dir_name(std::string_view app_name) {
  // The product name is ASCII; ASCII white space and lower-casing suffice.
  std::string out;
  for (const char c : app_name) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isspace(u) == 0) {
      out.push_back(static_cast<char>(std::tolower(u)));
    }
  }
  return out;
}

std::optional<std::string> password_database_home() {
  const long max = sysconf(_SC_GETPW_R_SIZE_MAX);
  const std::size_t size = max < 0 ? 512 : static_cast<std::size_t>(max);
  std::vector<char> buf(size);
  passwd entry{};
  passwd* found = nullptr;
  // One lookup, no retry with a larger buffer: a too-small buffer counts as
  // no entry, which the caller reports as no home directory.
  const int rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

HomeSources system_home_sources() {
  return HomeSources{
      .getenv = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): main thread, before any worker
        if (v == nullptr) {
          return std::nullopt;
        }
        return std::string(v);
      },
      .password_home = password_database_home,
  };
}

namespace {

// What is at `path`, following links: 1 a directory, 0 something else, -1
// nothing (or nothing that can be looked at).
int directory_at(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return -1;
  }
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

// One directory of mkdir -p; `last` tells the final part from an ancestor.
Result<void> make_one_directory(const std::string& path, bool last) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    // The umask may have taken bits the owner needs (umask 0277 leaves
    // 0500, a directory we could not write in); set the mode on the
    // directory just made, through a descriptor that follows no link.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fchmod(fd.get(), 0700) != 0) {
      return std::unexpected(last_os_error());
    }
    return {};
  }
  const int err = errno;
  if (err != EEXIST) {
    return std::unexpected(os_error(err));
  }
  // Made by another process meanwhile, or there before: a directory (or a
  // link to one) is as good as made. A file in the way is reported as
  // mkdir -p does.
  switch (directory_at(path)) {
    case 1:
      return {};
    case 0:
      return std::unexpected(os_error(last ? EEXIST : ENOTDIR));
    default:
      return std::unexpected(os_error(err));
  }
}

}  // namespace

Result<void> create_dir_all(const std::string& path) {
  // Walks down from the first part that does not exist yet; an existing
  // directory keeps its mode.
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) {
      slash = path.size();
    }
    if (slash > pos) {
      const std::string prefix = path.substr(0, slash);
      const bool last = path.find_first_not_of('/', slash) == std::string::npos;
      if (directory_at(prefix) != 1 || last) {
        if (Result<void> made = make_one_directory(prefix, last); !made) {
          return made;
        }
      }
    }
    pos = slash + 1;
  }
  return {};
}

Result<InstallPaths> resolve_install_dir(const HomeSources& sources) {
  std::string home;
  if (auto env_home = sources.getenv("HOME"); env_home && !env_home->empty()) {
    home = std::move(*env_home);
  } else if (auto pw_home = sources.password_home(); pw_home && !pw_home->empty()) {
    home = std::move(*pw_home);
  } else {
    return std::unexpected(fail("Cannot determine home directory"));
  }

  std::string data_home;
  if (auto xdg = sources.getenv("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    data_home = std::move(*xdg);
  } else {
    data_home = join_path(home, ".local/share");
  }

  InstallPaths paths{join_path(data_home, install_dir_name(APP_NAME))};
  if (auto made = create_dir_all(paths.install_dir); !made) {
    return std::unexpected(made.error());
  }
  return paths;
}

Result<InstallPaths> resolve_install_dir() {
  return resolve_install_dir(system_home_sources());
}

}  // namespace lv
