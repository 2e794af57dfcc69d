#pragma once

#include <string_view>

#include "core/failure.hpp"

namespace lv {

// The replacement protocol of the launcher, in one place. At every instant
// an installed launcher stays reachable as a complete executable.

// Puts the finished, verified and flushed lv-launcher.tmp in place as
// lv-launcher: whatever is left at lv-launcher.old is cleared, the launcher
// in place is kept reachable there (a hard link, so lv-launcher itself never
// goes missing; renamed aside where the file system has no hard links or it
// is a directory), one rename puts the new file over it, the directory is
// flushed, and the old copy is cleared. A failure to set the old one aside is
// "Failed to move old launcher aside (is it still running?)"; a failed rename
// puts a launcher renamed aside back and is the OS error.
[[nodiscard]] Result<void> swap_in_launcher(std::string_view install_dir);

// Where an update renamed the old launcher aside, a crash before the new one
// was moved in leaves it only as lv-launcher.old. Putting it back before
// anything looks for a launcher means the player still has one, also when
// the server is out of reach. Best effort, one rename and only into an empty
// place.
void restore_set_aside_launcher(std::string_view install_dir);

// A crash after the new launcher was moved in but before the old copy was
// cleared leaves lv-launcher.old beside it, a whole launcher's worth of disk
// that only the next replacement would clear. Called before a download
// starts, so the download never sits beside two launchers. Only while
// lv-launcher is a regular file: otherwise lv-launcher.old may be the one
// launcher the player has. Best effort: what cannot be removed now is
// cleared by the replacement.
void clear_leftover_old_launcher(std::string_view install_dir);

}  // namespace lv
