#include "app_logic/window_reveal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lv {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(WindowReveal, OnlyWhatThePlayerMustSeeOrALongCheckPutsTheWindowUp) {
  struct Case {
    const char* name;
    UpdateStatus status;
    nanoseconds checking_for;
    std::optional<nanoseconds> want;
  };
  const nanoseconds delay = SHOW_WINDOW_DELAY;
  const std::vector<Case> cases = {
      {"check just begun", Checking{}, nanoseconds{0}, delay},
      {"check under way", Checking{}, milliseconds{100}, delay - milliseconds{100}},
      {"check a nanosecond short", Checking{}, delay - nanoseconds{1}, nanoseconds{1}},
      {"check as long as the delay", Checking{}, delay, nanoseconds{0}},
      {"check longer", Checking{}, std::chrono::seconds{5}, nanoseconds{0}},
      {"download at once", Downloading{0.0F, 0, 100}, nanoseconds{0}, nanoseconds{0}},
      {"download later", Downloading{0.5F, 50, 100}, std::chrono::seconds{5}, nanoseconds{0}},
      {"failure at once", Failed{"Cannot reach update server: x"}, nanoseconds{0}, nanoseconds{0}},
      {"launching quickly", Launching{}, nanoseconds{0}, std::nullopt},
      {"launching after a long check", Launching{}, std::chrono::seconds{5}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(time_until_shown(c.status, c.checking_for), c.want);
  }
  EXPECT_GE(SHOW_WINDOW_DELAY, milliseconds{150});
  EXPECT_LE(SHOW_WINDOW_DELAY, milliseconds{300});
}

}  // namespace
}  // namespace lv
