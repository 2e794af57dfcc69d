#pragma once

#include <optional>

namespace lv {

// While something animates, frames come at most this often; Xvfb and some
// drivers have no vsync, so without a pause the loop would spin a core.
inline constexpr double ANIMATION_FRAME_SECONDS = 1.0 / 60.0;

// However often the worker asks for a repaint (a download writes its status
// after every chunk), frames come at most this often: without vsync every
// wake-up would otherwise be a frame, and the window would take CPU time
// the download needs.
inline constexpr double MIN_FRAME_SECONDS = 1.0 / 60.0;

// The toolkit settles some things one frame late (a scroll bar appears once
// it has seen the content's height), so every frame that something woke is
// followed by one more, if the application says it would differ. After
// input it needs two: a click is reported in the frame that sees the
// release, and what the click changed (Retry) is acted upon in the frame
// after that.
inline constexpr int FRAMES_AFTER_WAKE = 1;
inline constexpr int FRAMES_AFTER_INPUT = 2;

// Until the window has been on screen once, the request to map it is made
// again this often: a window manager that was hung or restarting when the
// first request came has lost it, and the one that follows only adopts
// windows that are already mapped.
inline constexpr double MAP_REQUEST_SECONDS = 1.0;

// When the window's loop looks again, and whether a look draws a frame: the
// rules that keep a window showing nothing new from costing CPU, apart from
// the toolkit. Times are seconds on the loop's clock. One look:
//   wait as wait_timeout() says (events end it early), sleep
//   coalesce_delay(), then look(), and draw when should_draw() says so,
//   telling frame_drawn() what the frame asked for.
class FramePacer {
 public:
  // The map was asked for at `now`; `repeat` when the request may be lost
  // and must be made again until the window is on screen (X11).
  void map_requested(double now, bool repeat);

  // How long the loop may wait for an event before its next look: zero for
  // the first look, nothing for "until an event".
  [[nodiscard]] std::optional<double> wait_timeout(double now) const;

  // After the wait: how much longer to sleep so frames stay the frame-rate
  // cap apart (events arriving meanwhile are coalesced into one look).
  [[nodiscard]] double coalesce_delay(double now) const;

  // What a look at `now` finds and must do before deciding on a frame.
  struct Look {
    bool first_shown = false;  // the window is on screen for the first time: focus it
    bool map_again = false;    // ask for the map once more
  };
  Look look(double now, bool visible);

  // Whether this look draws: always the first, after input and its
  // follow-ups, when the window's contents were lost or its visibility or
  // scale changed (`redraw`); otherwise only when `needs_frame()` says the
  // picture differs. A look that draws nothing owes no follow-up.
  template <class NeedsFrame>
  bool should_draw(bool input, bool redraw, NeedsFrame needs_frame) {
    const bool must = first_ || input || input_follow_ups_ > 0 || redraw || visible_ != drawn_visible_;
    if (!must && !needs_frame()) {
      wake_follow_ups_ = 0;
      return false;
    }
    count_follow_ups(input);
    return true;
  }

  // A frame was drawn (and shown when the window is on screen): whether it
  // animates, and the frame rate it needs at most (0: no cap of its own).
  void frame_drawn(bool animating, double max_frame_rate);

  // Whether the window is on screen as of the last look: only then is a
  // frame shown and an animation followed.
  [[nodiscard]] bool visible() const { return visible_; }

 private:
  void count_follow_ups(bool input);

  bool first_ = true;
  double last_look_ = 0.0;
  double min_frame_seconds_ = MIN_FRAME_SECONDS;
  bool animating_ = false;
  int input_follow_ups_ = 0;  // frames still owed to the last input
  int wake_follow_ups_ = 0;   // frames offered after the last woken frame
  bool visible_ = false;
  bool drawn_visible_ = false;  // whether the last frame was drawn on screen
  bool shown_once_ = false;
  bool repeat_map_ = false;
  double last_map_request_ = 0.0;
};

}  // namespace lv
