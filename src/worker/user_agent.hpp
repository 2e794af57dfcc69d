#pragma once

#include <string>
#include <string_view>

namespace lv {

// What every request of the program names itself as:
// "lv-prelauncher/VERSION (BUILD)", BUILD being the build's label (by default
// its commit's short hash), so a studio can count from its CDN's access log
// which builds its players run (and so whether enough of them trust a new key
// yet).
[[nodiscard]] std::string_view user_agent() noexcept;

// What a studio's tool of the same build names itself as:
// "TOOL/VERSION (PURPOSE)", e.g. "lv-publish/1.4.0 (check)", which an access
// log tells from a player's at its first word.
[[nodiscard]] std::string tool_user_agent(std::string_view tool, std::string_view purpose);

}  // namespace lv
