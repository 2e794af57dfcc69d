#include "worker/user_agent.hpp"

#include "app/version.hpp"

namespace lv {

namespace {

// The build's short id joins the version here, as " (ID)", once the build
// carries one: two builds of one version then tell apart in the logs.
constexpr std::string_view USER_AGENT = "lv-prelauncher/" LV_PRELAUNCHER_VERSION;

}  // namespace

std::string_view user_agent() noexcept {
  return USER_AGENT;
}

}  // namespace lv
