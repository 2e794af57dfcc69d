#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace lv {

inline constexpr std::string_view APP_NAME = "Lumenvale";

// Every name this program keeps in the install directory. Nothing else there
// is ours; whatever turns up at one of these names (a directory, a link, a
// FIFO) is handled by the functions of this folder, never written through.
inline constexpr std::string_view LAUNCHER_NAME = "lv-launcher";
// The download, beside the launcher: one file system, so the rename that
// installs it is atomic.
inline constexpr std::string_view LAUNCHER_TMP_NAME = "lv-launcher.tmp";
// What an unfinished lv-launcher.tmp belongs to (the manifest's digest and
// size, the server's validator of the response), so a later attempt can ask
// for the rest of that same file instead of starting over.
inline constexpr std::string_view LAUNCHER_RESUME_NAME = "lv-launcher.tmp.resume";
inline constexpr std::string_view LAUNCHER_RESUME_TMP_NAME = "lv-launcher.tmp.resume.tmp";
// The patch bytes taken so far while the launcher is made from a patch, and
// what they belong to (the patch's from and to digests, the launcher's size,
// the patch response's validator): the decoder's state cannot be kept, but
// these bytes let a later attempt decode again from the disk and ask the
// server only for the rest of the patch.
inline constexpr std::string_view LAUNCHER_PATCH_NAME = "lv-launcher.patch";
inline constexpr std::string_view LAUNCHER_PATCH_RESUME_NAME = "lv-launcher.patch.resume";
inline constexpr std::string_view LAUNCHER_PATCH_RESUME_TMP_NAME = "lv-launcher.patch.resume.tmp";
// The launcher being replaced, kept reachable until the new one is in place.
inline constexpr std::string_view LAUNCHER_OLD_NAME = "lv-launcher.old";
inline constexpr std::string_view STATE_FILE_NAME = "prelauncher_state.json";
inline constexpr std::string_view STATE_FILE_TMP_NAME = "prelauncher_state.json.tmp";
// The newest signing time accepted, in a build that checks signatures.
inline constexpr std::string_view SIGNATURE_TIME_FILE_NAME = "prelauncher_signature_time";
inline constexpr std::string_view SIGNATURE_TIME_TMP_NAME = "prelauncher_signature_time.tmp";
// The signing keys trusted through key statements, in a build that checks
// signatures.
inline constexpr std::string_view TRUSTED_KEYS_FILE_NAME = "prelauncher_trusted_keys";
inline constexpr std::string_view TRUSTED_KEYS_TMP_NAME = "prelauncher_trusted_keys.tmp";
// The installed launcher's digest and the identity of the file it was
// computed from, so an unchanged launcher is not read whole on every start.
inline constexpr std::string_view LAUNCHER_DIGEST_FILE_NAME = "prelauncher_launcher_digest";
inline constexpr std::string_view LAUNCHER_DIGEST_TMP_NAME = "prelauncher_launcher_digest.tmp";
// A random id of this install, made once and never sent anywhere: what
// places the player in a staged rollout's share.
inline constexpr std::string_view PLAYER_ID_FILE_NAME = "prelauncher_player_id";
inline constexpr std::string_view PLAYER_ID_TMP_NAME = "prelauncher_player_id.tmp";
// What happened, for support; and the log before it, once it grew too long.
inline constexpr std::string_view EVENT_LOG_NAME = "prelauncher.log";
inline constexpr std::string_view EVENT_LOG_OLD_NAME = "prelauncher.log.1";

// A file's new content is written under its name with this suffix, then
// renamed over it.
inline constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";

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
[[nodiscard]] std::string launcher_resume_path(std::string_view install_dir);
[[nodiscard]] std::string launcher_resume_tmp_path(std::string_view install_dir);
[[nodiscard]] std::string launcher_patch_path(std::string_view install_dir);
[[nodiscard]] std::string launcher_patch_resume_path(std::string_view install_dir);
[[nodiscard]] std::string launcher_patch_resume_tmp_path(std::string_view install_dir);
[[nodiscard]] std::string state_file_path(std::string_view install_dir);
// The state file's new content before it is renamed over the state file.
[[nodiscard]] std::string state_file_tmp_path(std::string_view install_dir);
[[nodiscard]] std::string signature_time_path(std::string_view install_dir);
[[nodiscard]] std::string signature_time_tmp_path(std::string_view install_dir);
[[nodiscard]] std::string trusted_keys_path(std::string_view install_dir);
[[nodiscard]] std::string trusted_keys_tmp_path(std::string_view install_dir);
[[nodiscard]] std::string launcher_digest_path(std::string_view install_dir);
[[nodiscard]] std::string launcher_digest_tmp_path(std::string_view install_dir);
[[nodiscard]] std::string player_id_path(std::string_view install_dir);
[[nodiscard]] std::string player_id_tmp_path(std::string_view install_dir);
[[nodiscard]] std::string event_log_path(std::string_view install_dir);
[[nodiscard]] std::string event_log_old_path(std::string_view install_dir);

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
// $HOME/.local/share/lumenvale) and creates it with its missing parents, each
// 0700 whatever the umask. Fails with "Cannot determine home directory" or
// the OS error of the directory creation.
[[nodiscard]] Result<InstallPaths> resolve_install_dir(const HomeSources& sources);
[[nodiscard]] Result<InstallPaths> resolve_install_dir();

// mkdir -p: every missing directory made 0700 whatever the umask (the
// directories of a user's data are that user's alone: another local user
// who could write here could swap the launcher that is run); an existing
// directory is success and keeps its mode; a directory another process makes
// at the same moment is not an error. A file in the way fails as mkdir -p
// reports it: ENOTDIR for an ancestor, EEXIST for the last part.
[[nodiscard]] Result<void> create_dir_all(const std::string& path);

}  // namespace lv
