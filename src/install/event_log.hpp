#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lv {

// The log support reads when a player writes in: one line per event, each
// with its UTC time, in the install directory. It is bounded: past
// EVENT_LOG_LIMIT bytes the log becomes the older file (replacing the one
// before) and a new log begins, so the two together never hold much more
// than twice the limit.
inline constexpr std::uint64_t EVENT_LOG_LIMIT = std::uint64_t{256} << 10;

// Appends "YYYY-MM-DDTHH:MM:SSZ {text}\n" to the log of `install_dir`. Best
// effort: a log that cannot be written is left alone, and nothing the
// program does depends on it. Control characters in `text` (a line feed in
// a server's answer) become spaces, so one event stays one line. Whatever is
// at the log's names and is not a regular file is cleared first; the log is
// never opened through a link. Safe to call from several processes at once:
// each line goes out in one append.
void log_event(std::string_view install_dir, std::string_view text);

// The same line as log_event writes it, at `unix_seconds`.
[[nodiscard]] std::string format_log_line(std::int64_t unix_seconds, std::string_view text);

}  // namespace lv
