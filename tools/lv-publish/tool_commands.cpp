#include "tool_commands.hpp"

#include <cstdio>

namespace lv {

int run_upload_command(const std::vector<std::string>& args) {
  static_cast<void>(args);
  std::fprintf(stderr, "lv-publish: upload is not available yet\n");
  return 1;
}

int run_check_command(const std::vector<std::string>& args) {
  static_cast<void>(args);
  std::fprintf(stderr, "lv-publish: check is not available yet\n");
  return 1;
}

}  // namespace lv
