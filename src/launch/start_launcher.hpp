#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"

namespace lv {

// Starts the installed launcher from `install_dir` (its working directory)
// with `args` after argument 0, inheriting environment and standard streams,
// and does not wait for it. Fails with "Launcher binary not found at {path}"
// or "Failed to start launcher" (the OS error kept as the cause).
[[nodiscard]] Status start_launcher(std::string_view install_dir,
                                    const std::vector<std::string>& args);

}  // namespace lv
