#include "worker/user_agent.hpp"

#include "app/build_id.hpp"
#include "app/version.hpp"

namespace lv {

namespace {

// With the build's label (its commit's short hash unless the studio named
// it), two builds of one version tell apart in the logs.
constexpr std::string_view USER_AGENT =
    "lv-prelauncher/" LV_PRELAUNCHER_VERSION " (" LV_PRELAUNCHER_BUILD_LABEL ")";

}  // namespace

std::string_view user_agent() noexcept {
  return USER_AGENT;
}

std::string tool_user_agent(std::string_view tool, std::string_view purpose) {
  return std::string(tool) + "/" LV_PRELAUNCHER_VERSION " (" + std::string(purpose) + ")";
}

}  // namespace lv
