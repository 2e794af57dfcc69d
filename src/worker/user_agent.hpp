#pragma once

#include <string_view>

namespace lv {

// What every request of the program names itself as:
// "lv-prelauncher/VERSION (BUILD)", BUILD being the build's label (by default
// its commit's short hash), so a studio can count from its CDN's access log
// which builds its players run (and so whether enough of them trust a new key
// yet).
[[nodiscard]] std::string_view user_agent() noexcept;

}  // namespace lv
