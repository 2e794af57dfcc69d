/*
 * Builds the StatusPicture for one frame: kind_of gives the kind, then only the fields of the
 * status's own alternative are filled, and the rest keep their defaults so pictures compare equal
 * field by field.
 */
#include "app_logic/status_picture.hpp"

#include <cmath>
#include <variant>

#include "app_logic/format_bytes.hpp"
#include "app_logic/layout.hpp"
#include "core/overloaded.hpp"

namespace lv {

namespace {

long long spinner_step(double time) {
  // At 30 steps a turn, time 1.5 s gives step 45, so the picture changes only when a new step
  // begins.
  return static_cast<long long>(std::floor(time * SPINNER_STEPS_PER_TURN));
}

// The byte-count line under the bar: "{downloaded} / {total}".
std::string byte_line_text(const Downloading& d) {
  return format_bytes(d.downloaded) + " / " + format_bytes(d.total);
}

}  // namespace

StatusPicture status_picture(const UpdateStatus& status, float scale, double time) {
  StatusPicture p;
  p.kind = kind_of(status);
  std::visit(Overloaded{
                 [&](const Checking&) { p.spinner_step = spinner_step(time); },
                 [&](const Launching&) { p.spinner_step = spinner_step(time); },
                 [&](const Downloading& d) {
                   p.fill_pixels = progress_fill_pixels(progress_track_width(scale), d.progress);
                   p.byte_line = byte_line_text(d);
                 },
                 [&](const Failed& f) { p.message = f.message; },
             },
             status);
  return p;
}

}  // namespace lv
