#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace lv {

// What keeping the install directory the player's alone found and did.
struct InstallDirGuard {
  // The directory's mode before group and other write were taken away, when
  // they had to be.
  std::optional<mode_t> tightened_from;
  mode_t mode = 0;
  // A launcher that another user put there (while the directory let them),
  // removed before anything read or started it: its uid.
  std::optional<uid_t> removed_launcher_of;
  // The nearest ancestor another user can write (it could replace the whole
  // directory), for a warning: the player may not be able to change it.
  std::optional<std::string> writable_ancestor;
  // Why the directory could not be checked (or its mode not changed).
  std::optional<Failure> unchecked;
};

// Makes sure the install directory is the player's alone before anything in
// it is read or started: another local user who could write there could
// swap the launcher that is run, as the player.
//  - A directory owned by another user is refused (FailureKind::UNSAFE_DIRECTORY):
//    nothing in it may be trusted, and the player cannot make it safe.
//  - One the player owns loses group and other write (set on the opened
//    directory, so a swap of the name meanwhile changes nothing else).
//  - A launcher owned by another user is removed: the player's own program
//    writes every launcher there, so another's can only have been planted.
//  - An ancestor another user can write (not sticky, or owned by neither
//    the player nor root) is reported, as ssh's StrictModes checks.
// Fails (UNSAFE_DIRECTORY) only for a directory owned by another user, or a
// launcher of another user's that cannot be removed. A directory that
// cannot be opened or looked at is left to the steps after, which report
// their own failures, as a directory that cannot be locked is: `unchecked`
// then says why.
[[nodiscard]] Result<InstallDirGuard> guard_install_dir(std::string_view install_dir);

// False when the directory belongs to another user (so nothing of ours,
// not even a log line, goes into it); true otherwise, also when it cannot be
// looked at.
[[nodiscard]] bool may_write_into(std::string_view install_dir);

}  // namespace lv
