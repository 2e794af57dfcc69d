#include "support/wayland_session.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace lv::test {
namespace {

using namespace std::chrono_literals;

constexpr auto START_TIMEOUT = 30s;
// The unprivileged user sway runs as ("nobody" on Debian).
constexpr uid_t COMPOSITOR_UID = 65534;
constexpr gid_t COMPOSITOR_GID = 65534;

// wlr-virtual-pointer-unstable-v1, the two requests this session makes: a
// virtual pointer gives the headless seat the pointer capability that
// swaymsg's "seat - cursor" commands then move and click. (Its other
// requests come after "create"/"motion" in the protocol's order and are
// never sent, so they need no description here.)
const wl_interface* NO_TYPES[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
const wl_message VIRTUAL_POINTER_REQUESTS[] = {{"motion", "uff", NO_TYPES}};
const wl_interface VIRTUAL_POINTER_INTERFACE = {"zwlr_virtual_pointer_v1", 1, 1,
                                                VIRTUAL_POINTER_REQUESTS,  0, nullptr};
const wl_interface* CREATE_TYPES[] = {&wl_seat_interface, &VIRTUAL_POINTER_INTERFACE};
const wl_message MANAGER_REQUESTS[] = {{"create_virtual_pointer", "?on", CREATE_TYPES}};
const wl_interface MANAGER_INTERFACE = {
    "zwlr_virtual_pointer_manager_v1", 1, 1, MANAGER_REQUESTS, 0, nullptr};

// Starts one of the session's programs with exactly `env`; output to `log`
// (appended). An empty process when it cannot start.
ChildProcess start_tool(std::vector<std::string> argv, EnvChanges env, const std::string& log) {
  SpawnOptions options = command(std::move(argv), std::move(env));
  options.inherit_env = false;
  options.stdout_file = log;
  options.stderr_file = log;
  return ChildProcess::spawn(options).value_or(ChildProcess());
}

// Runs one to its end: whether it ended with status 0 within the start
// timeout (it is killed when it has not).
bool run_tool(std::vector<std::string> argv, EnvChanges env, const std::string& log) {
  ChildProcess tool = start_tool(std::move(argv), std::move(env), log);
  const std::optional<ExitInfo> end = tool.wait_for(START_TIMEOUT);
  return end && end->exited(0);
}

bool on_path(const std::string& tool) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    if (access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

std::optional<WaylandWindow> find_in_tree(const nlohmann::json& node,
                                          const std::function<bool(const WaylandWindow&)>& match) {
  if (node.contains("pid") && node.contains("window_rect")) {
    WaylandWindow w;
    w.id = node.value("id", 0L);
    w.title = node.value("name", std::string());
    if (node.contains("app_id") && node["app_id"].is_string()) {
      w.app_id = node["app_id"].get<std::string>();
    }
    const auto& rect = node["rect"];
    const auto& inner = node["window_rect"];
    // The client's own surface: sway centres one smaller than the space it
    // gives the window (a size the client did not take).
    const auto& surface = node.contains("geometry") ? node["geometry"] : inner;
    w.width = surface.value("width", 0);
    w.height = surface.value("height", 0);
    w.x = rect.value("x", 0) + inner.value("x", 0) + std::max(0, (inner.value("width", 0) - w.width) / 2);
    w.y = rect.value("y", 0) + inner.value("y", 0) + std::max(0, (inner.value("height", 0) - w.height) / 2);
    w.visible = node.value("visible", false);
    w.floating = node.value("type", std::string()) == "floating_con";
    if (match(w)) {
      return w;
    }
  }
  for (const char* children : {"nodes", "floating_nodes"}) {
    if (node.contains(children)) {
      for (const auto& child : node[children]) {
        if (auto found = find_in_tree(child, match)) {
          return found;
        }
      }
    }
  }
  return std::nullopt;
}

bool same_place(const WaylandWindow& a, const WaylandWindow& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.floating == b.floating;
}

}  // namespace

struct WaylandSession::Processes {
  TempDir runtime_dir{"lv-wayland"};
  std::string dir = runtime_dir.path();  // the compositor's runtime directory, with its config and logs
  ChildProcess sway;
  ChildProcess window_events;  // swaymsg subscribed to window events, once watched
  std::string socket;          // the Wayland display's name in `dir`
  std::string ipc_socket;      // sway's IPC socket
  wl_display* pointer_connection = nullptr;
  // Every proxy made on that connection, destroyed before it is closed (the
  // library does not free them on disconnect).
  std::vector<wl_proxy*> pointer_proxies;

  [[nodiscard]] std::string file(const std::string& name) const { return dir + "/" + name; }
  [[nodiscard]] EnvChanges tool_env() const {
    return {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"XDG_RUNTIME_DIR", dir},
            {"WAYLAND_DISPLAY", socket},
            {"SWAYSOCK", ipc_socket},
            {"HOME", dir}};
  }
};

WaylandSession::WaylandSession() : p_(std::make_unique<Processes>()) {}

std::optional<std::string> WaylandSession::unavailable() {
  if (geteuid() != 0) {
    return "sway runs as another uid, which takes root";
  }
  for (const char* tool : {"sway", "swaymsg", "grim", "setpriv"}) {
    if (!on_path(tool)) {
      return std::string(tool) + " is not installed";
    }
  }
  return std::nullopt;
}

std::unique_ptr<WaylandSession> WaylandSession::start(int scale, std::string* log) {
  std::unique_ptr<WaylandSession> s(new WaylandSession());
  Processes& p = *s->p_;
  // An output large enough for the window at any scale the tests use.
  const Result<void> configured =
      write_file(p.file("config"), "output HEADLESS-1 resolution 1920x1200 scale " + std::to_string(scale) +
                                       "\nxwayland disable\n");
  if (!configured) {
    if (log != nullptr) {
      *log = describe_chain(configured.error());
    }
    return nullptr;
  }
  if (chown(p.dir.c_str(), COMPOSITOR_UID, COMPOSITOR_GID) != 0 || chmod(p.dir.c_str(), 0700) != 0 ||
      chown(p.file("config").c_str(), COMPOSITOR_UID, COMPOSITOR_GID) != 0) {
    return nullptr;
  }
  const EnvChanges env{{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                       {"HOME", p.dir},
                       {"XDG_RUNTIME_DIR", p.dir},
                       {"WLR_BACKENDS", "headless"},
                       {"WLR_RENDERER", "pixman"},
                       {"WLR_LIBINPUT_NO_DEVICES", "1"}};
  p.sway = start_tool(
      {"setpriv", "--reuid=" + std::to_string(COMPOSITOR_UID), "--regid=" + std::to_string(COMPOSITOR_GID),
       "--clear-groups", "sway", "-c", p.file("config")},
      env, p.file("sway.log"));
  if (!p.sway.running()) {
    return nullptr;
  }
  // Ready once both sockets exist and the output answers over IPC.
  const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    if (!p.sway.running()) {
      break;
    }
    for (const auto& entry : std::filesystem::directory_iterator(p.dir)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("wayland-", 0) == 0 && entry.is_socket()) {
        p.socket = name;
      } else if (name.rfind("sway-ipc.", 0) == 0 && entry.is_socket()) {
        p.ipc_socket = entry.path().string();
      }
    }
    std::string outputs;
    ready = !p.socket.empty() && !p.ipc_socket.empty() && s->swaymsg({"-t", "get_outputs"}, &outputs) &&
            outputs.find("HEADLESS-1") != std::string::npos;
  }
  if (!ready || !s->create_virtual_pointer()) {
    if (log != nullptr) {
      *log = read_file(p.file("sway.log")).value_or("");
    }
    return nullptr;
  }
  return s;
}

