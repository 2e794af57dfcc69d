#pragma once

#include <string>

#include "core/failure.hpp"

namespace lv {

// Runs `minisign -S -s KEY -m FILE -x SIGNATURE -t TRUSTED_COMMENT`. Started
// directly (no shell, so no path or option is ever re-read as shell text)
// with this process's terminal, so minisign can ask for the key's password
// itself and print its own errors. Fails when minisign cannot be started, or
// as "minisign could not sign WHAT with KEY" when it does not end with status
// 0.
[[nodiscard]] Result<void> minisign_sign(const std::string& key, const std::string& trusted_comment,
                                         const std::string& file, const std::string& signature,
                                         const std::string& what);

}  // namespace lv
