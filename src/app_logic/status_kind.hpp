#pragma once

#include "status/update_status.hpp"

namespace lv {

// Which of the status window's views shows: all the layout needs to know of
// a status, and what the picture of it starts from.
enum class StatusKind { CHECKING, DOWNLOADING, LAUNCHING, FAILED };

[[nodiscard]] StatusKind kind_of(const UpdateStatus& status);

}  // namespace lv