bool WaylandSession::create_virtual_pointer() {
  Processes& p = *p_;
  p.pointer_connection = wl_display_connect(p.file(p.socket).c_str());
  if (p.pointer_connection == nullptr) {
    return false;
  }
  struct Globals {
    wl_seat* seat = nullptr;
    wl_proxy* manager = nullptr;
  } globals;
  wl_registry* registry = wl_display_get_registry(p.pointer_connection);
  p.pointer_proxies.push_back(reinterpret_cast<wl_proxy*>(registry));
  static const wl_registry_listener listener = {
      [](void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t) {
        auto* g = static_cast<Globals*>(data);
        if (std::string(interface) == "wl_seat" && g->seat == nullptr) {
          g->seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
        } else if (std::string(interface) == MANAGER_INTERFACE.name && g->manager == nullptr) {
          g->manager = static_cast<wl_proxy*>(wl_registry_bind(r, name, &MANAGER_INTERFACE, 1));
        }
      },
      [](void*, wl_registry*, uint32_t) {}};
  wl_registry_add_listener(registry, &listener, &globals);
  const bool listed = wl_display_roundtrip(p.pointer_connection) >= 0;
  for (wl_proxy* bound : {reinterpret_cast<wl_proxy*>(globals.seat), globals.manager}) {
    if (bound != nullptr) {
      p.pointer_proxies.push_back(bound);
    }
  }
  if (!listed || globals.seat == nullptr || globals.manager == nullptr) {
    return false;
  }
  wl_proxy* pointer =
      wl_proxy_marshal_constructor(globals.manager, 0, &VIRTUAL_POINTER_INTERFACE, globals.seat, nullptr);
  if (pointer != nullptr) {
    p.pointer_proxies.push_back(pointer);
  }
  if (wl_display_roundtrip(p.pointer_connection) < 0) {
    return false;
  }
  // The seat now has a pointer (capability 1) for the cursor commands.
  std::string seats;
  return swaymsg({"-t", "get_seats"}, &seats) && seats.find("\"capabilities\": 0") == std::string::npos;
}

