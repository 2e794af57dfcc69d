#include "app/window_shell.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <dlfcn.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "app/display_platform.hpp"
#include "app/font_builder.hpp"
#include "app/wayland_native.hpp"
#include "app/window_icon.hpp"
#include "app/window_scale.hpp"
#include "app/x11_native.hpp"
#include "app_logic/frame_pacer.hpp"
#include "app_logic/input_tracker.hpp"
#include "app_logic/repaint_waker.hpp"

namespace lv {
namespace {

constexpr const char* GLSL_VERSION = "#version 130";

std::string glfw_error_description() {
  const char* description = nullptr;
  glfwGetError(&description);
  return description != nullptr ? std::string(description) : std::string("unknown GLFW error");
}

InputTracker& tracker_of(GLFWwindow* window) {
  return *static_cast<InputTracker*>(glfwGetWindowUserPointer(window));
}

void mark_input(GLFWwindow* window) {
  tracker_of(window).input();
}

void mark_redraw(GLFWwindow* window) {
  tracker_of(window).contents_lost();
}

// The keys the window reacts to, from GLFW's.
std::optional<Key> key_of(int glfw_key) {
  switch (glfw_key) {
    case GLFW_KEY_TAB:
      return Key::TAB;
    case GLFW_KEY_ENTER:
      return Key::ENTER;
    case GLFW_KEY_KP_ENTER:
      return Key::KEYPAD_ENTER;
    case GLFW_KEY_SPACE:
      return Key::SPACE;
    case GLFW_KEY_UP:
      return Key::UP;
    case GLFW_KEY_DOWN:
      return Key::DOWN;
    case GLFW_KEY_LEFT:
      return Key::LEFT;
    case GLFW_KEY_RIGHT:
      return Key::RIGHT;
    default:
      return std::nullopt;
  }
}

void track_key(GLFWwindow* window, int key, int, int action, int) {
  InputTracker& tracker = tracker_of(window);
  tracker.input();
  if (const std::optional<Key> k = key_of(key); k && action == GLFW_PRESS) {
    tracker.key_pressed(*k);
  }
}

// Installed before the toolkit's back end, which calls them after its own.
void install_input_tracking(GLFWwindow* window, InputTracker* tracker) {
  glfwSetWindowUserPointer(window, tracker);
  glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) {
    mark_input(w);
    tracker_of(w).pointer_moved();
  });
  glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { mark_input(w); });
  glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { mark_input(w); });
  glfwSetKeyCallback(window, track_key);
  glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int) { mark_input(w); });
  glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { mark_input(w); });
  glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { mark_input(w); });
  // The toolkit's back end installs neither of these.
  glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { mark_redraw(w); });
  glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { mark_redraw(w); });
  glfwSetWindowContentScaleCallback(window, [](GLFWwindow* w, float, float) { mark_redraw(w); });
}

// Everything that must be undone, undone in the reverse order of set-up.
struct ShellResources {
  // The context's font atlas: outlives the context and the renderer, which
  // both refer to it until they are shut down (members go after the body).
  std::optional<Fonts> fonts;
  bool glfw = false;
  GLFWwindow* window = nullptr;
  bool imgui_context = false;
  bool imgui_glfw = false;
  bool imgui_opengl = false;
  // Wakes the loop while it runs; closed before GLFW goes, so no worker's
  // request reaches a terminated GLFW.
  RepaintWaker* waker = nullptr;

  ShellResources() = default;
  ShellResources(const ShellResources&) = delete;
  ShellResources& operator=(const ShellResources&) = delete;
  ~ShellResources() {
    if (imgui_opengl) {
      ImGui_ImplOpenGL3_Shutdown();
    }
    if (imgui_glfw) {
      ImGui_ImplGlfw_Shutdown();
    }
    if (imgui_context) {
      ImGui::DestroyContext();
    }
    if (window != nullptr) {
      glfwDestroyWindow(window);
    }
    if (waker != nullptr) {
      waker->close();
    }
    if (glfw) {
      glfwTerminate();
    }
  }
};

