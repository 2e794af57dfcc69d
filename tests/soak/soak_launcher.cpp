// The soak's stand-in launcher. Every release the soak publishes is this
// program with padding of its own appended (an ELF file ignores what follows
// its sections), so each release has its own bytes and its own size. Started,
// it hashes the very file it runs from (/proc/self/exe names the executed
// inode, even once another release has been renamed over lv-launcher) and
// appends "SHA256 PID" to the journal named by LV_SOAK_JOURNAL, which lives
// outside the install directory: the soak then checks that every launcher
// ever started was a published release.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/fd_io.hpp"
#include "core/unique_fd.hpp"
#include "formats/file_digest.hpp"

int main() {
  const char* journal = std::getenv("LV_SOAK_JOURNAL");
  if (journal == nullptr || *journal == '\0') {
    std::fprintf(stderr, "soak_launcher: LV_SOAK_JOURNAL is not set\n");
    return 2;
  }
  // Opened, not resolved as a path: the link's target may be another file
  // by now.
  const lv::UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  lv::Result<std::string> digest =
      self ? lv::fd_sha256_hex(self.get()) : std::unexpected(lv::last_os_error());
  const std::string line =
      (digest ? *digest : "unreadable:" + digest.error().message) + " " + std::to_string(::getpid()) + "\n";
  // One write of a short line with O_APPEND: two launchers started at once
  // never interleave their lines.
  const lv::UniqueFd out(::open(journal, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!out || !lv::write_all(out.get(), line)) {
    std::fprintf(stderr, "soak_launcher: cannot append to %s\n", journal);
    return 1;
  }
  return digest ? 0 : 1;
}