WaylandSession::~WaylandSession() {
  Processes& p = *p_;
  if (p.pointer_connection != nullptr) {
    for (auto it = p.pointer_proxies.rbegin(); it != p.pointer_proxies.rend(); ++it) {
      wl_proxy_destroy(*it);
    }
    wl_display_disconnect(p.pointer_connection);
  }
  p.window_events.stop(5s);
  p.sway.stop(5s);
}

bool WaylandSession::watch_maps() {
  const std::string log = p_->file("window-events");
  p_->window_events.stop(5s);
  std::filesystem::remove(log);
  // Line by line through stdbuf: into a file swaymsg would hold its output
  // back.
  p_->window_events =
      start_tool({"stdbuf", "-oL", "swaymsg", "-r", "-m", "-t", "subscribe", "[\"window\", \"workspace\"]"},
                 p_->tool_env(), log);
  // swaymsg says nothing when the subscription is made, so the session
  // makes an event of its own (a visit to another workspace and back) until
  // one arrives: from then on every window is seen.
  const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
  while (read_file(log).value_or("").empty()) {
    if (!p_->window_events.running() || std::chrono::steady_clock::now() >= deadline ||
        !swaymsg({"workspace", "number", "2"}) || !swaymsg({"workspace", "number", "1"})) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

int WaylandSession::maps_seen() {
  std::string events = read_file(p_->file("window-events")).value_or("");
  std::erase_if(events, [](char c) { return c == ' ' || c == '\n'; });
  int seen = 0;
  for (std::size_t at = 0; (at = events.find("\"change\":\"new\"", at)) != std::string::npos; ++at) {
    ++seen;
  }
  return seen;
}

EnvChanges WaylandSession::client_env() const {
  return {{"WAYLAND_DISPLAY", p_->socket},
          {"XDG_RUNTIME_DIR", p_->dir},
          {"WAYLAND_SOCKET", std::nullopt},
          {"DISPLAY", std::nullopt}};
}

const std::string& WaylandSession::display_name() const {
  return p_->socket;
}

void WaylandSession::kill_compositor(bool crash) {
  if (crash) {
    p_->sway.kill_and_reap();
  } else {
    p_->sway.stop();
  }
}

bool WaylandSession::swaymsg(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv{"swaymsg"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string log = p_->file("swaymsg.out");
  std::filesystem::remove(log);
  const bool ok = run_tool(argv, p_->tool_env(), log);
  if (out != nullptr) {
    *out = read_file(log).value_or("");
  }
  return ok;
}

std::optional<WaylandWindow> WaylandSession::wait_for_window(const std::string& title,
                                                             std::chrono::milliseconds timeout) {
  // sway maps a new window tiled, then floats it and moves it under its title
  // bar in later transactions; the tree can show any of these steps. The
  // window counts as shown once two reads a moment apart agree.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<WaylandWindow> previous;
  while (true) {
    std::optional<WaylandWindow> found;
    std::string tree;
    if (swaymsg({"-t", "get_tree"}, &tree)) {
      const nlohmann::json json = nlohmann::json::parse(tree, nullptr, false);
      if (!json.is_discarded()) {
        found = find_in_tree(
            json, [&](const WaylandWindow& w) { return w.title == title && w.visible && w.width > 0; });
      }
    }
    if (found && previous && same_place(*found, *previous)) {
      return found;
    }
    previous = found;
    if (std::chrono::steady_clock::now() >= deadline) {
      return previous;
    }
    std::this_thread::sleep_for(100ms);
  }
}

std::optional<WaylandWindow> WaylandSession::find(long id) {
  std::string tree;
  if (!swaymsg({"-t", "get_tree"}, &tree)) {
    return std::nullopt;
  }
  const nlohmann::json json = nlohmann::json::parse(tree, nullptr, false);
  if (json.is_discarded()) {
    return std::nullopt;
  }
  return find_in_tree(json, [&](const WaylandWindow& w) { return w.id == id; });
}

std::optional<Image> WaylandSession::capture(const WaylandWindow& window) {
  // Where the window is now, not where it was when the test found it: the
  // compositor may still be placing it (floating it, adding its title bar)
  // or moving it after a change of scale. A capture during which the window
  // moved is no capture; the caller's wait takes another.
  const std::optional<WaylandWindow> before = find(window.id);
  if (!before) {
    return std::nullopt;
  }
  const std::string path = p_->file("shot.ppm");
  std::filesystem::remove(path);
  const std::string geometry = std::to_string(before->x) + "," + std::to_string(before->y) + " " +
                               std::to_string(before->width) + "x" + std::to_string(before->height);
  if (!run_tool({"grim", "-t", "ppm", "-g", geometry, path}, p_->tool_env(), p_->file("grim.log"))) {
    return std::nullopt;
  }
  const std::optional<WaylandWindow> after = find(window.id);
  if (!after || !same_place(*before, *after)) {
    return std::nullopt;
  }
  return parse_ppm(read_file(path).value_or(""));
}

bool WaylandSession::click(const WaylandWindow& found, int x, int y) {
  const WaylandWindow window = find(found.id).value_or(found);
  // As a person clicks: the pointer arrives, rests, presses and lets go. It
  // enters a point short and then moves onto the target: GLFW 3.4 takes the
  // position from motion events only, not from the one that enters.
  const bool moved = swaymsg({"seat", "-", "cursor", "set", std::to_string(window.x + x - 1),
                              std::to_string(window.y + y)}) &&
                     swaymsg({"seat", "-", "cursor", "move", "1", "0"});
  std::this_thread::sleep_for(100ms);
  const bool pressed = swaymsg({"seat", "-", "cursor", "press", "button1"});
  std::this_thread::sleep_for(50ms);
  return moved && pressed && swaymsg({"seat", "-", "cursor", "release", "button1"});
}

bool WaylandSession::scroll_down(const WaylandWindow& found, int x, int y, int steps) {
  const WaylandWindow window = find(found.id).value_or(found);
  bool ok = swaymsg({"seat", "-", "cursor", "set", std::to_string(window.x + x - 1),
                     std::to_string(window.y + y)}) &&
            swaymsg({"seat", "-", "cursor", "move", "1", "0"});
  std::this_thread::sleep_for(100ms);
  for (int i = 0; ok && i < steps; ++i) {
    ok = swaymsg({"seat", "-", "cursor", "press", "button5"}) &&
         swaymsg({"seat", "-", "cursor", "release", "button5"});
  }
  return ok;
}

bool WaylandSession::park_pointer() {
  return swaymsg({"seat", "-", "cursor", "set", "0", "0"});
}

bool WaylandSession::request_close(const WaylandWindow& window) {
  return swaymsg({"[con_id=" + std::to_string(window.id) + "]", "kill"});
}

bool WaylandSession::request_resize(const WaylandWindow& window, int width, int height) {
  return swaymsg({"[con_id=" + std::to_string(window.id) + "]", "resize", "set", std::to_string(width),
                  std::to_string(height)});
}

}  // namespace lv::test
