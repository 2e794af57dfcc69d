#pragma once

#include <chrono>
#include <optional>

#include "status/update_status.hpp"

namespace lv {

// How long a start may stay on "Checking for updates..." before the window
// goes on screen. Most starts find the launcher current and hand over within
// one manifest request; a window mapped for those would only flash. Long
// enough for a manifest and its signature over a connection of some 40 ms
// round trip (four round trips with the TLS handshake), short enough that a
// slow server still shows the player something well before a start seems
// stuck.
inline constexpr std::chrono::milliseconds SHOW_WINDOW_DELAY{250};

// How long from now until the window should go on screen, given the status
// and how long ago the first check began: zero for at once (a download or a
// failure is always shown, a check once it has lasted SHOW_WINDOW_DELAY),
// nothing while the launcher is being started (the process ends with it; a
// launch that fails turns into Failed, which is shown). Once shown the
// window stays; this only decides the first time.
[[nodiscard]] std::optional<std::chrono::nanoseconds> time_until_shown(const UpdateStatus& status,
                                                                       std::chrono::nanoseconds checking_for);

}  // namespace lv
