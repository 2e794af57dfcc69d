#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace lv {

inline constexpr std::string_view APP_NAME = "Lumenvale";
inline constexpr std::string_view LAUNCHER_NAME = "lv-launcher";
inline constexpr std::string_view STATE_FILE_NAME = "prelauncher_state.json";

// Paths are byte strings as the OS gives them (not necessarily UTF-8); they
// become text only for display.
struct InstallPaths {
  std::string install_dir;
  bool operator==(const InstallPaths&) const = default;
};

// base + "/" + name, without doubling a slash the base already ends with.
[[nodiscard]] std::string join_path(std::string_view base, std::string_view name);

[[nodiscard]] std::string launcher_path(std::string_view install_dir);
[[nodiscard]] std::string launcher_tmp_path(std::string_view install_dir);
[[nodiscard]] std::string launcher_old_path(std::string_view install_dir);
[[nodiscard]] std::string state_file_path(std::string_view install_dir);
// The state file's new content before it is renamed over the state file.
[[nodiscard]] std::string state_file_tmp_path(std::string_view install_dir);

// "Lumenvale" -> "lumenvale": split at white space, lower-case, concatenate.
[[nodiscard]] std::string install_dir_name(std::string_view app_name);

// Where the home directory and the data home come from. The default reads the
// real environment and the password database; tests substitute their own.
struct HomeSources {
  // The value of an environment variable, or nullopt when unset.
  std::function<std::optional<std::string>(const char* name)> getenv;
  // The home directory field of the real user's password-database entry, or
  // nullopt when the lookup errs or finds no entry.
  std::function<std::optional<std::string>()> password_home;
};

[[nodiscard]] HomeSources system_home_sources();

// The password-database home of the real user (getuid, getpwuid_r, a buffer
// of _SC_GETPW_R_SIZE_MAX bytes), nullopt when there is none.
[[nodiscard]] std::optional<std::string> password_database_home();

// Finds the install directory ($XDG_DATA_HOME/lumenvale or
// $HOME/.local/share/lumenvale) and creates it with its parents (mode 0777
// before the umask). Fails with "Cannot determine home directory" or the OS
// error of the directory creation.
[[nodiscard]] Result<InstallPaths> resolve_install_dir(const HomeSources& sources);
[[nodiscard]] Result<InstallPaths> resolve_install_dir();

// mkdir -p: every missing directory made with 0777 before the umask; an
// existing directory is success and keeps its mode; a directory another
// process makes at the same moment is not an error. A file in the way fails
// as mkdir -p reports it: ENOTDIR for an ancestor, EEXIST for the last part.
[[nodiscard]] Result<void> create_dir_all(const std::string& path);

}  // namespace lv
