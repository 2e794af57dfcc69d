#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"

namespace lv {

// Test seam: given the name of each set-up call ("posix_spawnattr_setsigmask")
// and its result (0 or an error number), returns the result to go by.
using SpawnSetupCheck = std::function<int(std::string_view call, int result)>;

// Starts the installed launcher from `install_dir` (its working directory)
// with `args` after argument 0 and the standard streams, and does not wait
// for it. Its environment is `environment` ("NAME=value" each), the whole of
// it; nullopt inherits this process's. Fails with "Launcher binary not found
// at {path}" or "Failed to start launcher" (the OS error kept as the cause).
// A set-up call of the spawn that fails (changing directory, closing
// descriptors, resetting signals) fails the start the same way, before
// anything runs; `check`, when given, sees each one's result first.
[[nodiscard]] Result<void> start_launcher(
    std::string_view install_dir, const std::vector<std::string>& args,
    const std::optional<std::vector<std::string>>& environment = std::nullopt,
    const SpawnSetupCheck& check = nullptr);

// This process's environment as it is now, "NAME=value" each. Taken before
// the program changes anything in it for its own libraries, it is the
// environment the player started the program with, and the launcher's.
[[nodiscard]] std::vector<std::string> current_environment();

}  // namespace lv
