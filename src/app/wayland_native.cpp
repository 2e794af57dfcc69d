#include "app/wayland_native.hpp"

#include <poll.h>

#include <string_view>
#include <utility>

#include <GLFW/glfw3.h>
// Only GLFW's declaration: no libwayland header, so no call can link it.
#define GLFW_EXPOSE_NATIVE_WAYLAND
#define GLFW_NATIVE_INCLUDE_NONE
struct wl_display;
#include <GLFW/glfw3native.h>

#include "app/display_loss.hpp"
#include "app/loaded_library.hpp"

namespace lv {
namespace {

using GetErrorFn = int (*)(wl_display*);
using GetFdFn = int (*)(wl_display*);

struct WaylandClient {
  GetErrorFn get_error = nullptr;
  GetFdFn get_fd = nullptr;
};

// The libwayland-client GLFW uses, or null when it has loaded none.
const WaylandClient* wayland_client() {
  static const WaylandClient loaded = [] {
    WaylandClient w;
    void* library = loaded_library("libwayland-client.so.0");
    if (library != nullptr) {
      w.get_error = find_symbol<GetErrorFn>(library, "wl_display_get_error");
      w.get_fd = find_symbol<GetFdFn>(library, "wl_display_get_fd");
    }
    return w;
  }();
  return loaded.get_error != nullptr && loaded.get_fd != nullptr ? &loaded : nullptr;
}

// GLFW's connection to the compositor, or null when GLFW runs on another
// platform (asked first: glfwGetWaylandDisplay there records an error).
wl_display* glfw_wayland_display() {
  if (glfwGetPlatform() != GLFW_PLATFORM_WAYLAND) {
    return nullptr;
  }
  return glfwGetWaylandDisplay();
}

bool connection_broken(const WaylandClient& client, wl_display* display) {
  // What libwayland has recorded: a read that found the socket closed or
  // failed, or a protocol error the compositor sent before it hung up.
  if (client.get_error(display) != 0) {
    return true;
  }
  // A write that failed with EPIPE is not recorded (libwayland keeps the
  // connection open for the reads that may still bring the compositor's
  // error), and GLFW gives up after one; the socket shows the hang-up.
  pollfd socket{client.get_fd(display), POLLIN, 0};
  return poll(&socket, 1, 0) == 1 && (socket.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

void handle_wayland_connection_loss(std::string_view display_name,
                                    std::function<void(std::string_view message)> note) {
  if (glfw_wayland_display() == nullptr || wayland_client() == nullptr) {
    return;
  }
  prepare_display_loss(display_name, std::move(note));
}

void end_if_wayland_connection_lost() {
  wl_display* display = glfw_wayland_display();
  const WaylandClient* client = wayland_client();
  if (display != nullptr && client != nullptr && connection_broken(*client, display)) {
    end_on_display_loss();
  }
}

}  // namespace lv