// Draws the frame the toolkit has rendered and shows it.
void present_frame(GLFWwindow* window) {
  int fb_width = 0;
  int fb_height = 0;
  glfwGetFramebufferSize(window, &fb_width, &fb_height);
  glViewport(0, 0, fb_width, fb_height);
  // The application paints the whole window; this only shows before that.
  glClearColor(0.0F, 0.0F, 0.0F, 1.0F);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

// Puts the window on screen without waiting for it to get there. GLFW's own
// show waits for the window manager to map the window; on X11 that wait
// never ends while events of other kinds keep arriving or while no window
// manager answers (one still starting, hung or restarting), and until it
// ended there would be no first frame. On X11 the map is
// only requested; elsewhere GLFW's show has no such wait. On Wayland GLFW's
// start, show and decorations plugin wait only for replies to round trips,
// which a running compositor gives at once whether or not it shows the
// window; only a compositor that has itself stopped leaves them waiting, as
// a stopped X server does any X client. (The one wait that depends on the
// window being shown, a swap's frame callback, is not asked for: see below.)
// Returns whether the request may need repeating (X11).
bool request_show(GLFWwindow* window) {
  if (request_x11_map(window)) {
    return true;
  }
  glfwShowWindow(window);
  return false;
}

// The window with the hints set so far. On X11 its context comes from GLX;
// where GLX cannot make one (an X server without the GLX extension, a GL
// library without GLX) EGL often still can, on the same window.
GLFWwindow* create_window(const WindowOptions& options, std::string& failure) {
  const auto create = [&] {
    return glfwCreateWindow(static_cast<int>(options.width_points), static_cast<int>(options.height_points),
                            options.title.c_str(), nullptr, nullptr);
  };
  if (GLFWwindow* window = create(); window != nullptr) {
    return window;
  }
  failure = glfw_error_description();
  if (glfwGetPlatform() != GLFW_PLATFORM_X11) {
    return nullptr;
  }
  glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
  if (GLFWwindow* window = create(); window != nullptr) {
    return window;
  }
  failure += "; through EGL: " + glfw_error_description();
  return nullptr;
}

// ImGui's OpenGL back end finds every GL function it calls through
// glXGetProcAddressARB of libGL.so.1, whatever made the context, and calls
// it without a check: a GL library without it (an empty stub, a broken
// install) would end the process there. Asked first, so that is a failure
// like any other.
Result<void> check_renderer_gl_library() {
  void* gl = ::dlopen("libGL.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (gl == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(fail(std::string("Cannot start the OpenGL renderer: ") +
                                (why != nullptr ? why : "libGL.so.1 cannot be loaded")));
  }
  const bool has_lookup = ::dlsym(gl, "glXGetProcAddressARB") != nullptr;
  // The back end opens it again itself; this reference only asked.
  ::dlclose(gl);
  if (!has_lookup) {
    return std::unexpected(fail("Cannot start the OpenGL renderer: libGL.so.1 has no glXGetProcAddressARB"));
  }
  return {};
}

// Whether the application wants the window on screen now.
bool due_on_screen(ShellApp& app) {
  const std::optional<double> until = app.seconds_until_shown();
  return until && *until <= 0.0;
}

// The hints of the one window: GL 3.0, hidden until asked onto the screen,
// sized in points, fixed or not, and named for the desktop.
void set_window_hints(const WindowOptions& options) {
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
  // Sizes are points: GLFW multiplies them by the monitor's content scale.
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  // Shown by request_show instead, which waits for nothing.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  if (!options.app_id.empty()) {
    // How a desktop matches the window to its desktop entry (and so finds
    // its name and icon): the app_id on Wayland, WM_CLASS on X11.
    glfwWindowHintString(GLFW_WAYLAND_APP_ID, options.app_id.c_str());
    glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_id.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_id.c_str());
  }
}

