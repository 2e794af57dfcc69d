#pragma once

#include <optional>
#include <system_error>
#include <thread>

#include "app/fonts.hpp"
#include "core/failure.hpp"

namespace lv {

// Rasterising the faces is CPU work that needs neither the window nor the GL
// context, so it runs on a thread of its own while glfwCreateWindow, the
// slowest step of start-up, loads the driver and waits for the display. No
// toolkit context may exist until take() has returned.
class FontBuilder {
 public:
  explicit FontBuilder(float pixels_per_point) {
    try {
      thread_ = std::jthread([this, pixels_per_point] { built_ = Fonts::build(pixels_per_point); });
    } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): handled in take()
      // No thread to spare: take() builds them on the caller's thread.
    }
  }

  // The fonts rasterised at `pixels_per_point`: the thread's, unless the
  // window's scale turned out other than the one guessed before it existed.
  [[nodiscard]] Result<Fonts> take(float pixels_per_point) {
    if (thread_.joinable()) {
      thread_.join();
    }
    if (built_ && (!*built_ || (*built_)->pixels_per_point() == pixels_per_point)) {
      return std::move(*built_);
    }
    return Fonts::build(pixels_per_point);
  }

 private:
  std::optional<Result<Fonts>> built_;  // written by the thread, read after the join
  std::jthread thread_;                 // last: joined before built_ goes away
};

}  // namespace lv
