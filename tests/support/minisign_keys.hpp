#pragma once

#include <string>

#include "core/failure.hpp"

namespace lv::test {

// A minisign key pair without a password (`minisign -G -W`), made by the real
// tool at `minisign`: the path the build found, empty when it found none
// (a failure here, as every signing test needs the tool).
[[nodiscard]] Result<void> make_minisign_key_pair(const std::string& minisign, const std::string& pub,
                                                  const std::string& sec);

}  // namespace lv::test
