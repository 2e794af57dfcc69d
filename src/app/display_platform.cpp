/*
 * Reads the display variables from the environment to pick GLFW's platform hint and to report
 * which display, if any, is named.
 */
#include "app/display_platform.hpp"

#include <GLFW/glfw3.h>

#include <cstdlib>

namespace lv {

namespace {

// A variable that is set but empty counts as not naming a display.
bool named(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

}  // namespace

void choose_display_platform() {
  if (!named("WAYLAND_DISPLAY") && !named("WAYLAND_SOCKET")) {
    glfwInitHint(GLFW_PLATFORM, GLFW_PLATFORM_X11);
  }
}

bool display_named() {
  return named("DISPLAY") || named("WAYLAND_DISPLAY") || named("WAYLAND_SOCKET");
}

std::string wayland_display_name() {
  // Checked for presence alone, even if empty, so a handed-over socket gives an empty name even
  // when WAYLAND_DISPLAY is also set.
  if (std::getenv("WAYLAND_SOCKET") != nullptr) {
    return {};
  }
  const char* name = std::getenv("WAYLAND_DISPLAY");
  return name != nullptr ? name : "";
}

}  // namespace lv
