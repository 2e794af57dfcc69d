#pragma once

struct GLFWwindow;

namespace lv {

// Gives the window Lumenvale's icon (the PNG sizes linked into the binary) on
// X11, where a window manager without the desktop entry (or one that reads
// the window rather than the entry) shows it in the title bar and task
// switcher. On Wayland a window has no icon of its own: the compositor finds
// the entry's icon by the window's app_id, so nothing is done there. Never
// fails the program: without an icon the window still works.
void set_window_icon(GLFWwindow* window);

}  // namespace lv
