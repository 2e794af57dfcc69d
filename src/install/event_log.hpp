#pragma once

#include <cstddef>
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

// Bytes of one event's text a line keeps; the rest is cut, with a note of
// how much. A server's 900 KB version string must not fill the log, and no
// one line may take a log file past EVENT_LOG_LIMIT.
inline constexpr std::size_t EVENT_TEXT_LIMIT = 4096;

// Appends "YYYY-MM-DDTHH:MM:SSZ [PID] {text}\n" to the log of `install_dir`:
// the process id tells apart the lines of two pre-launchers at once. Best
// effort: a log that cannot be written is left alone, and nothing the
// program does depends on it. A log file owned by another user is never
// written. Whatever is at the log's names and is not a
// regular file is cleared first; the log is never opened through a link.
// Safe to call from several processes at once: each line goes out in one
// append.
void log_event(std::string_view install_dir, std::string_view text);

// The same line as log_event writes it, at `unix_seconds` for process `pid`.
// The text is made safe to show in a terminal or an editor: every C0 and C1
// control (a line feed or a CSI from a server's answer) and every
// bidirectional override or isolate (U+202E would show the rest of the line
// backwards) becomes a space, a byte that is not UTF-8 becomes '?', so one
// event stays one line and reads as written; it is cut at EVENT_TEXT_LIMIT.
[[nodiscard]] std::string format_log_line(std::int64_t unix_seconds, long pid, std::string_view text);

}  // namespace lv
