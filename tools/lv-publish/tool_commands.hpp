#pragma once

#include <string>
#include <vector>

namespace lv {

// `lv-publish upload DIR REMOTE` and `lv-publish check URL`: the arguments
// after the command's name; the exit status (0 done, 1 failed or a mismatch
// found, 2 wrong arguments). Each prints what it did on standard output and
// each failure on one line of standard error.
[[nodiscard]] int run_upload_command(const std::vector<std::string>& args);
[[nodiscard]] int run_check_command(const std::vector<std::string>& args);

}  // namespace lv
