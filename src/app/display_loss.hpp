#pragma once

#include <functional>
#include <string_view>

namespace lv {

// How the process ends when its connection to the display (the X server or
// the Wayland compositor) is lost: the one line "Error: lost the connection
// to the display NAME" on standard error and exit status 1 at once, with no
// tear-down on a connection that is gone. The platform's own file finds the
// loss (x11_native, wayland_native); this says it and ends.

// Makes the line for the display named `name` (empty: none known; a name too
// long for the line is left out) and keeps `note`, which
// end_on_display_loss calls first with the line's text after "Error: " (for
// the log). Main thread, once the toolkit has connected.
void prepare_display_loss(std::string_view name, std::function<void(std::string_view message)> note);

// Notes the loss and writes the line, once, then ends the process with status
// 1; a second thread to get here waits for that end. From any thread, but
// not from a signal handler: the note may do ordinary work.
[[noreturn]] void end_on_display_loss();

}  // namespace lv
