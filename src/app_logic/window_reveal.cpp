/*
 * Computes the remaining wait before the window is first mapped, chosen per status alternative
 * through std::visit; only Checking depends on the elapsed time.
 */
#include "app_logic/window_reveal.hpp"

#include <algorithm>
#include <variant>

#include "core/overloaded.hpp"

namespace lv {

std::optional<std::chrono::nanoseconds> time_until_shown(const UpdateStatus& status,
                                                         std::chrono::nanoseconds checking_for) {
  using std::chrono::nanoseconds;
  using Wait = std::optional<nanoseconds>;
  return std::visit(Overloaded{
                        [&](const Checking&) -> Wait {
                          // The max clamps the wait at zero once the delay has passed: 100 ms into
                          // a check leaves 150 ms, and 400 ms leaves zero, not -150 ms.
                          return std::max(nanoseconds::zero(), nanoseconds(SHOW_WINDOW_DELAY) - checking_for);
                        },
                        [](const Downloading&) -> Wait { return nanoseconds::zero(); },
                        [](const Launching&) -> Wait { return std::nullopt; },
                        [](const Failed&) -> Wait { return nanoseconds::zero(); },
                    },
                    status);
}

}  // namespace lv
