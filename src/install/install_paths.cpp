#include "install/install_paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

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
  return join_path(install_dir, std::string(LAUNCHER_NAME) + ".tmp");
}

std::string launcher_old_path(std::string_view install_dir) {
  return join_path(install_dir, std::string(LAUNCHER_NAME) + ".old");
}

std::string state_file_path(std::string_view install_dir) {
  return join_path(install_dir, STATE_FILE_NAME);
}

std::string state_file_tmp_path(std::string_view install_dir) {
  return join_path(install_dir, std::string(STATE_FILE_NAME) + ".tmp");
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

Result<void> create_dir_all(const std::string& path) {
  if (path.empty()) {
    return {};
  }
  // Makes each missing directory with mkdir(0777), so the umask decides the
  // mode, and takes one that exists already or that another process makes
  // at the same moment as made.
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (!ec) {
    return {};
  }
  // The library calls any file in the way "Not a directory"; mkdir -p does so
  // only for one on the way down, and a file at the end of the path is the
  // "File exists" that mkdir gives there.
  struct stat st {};
  if (ec.value() == ENOTDIR && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return std::unexpected(os_error(EEXIST));
  }
  return std::unexpected(os_error(ec.value()));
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

Result<InstallPaths> resolve_install_dir() { return resolve_install_dir(system_home_sources()); }

}  // namespace lv
