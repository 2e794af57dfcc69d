#pragma once

#include <functional>

#include "app/window_shell.hpp"
#include "app_logic/keyboard_retry.hpp"
#include "app_logic/layout.hpp"
#include "app_logic/status_picture.hpp"
#include "app_logic/text_wrap.hpp"
#include "status/update_status.hpp"

namespace lv {

// Draws one frame of the status window from `picture` (status_picture of the
// snapshot taken for this frame, so what is drawn is exactly what decides
// whether a frame is worth drawing): the full-window panel, the heading, the
// status area for the view and the footer. Only drawing: in the frame in which "Retry" is
// pressed (clicked, or by the keys `keyboard` follows from frame to frame)
// it calls `on_retry` right after laying out the button, and the caller
// decides what that means. Asks the shell for animation frames while
// the spinner shows. A failure message is cut to a readable length and
// wrapped in `message_cache`, once per message rather than in every frame,
// so a frame costs the same however long the message.
void draw_status_window(FrameContext& frame, const StatusPicture& picture, WrapCache& message_cache,
                        KeyboardRetry& keyboard, const std::function<void()>& on_retry);

}  // namespace lv
