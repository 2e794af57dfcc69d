#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace lv {

// The random id of one install, which places the player in a staged
// rollout's share. It is kept beside the other records (PLAYER_ID_FILE_NAME)
// and never leaves the machine: not sent, not logged.
inline constexpr std::size_t PLAYER_ID_BYTES = 16;

struct PlayerId {
  std::array<std::uint8_t, PLAYER_ID_BYTES> bytes{};
  bool operator==(const PlayerId&) const = default;
};

// The file's bytes: 32 lower-case hex digits and a line feed.
[[nodiscard]] std::string encode_player_id(const PlayerId& id);

// 32 lower-case hex digits, optionally one line feed; anything else fails.
[[nodiscard]] Result<PlayerId> decode_player_id(std::string_view bytes);

// 128 bits from the system's random source (getrandom); the OS error when
// it has none.
[[nodiscard]] Result<PlayerId> make_player_id();

// The install's id. A missing or garbled record, or anything at its name but
// a regular file of ours, is replaced by a new id, written atomically (0600,
// the rename flushed: a rollout's share must not change under the player
// after a power loss). Fails with the OS error when no id could be made or
// kept; the caller then treats the player as outside every staged share.
[[nodiscard]] Result<PlayerId> load_or_make_player_id(std::string_view install_dir);

}  // namespace lv