// The window, off screen, with its icon and fixed size.
Result<void> open_window(ShellResources& res, const WindowOptions& options) {
  // Before any window: a window that could never be drawn must not go on
  // screen, even for a moment.
  if (Result<void> gl = check_renderer_gl_library(); !gl) {
    return gl;
  }
  std::string window_failure;
  res.window = create_window(options, window_failure);
  if (res.window == nullptr) {
    return std::unexpected(fail("Cannot create the window: " + window_failure));
  }
  if (options.icon) {
    set_window_icon(res.window);
  }
  if (!options.resizable) {
    // Minimum = maximum, in the window's own units: a tiling compositor then
    // floats the window instead of stretching it. (GLFW's own hints for a
    // fixed window say the same on X11, not through a decorations plugin.)
    int width = 0;
    int height = 0;
    glfwGetWindowSize(res.window, &width, &height);
    glfwSetWindowSizeLimits(res.window, width, height, width, height);
  }
  return {};
}

// The GL context, the fonts, the toolkit and its GLFW and OpenGL 3 back
// ends, in the order of Dear ImGui's own example; `input` is fed from here on.
Result<void> start_renderer(ShellResources& res, FontBuilder& font_builder, Scales& scales,
                            InputTracker& input) {
  glfwMakeContextCurrent(res.window);
  // Swaps wait for the display's refresh where there is one; only a window
  // on screen is ever swapped (see run_frames), so no swap waits on a window
  // that the server throttles for being unmapped. Not on Wayland: there a
  // swap waits for the compositor's go-ahead for the last frame, which it
  // gives only while it shows the window, so a window on a hidden workspace
  // or minimised would stop the loop (no closing, no Retry) until shown
  // again. The loop's own limits pace the frames there.
  glfwSwapInterval(glfwGetPlatform() == GLFW_PLATFORM_WAYLAND ? 0 : 1);

  scales = window_scales(res.window);
  Result<Fonts> fonts = font_builder.take(scales.pixels_per_point);
  if (!fonts) {
    return std::unexpected(fonts.error());
  }
  res.fonts = std::move(*fonts);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext(res.fonts->atlas());
  res.imgui_context = true;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing about the window or the GUI persists between runs
  io.LogFilename = nullptr;

  // The toolkit's default style is in pixels; at a content scale of 2 every
  // default size (spacing, padding, rounding) doubles with the text.
  apply_scales(scales);

  install_input_tracking(res.window, &input);

  if (!ImGui_ImplGlfw_InitForOpenGL(res.window, true)) {
    return std::unexpected(fail("Cannot connect the window to the user interface toolkit"));
  }
  res.imgui_glfw = true;
  if (!ImGui_ImplOpenGL3_Init(GLSL_VERSION)) {
    return std::unexpected(fail("Cannot start the OpenGL renderer"));
  }
  res.imgui_opengl = true;

  // The back end would make its shaders and the font texture in the first
  // frame anyway; made now, the atlas's CPU copies can go before that frame
  // (the texture holds the glyphs from here on).
  if (!ImGui_ImplOpenGL3_CreateDeviceObjects()) {
    return std::unexpected(fail("Cannot start the OpenGL renderer"));
  }
  io.Fonts->ClearTexData();
  return {};
}

// Off screen until the application has something to show: a start that
// hands over to the launcher at once never puts a window up to take down.
// Each status change wakes the loop to ask again. A window off screen cannot
// be closed by the player, but GLFW asks it to close when the connection to
// the Wayland compositor breaks, and every wait then returns at once.
void stay_off_screen_until_due(GLFWwindow* window, ShellApp& app, RepaintWaker& waker, FramePacer& pacer) {
  while (glfwWindowShouldClose(window) == GLFW_FALSE) {
    waker.frame_started();
    const std::optional<double> until = app.seconds_until_shown();
    if (until && *until <= 0.0) {
      pacer.map_requested(glfwGetTime(), request_show(window));
      return;
    }
    if (until) {
      glfwWaitEventsTimeout(*until);
    } else {
      glfwWaitEvents();
    }
  }
}

