#pragma once

namespace lv {

// Readies this process for the window toolkit. Call it first thing in
// main, before any thread exists: it changes the environment and the
// locale, neither of which may change while another thread might read it.
//
// - The window takes no text, only presses of its one button, so the input
//   method's compose table is never used. In a UTF-8 locale libX11 parses
//   half a megabyte of it at every start, one character at a time, under a
//   lock once the worker thread runs; that was longer than the rest of the
//   toolkit's start before the first frame. XCOMPOSEFILE names an empty one
//   instead, for libX11 on X11 and libxkbcommon on Wayland alike.
// - On X11 GLFW sets LC_CTYPE from the environment when it finds the "C"
//   locale, during its start, which runs beside the worker; done here it
//   happens while the process is still single-threaded.
//
// The launcher gets the environment as it was before this (take it with
// current_environment() first), so its own text input is the player's.
void prepare_toolkit_environment();

}  // namespace lv
