#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "app/layout.hpp"
#include "app/text_wrap.hpp"
#include "app/window_shell.hpp"
#include "status/update_status.hpp"

namespace lv {

// Draws one frame of the status window from `status`, a snapshot taken for
// this frame: the full-window panel, the heading, the status area for the
// variant and the footer. Only drawing: in the frame in which "Retry" is
// pressed it calls `on_retry` right after laying out the button, and the
// caller decides what that means. Asks the shell for animation frames while
// the spinner shows. A failure message is cut to a readable length and
// wrapped in `message_cache`, once per message rather than in every frame,
// so a frame costs the same however long the message.
void draw_status_window(FrameContext& frame, const UpdateStatus& status, WrapCache& message_cache,
                        const std::function<void()>& on_retry);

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

// Everything about the status window's look that `status` and the clock
// decide, reduced to what can differ between two frames: two equal pictures
// draw the same pixels (input aside, which the shell handles itself).
struct StatusPicture {
  // UpdateStatus::index(): which alternative shows. Only ever compared for
  // equality, so the order of the variant's alternatives does not matter.
  std::size_t alternative = 0;
  int fill_pixels = 0;         // Downloading: the bar's fill in whole pixels
  std::string byte_line;       // Downloading: "{downloaded} / {total}"
  long long spinner_step = 0;  // Checking, Launching: steps since the clock's start
  std::string message;         // Failed: the message as received
  bool operator==(const StatusPicture&) const = default;
};

// The picture a frame at `time` (seconds on the shell's clock) would show for
// `status` at `scale` (toolkit units per point).
[[nodiscard]] StatusPicture status_picture(const UpdateStatus& status, float scale, double time);

// The byte-count line under the bar: "{downloaded} / {total}".
[[nodiscard]] std::string byte_line_text(const Downloading& d);

}  // namespace lv
