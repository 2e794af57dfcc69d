// lv-publish: the studio's release tool for the pre-launcher's build server.
#include <cstdio>
#include <string>
#include <vector>

#include "formats/file_digest.hpp"
#include "key_rotation_command.hpp"
#include "publish.hpp"
#include "tool_commands.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args.front() == "rotate-key") {
    args.erase(args.begin());
    return lv::run_rotate_key_command(args);
  }
  if (!args.empty() && (args.front() == "upload" || args.front() == "check")) {
    const std::string command = args.front();
    args.erase(args.begin());
    return command == "upload" ? lv::run_upload_command(args) : lv::run_check_command(args);
  }
  auto options = lv::parse_publish_args(args);
  if (!options) {
    std::fprintf(stderr, "lv-publish: %s (see --help)\n", options.error().message.c_str());
    return 2;
  }
  if (options->help) {
    std::fwrite(lv::PUBLISH_USAGE.data(), 1, lv::PUBLISH_USAGE.size(), stdout);
    return 0;
  }
  std::vector<std::string> removed;
  std::vector<lv::PatchOutcome> patches;
  auto manifest = lv::publish_launcher(*options, &removed, &patches);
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
  for (const lv::PatchOutcome& patch : patches) {
    if (patch.served_path.empty()) {
      std::printf("no patch from %s: %s\n", patch.from_sha256.c_str(), patch.skipped_because.c_str());
      continue;
    }
    std::printf("patch %s: %llu bytes, %.1f %% of the launcher's %llu\n", patch.served_path.c_str(),
                static_cast<unsigned long long>(patch.patch_size),
                manifest->size > 0
                    ? 100.0 * static_cast<double>(patch.patch_size) / static_cast<double>(manifest->size)
                    : 0.0,
                static_cast<unsigned long long>(manifest->size));
  }
  const auto text = lv::encode_launcher_manifest(*manifest);
  const auto manifest_sha256 =
      text ? lv::bytes_sha256_hex(*text) : lv::Result<std::string>(std::string(64, '0'));
  std::printf(
      "upload with `lv-publish upload %s REMOTE`, or in this order, each file once the one before is "
      "served:\n",
      options->output_dir.c_str());
  int step = 0;
  for (const std::string& path : lv::upload_order(*manifest, manifest_sha256.value_or(std::string(64, '0')),
                                                  !options->minisign_key.empty(), patches)) {
    std::printf("  %d. %s\n", ++step, path.c_str());
  }
  for (const std::string& path : removed) {
    std::printf(
        "removed %s (not among the last %u releases, nor published in the last %lld s); delete it from the "
        "server once the new manifest is served\n",
        path.c_str(), options->keep_releases, static_cast<long long>(options->keep_for.count()));
  }
  return 0;
}