// Frames until the window is closed, as the pacer says: only a window on
// screen is drawn and animated, and one that shows nothing new costs nothing.
void run_frames(ShellResources& res, ShellApp& app, const std::shared_ptr<RepaintWaker>& waker,
                Scales& scales, InputTracker& input, FramePacer& pacer) {
  const RepaintHandle repaint = make_repaint_handle(waker);
  while (glfwWindowShouldClose(res.window) == GLFW_FALSE) {
    if (const std::optional<double> wait = pacer.wait_timeout(glfwGetTime()); !wait) {
      glfwWaitEvents();  // no CPU at all until input, a repaint request or a map
    } else if (*wait > 0.0) {
      glfwWaitEventsTimeout(*wait);
    }
    if (const double delay = pacer.coalesce_delay(glfwGetTime()); delay > 0.0) {
      // Requests arriving meanwhile are coalesced into this frame.
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      glfwPollEvents();
    }
    if (glfwWindowShouldClose(res.window) == GLFW_TRUE) {
      break;
    }
    const double now = glfwGetTime();
    // Mapping and unmapping wake the loop (GLFW selects their events).
    const FramePacer::Look look = pacer.look(now, glfwGetWindowAttrib(res.window, GLFW_VISIBLE) == GLFW_TRUE);
    if (look.first_shown) {
      // What GLFW does right after showing a window it created visible.
      glfwFocusWindow(res.window);
    } else if (look.map_again) {
      request_x11_map(res.window);
    }
    const bool rescaled = follow_scale_change(res.window, scales, res.fonts);
    waker->frame_started();
    const bool input_now = input.take_input();
    const bool redraw = input.take_redraw() || rescaled;
    if (!pacer.should_draw(input_now, redraw, [&] { return app.needs_frame(now); })) {
      continue;  // the same picture again
    }

    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    FrameContext frame(scales.units_per_point, *res.fonts, repaint, now, input.take_keys());
    app.update(frame);
    pacer.frame_drawn(frame.animation_requested(), frame.max_frame_rate());
    ImGui::Render();
    if (pacer.visible()) {
      present_frame(res.window);
    }
  }
}

}  // namespace

Result<void> check_toolkit_starts() {
  if (glfwInit() == GLFW_FALSE) {
    return std::unexpected(fail("Cannot start GLFW: " + glfw_error_description()));
  }
  glfwTerminate();
  return {};
}

// Start, then tear down in reverse (ShellResources), in the order of Dear
// ImGui's GLFW + OpenGL 3 example. Errors are read with glfwGetError instead
// of printed from a callback: the only diagnostic the program writes is the
// one "Error: " line.
Result<void> run_window_shell(const WindowOptions& options, ShellApp& app,
                              const std::shared_ptr<RepaintWaker>& waker) {
  // Before GLFW starts: libwayland may take the display from the environment.
  const std::string wayland_display = wayland_display_name();
  ShellResources res;
  if (glfwInit() == GLFW_FALSE) {
    return std::unexpected(fail("Cannot start GLFW: " + glfw_error_description()));
  }
  res.glfw = true;
  handle_x11_connection_loss(options.on_display_lost);
  handle_wayland_connection_loss(wayland_display, options.on_display_lost);
  // From here on the worker's status changes wake this loop.
  waker->attach([] { glfwPostEmptyEvent(); });
  res.waker = waker.get();

  FontBuilder font_builder(expected_pixels_per_point());
  set_window_hints(options);
  if (Result<void> opened = open_window(res, options); !opened) {
    return opened;
  }
  // When there is something to show already, the map is asked for at once,
  // so the window manager maps the window while the renderer and the
  // toolkit start. Otherwise the window stays off screen until there is.
  FramePacer pacer;
  const bool due_now = due_on_screen(app);
  if (due_now) {
    pacer.map_requested(glfwGetTime(), request_show(res.window));
  }
  Scales scales;
  InputTracker input;
  if (Result<void> started = start_renderer(res, font_builder, scales, input); !started) {
    return started;
  }
  if (!due_now) {
    stay_off_screen_until_due(res.window, app, *waker, pacer);
  }
  run_frames(res, app, waker, scales, input, pacer);
  // Asked to close: by the player, or (Wayland) by GLFW for a broken
  // connection, which ends the process here as a lost X server does.
  end_if_wayland_connection_lost();
  // A worker may still hold a repaint handle; once the resources are gone it
  // wakes nothing.
  return {};
}

}  // namespace lv
