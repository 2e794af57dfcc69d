/*
 * Maps each UpdateStatus alternative to the StatusKind of the same name with std::visit, so code
 * that only needs the view can switch on an enum.
 */
#include "app_logic/status_kind.hpp"

#include <variant>

#include "core/overloaded.hpp"

namespace lv {

StatusKind kind_of(const UpdateStatus& status) {
  return std::visit(Overloaded{
                        [](const Checking&) { return StatusKind::CHECKING; },
                        [](const Downloading&) { return StatusKind::DOWNLOADING; },
                        [](const Launching&) { return StatusKind::LAUNCHING; },
                        [](const Failed&) { return StatusKind::FAILED; },
                    },
                    status);
}

}  // namespace lv
