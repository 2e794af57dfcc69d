// lv-publish: the studio's release tool for the pre-launcher's build server.
#include <cstdio>
#include <string>
#include <vector>

#include "publish.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = lv::parse_publish_args(args);
  if (!options) {
    std::fprintf(stderr, "lv-publish: %s (see --help)\n", options.error().message.c_str());
    return 2;
  }
  if (options->help) {
    std::fwrite(lv::PUBLISH_USAGE.data(), 1, lv::PUBLISH_USAGE.size(), stdout);
    return 0;
  }
  auto manifest = lv::publish_launcher(*options);
  if (!manifest) {
    std::fprintf(stderr, "lv-publish: %s\n", manifest.error().message.c_str());
    return 1;
  }
  std::printf("published %s (%llu bytes, sha256 %s) to %s\n", manifest->version.c_str(),
              static_cast<unsigned long long>(manifest->size), manifest->sha256.c_str(),
              options->output_dir.c_str());
  if (!options->minisign_key.empty()) {
    std::printf("signed the manifest with %s\n", options->minisign_key.c_str());
  }
  return 0;
}
