/*
 * Reads, makes and keeps the install's random id. load_or_make_player_id first tries the stored
 * record through load_small_record and decode_player_id. Only when that yields nothing does it
 * draw fresh bytes from getrandom and write them atomically as lower-case hex and a line feed,
 * with the directory flushed.
 */
#include "install/player_id.hpp"

#include <sys/random.h>

#include <cerrno>
#include <optional>

#include "core/hex.hpp"
#include "install/atomic_file.hpp"
#include "install/install_paths.hpp"
#include "install/small_record.hpp"

namespace lv {

std::string encode_player_id(const PlayerId& id) {
  return lower_hex(id.bytes) + "\n";
}

Result<PlayerId> decode_player_id(std::string_view bytes) {
  // Only one trailing line feed is dropped; whatever remains is left to parse_lower_hex to accept
  // or refuse.
  if (bytes.ends_with('\n')) {
    bytes.remove_suffix(1);
  }
  PlayerId id;
  if (!parse_lower_hex(bytes, id.bytes)) {
    return std::unexpected(fail(FailureKind::DECODE, "not a player id record"));
  }
  return id;
}

Result<PlayerId> make_player_id() {
  PlayerId id;
  std::size_t have = 0;
  // getrandom may fill fewer bytes than asked, so each pass continues at `have`; an interrupted
  // call (EINTR) is simply retried.
  while (have < id.bytes.size()) {
    // Blocks only until the kernel's pool is first seeded, early in boot.
    const ssize_t got = ::getrandom(id.bytes.data() + have, id.bytes.size() - have, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_os_error());
    }
    have += static_cast<std::size_t>(got);
  }
  return id;
}

Result<PlayerId> load_or_make_player_id(std::string_view install_dir) {
  if (std::optional<PlayerId> kept = load_small_record(player_id_path(install_dir), decode_player_id)) {
    return *kept;
  }
  Result<PlayerId> made = make_player_id();
  if (!made) {
    return made;
  }
  // A fresh id that cannot be written is not returned, so the caller never uses an id that the
  // next start would not find again.
  if (Result<void> saved = write_file_atomically(
          player_id_path(install_dir), encode_player_id(*made),
          AtomicWrite{.mode = 0600, .sync_directory = true, .tmp_path = player_id_tmp_path(install_dir)});
      !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return made;
}

}  // namespace lv
