#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"

namespace lv {

// How a tool this one ran ended.
struct ChildExit {
  int status = -1;     // its exit status; -1 when a signal ended it
  std::string errors;  // its standard error, up to 64 KiB
};

// Runs `argv` (found on PATH, no shell) with this process's environment,
// handing its standard output to `take_output` as it comes and collecting
// its standard error. Fails only when it cannot be started or waited for,
// or when `take_output` fails (the tool is then killed).
[[nodiscard]] Result<ChildExit> run_tool(const std::vector<std::string>& argv,
                                         const std::function<Result<void>(std::string_view)>& take_output);

}  // namespace lv
