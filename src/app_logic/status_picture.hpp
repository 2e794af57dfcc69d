#pragma once

#include <cstddef>
#include <string>

#include "app_logic/status_kind.hpp"
#include "status/update_status.hpp"

namespace lv {

// Frames a second while a download runs. A progress bar reads as smooth
// motion well below the display's 60: at 30 its fill moves at most a few
// pixels between frames, and the byte count's text changes faster than
// anyone can read it. Under software rendering each frame costs the
// renderer's threads CPU time the download could use, so half the frames is
// half that cost for a picture nobody tells apart.
inline constexpr double DOWNLOAD_FRAMES_PER_SECOND = 30.0;

// The spinner turns once a second in this many steps, each drawn once: as
// smooth to the eye as a frame per display refresh, at half the frames.
inline constexpr int SPINNER_STEPS_PER_TURN = 30;

// Everything about the status window's look that the status and the clock
// decide, and all the window draws from them: two equal pictures draw the
// same pixels (input aside, which the shell handles itself), so what is drawn
// and whether a frame is worth drawing are decided by the same values.
struct StatusPicture {
  StatusKind kind = StatusKind::CHECKING;
  int fill_pixels = 0;         // Downloading: the bar's fill in whole pixels
  std::string byte_line;       // Downloading: "{downloaded} / {total}"
  long long spinner_step = 0;  // Checking, Launching: steps since the clock's start
  std::string message;         // Failed: the message as received
  bool operator==(const StatusPicture&) const = default;
};

// The picture a frame at `time` (seconds on the shell's clock) shows for
// `status` at `scale` (toolkit units per point).
[[nodiscard]] StatusPicture status_picture(const UpdateStatus& status, float scale, double time);

}  // namespace lv
