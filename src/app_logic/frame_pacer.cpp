/*
 * Carries out the per-look pacing rules declared in the header, with every call reading and
 * updating the same fields. wait_timeout and coalesce_delay decide how long the loop sleeps, look
 * records visibility and any map retry, and frame_drawn stores what the drawn frame asked for.
 */
#include "app_logic/frame_pacer.hpp"

#include <algorithm>

namespace lv {

void FramePacer::map_requested(double now, bool repeat) {
  repeat_map_ = repeat;
  last_map_request_ = now;
}

std::optional<double> FramePacer::wait_timeout(double now) const {
  if (first_) {
    return 0.0;
  }
  // Animation and follow-ups shorten the wait only while visible; a hidden window waits for
  // events.
  if (visible_ && (animating_ || input_follow_ups_ > 0 || wake_follow_ups_ > 0)) {
    return ANIMATION_FRAME_SECONDS;
  }
  if (!shown_once_ && repeat_map_) {
    // Example: request at 10.0, now 10.4 waits 0.6; after 11.0 it waits 0, so look() maps again.
    return std::max(0.0, MAP_REQUEST_SECONDS - (now - last_map_request_));
  }
  return std::nullopt;  // no CPU at all until input, a repaint request or a map
}

double FramePacer::coalesce_delay(double now) const {
  if (first_) {
    return 0.0;
  }
  // Example: a 30 fps cap and a look 0.01 s ago sleep about 0.0233 s.
  return std::max(0.0, min_frame_seconds_ - (now - last_look_));
}

FramePacer::Look FramePacer::look(double now, bool visible) {
  last_look_ = now;
  visible_ = visible;
  Look out;
  if (!shown_once_) {
    if (visible) {
      shown_once_ = true;
      out.first_shown = true;
    } else if (repeat_map_ && now - last_map_request_ >= MAP_REQUEST_SECONDS) {
      last_map_request_ = now;
      out.map_again = true;
    }
  }
  return out;
}

void FramePacer::count_follow_ups(bool input) {
  if (input) {
    input_follow_ups_ = FRAMES_AFTER_INPUT;
  } else if (input_follow_ups_ > 0) {
    --input_follow_ups_;  // this is a follow-up frame
  } else if (wake_follow_ups_ > 0) {
    --wake_follow_ups_;
  } else {
    wake_follow_ups_ = FRAMES_AFTER_WAKE;
  }
}

void FramePacer::frame_drawn(bool animating, double max_frame_rate) {
  first_ = false;
  animating_ = animating;
  // Zero or negative keeps MIN_FRAME_SECONDS; 30 gives 1/30.
  min_frame_seconds_ = std::max(MIN_FRAME_SECONDS, max_frame_rate > 0.0 ? 1.0 / max_frame_rate : 0.0);
  // should_draw compares this with visible_, forcing a frame when visibility changes.
  drawn_visible_ = visible_;
}

}  // namespace lv
