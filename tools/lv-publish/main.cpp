// lv-publish: the studio's release tool for the pre-launcher's build server.
#include <cstdio>
#include <string>
#include <vector>

#include "key_rotation_command.hpp"
#include "ledger_file.hpp"
#include "publish.hpp"
#include "rollout_steps.hpp"
#include "tool_commands.hpp"
#include "upload_plan.hpp"

namespace {

// Prints one line per earlier launcher: the reason when no patch was written (empty served_path),
// otherwise the patch's size as a share of `size`. A zero size prints 0.0 % instead of dividing by
// zero. For example, a 30000000-byte patch to a 120000000-byte launcher prints 25.0 %.
void print_patches(const std::vector<lv::PatchOutcome>& patches, std::uint64_t size) {
  for (const lv::PatchOutcome& patch : patches) {
    if (patch.served_path.empty()) {
      std::printf("no patch from %s: %s\n", patch.from_sha256.c_str(), patch.skipped_because.c_str());
      continue;
    }
    std::printf("patch %s: %llu bytes, %.1f %% of the launcher's %llu\n", patch.served_path.c_str(),
                static_cast<unsigned long long>(patch.patch_size),
                size > 0 ? 100.0 * static_cast<double>(patch.patch_size) / static_cast<double>(size) : 0.0,
                static_cast<unsigned long long>(size));
  }
}

// Each pruned path is printed with both keep limits from the options, so the operator sees why it
// went and knows to delete the server's copy only after the new manifest is live.
void print_removed(const std::vector<std::string>& removed, const lv::PublishOptions& options) {
  for (const std::string& path : removed) {
    std::printf(
        "removed %s (not among the last %u releases, nor published in the last %lld s); delete it from the "
        "server once the new manifest is served\n",
        path.c_str(), options.keep_releases, static_cast<long long>(options.keep_for.count()));
  }
}

// A rollout step's report: what players get now, and how to send it.
int report_step(const lv::PublishOptions& options, const lv::StepOutcome& step,
                const std::vector<std::string>& removed, const std::vector<lv::PatchOutcome>& patches) {
  const lv::LauncherManifest& m = step.manifest;
  // An unchanged step wrote nothing. The state reads "staged at N %" only when a staged release
  // exists with a percent above zero, otherwise "halted". The version named is the staged one when
  // there is one.
  if (step.unchanged) {
    const std::string state = m.staged && m.staged->percent > 0
                                  ? "staged at " + std::to_string(m.staged->percent) + " %"
                                  : std::string("halted");
    std::printf("%s is already %s in %s: nothing new to publish; upload the tree if players still get it\n",
                m.staged ? m.staged->version.c_str() : m.version.c_str(), state.c_str(),
                options.output_dir.c_str());
    return 0;
  }
  // Any non-RELEASE command other than PROMOTE, HALT or COMPLETE reaches default and is reported
  // as a rollback.
  switch (options.command) {
    case lv::PublishCommand::PROMOTE:
      std::printf(
          "promoted %s to %u %% of the players (the others, and builds without staged rollouts, stay "
          "on %s)\n",
          m.staged->version.c_str(), m.staged->percent, m.version.c_str());
      break;
    case lv::PublishCommand::HALT:
      std::printf("halted %s: players who took it go back to %s at their next start\n",
                  m.staged->version.c_str(), m.version.c_str());
      break;
    case lv::PublishCommand::COMPLETE:
      std::printf("completed %s: every player gets it (it replaces %s)\n", m.version.c_str(),
                  step.replaced_version.c_str());
      break;
    default:
      std::printf("rolled back %s: every player goes back to %s (%llu bytes, sha256 %s)\n",
                  step.replaced_version.c_str(), m.version.c_str(), static_cast<unsigned long long>(m.size),
                  m.sha256.c_str());
      break;
  }
  if (!options.minisign_key.empty()) {
    std::printf("signed the manifest with %s\n", options.minisign_key.c_str());
  }
  // Here the share is measured against the manifest's main launcher size.
  print_patches(patches, m.size);
  std::printf("upload with `lv-publish upload %s REMOTE`\n", options.output_dir.c_str());
  print_removed(removed, options);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is skipped when present; an argc of 0 gives an empty argument list.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // rotate-key, upload and check are matched only as the first argument and removed before their
  // own parsers see the rest; anything else goes to the publish options parser.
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
    // Exit codes: 2 for a bad command line, 1 for a failed run, 0 otherwise.
    return 2;
  }
  if (options->help) {
    std::fwrite(lv::PUBLISH_USAGE.data(), 1, lv::PUBLISH_USAGE.size(), stdout);
    return 0;
  }
  std::vector<std::string> removed;
  std::vector<lv::PatchOutcome> patches;
  // Every command but RELEASE moves an existing rollout; RELEASE publishes a new launcher file.
  if (options->command != lv::PublishCommand::RELEASE) {
    auto step = lv::run_rollout_step(*options, &removed, &patches);
    if (!step) {
      std::fprintf(stderr, "lv-publish: %s\n", step.error().message.c_str());
      return 1;
    }
    return report_step(*options, *step, removed, patches);
  }
  auto manifest = lv::publish_launcher(*options, &removed, &patches);
  if (!manifest) {
    std::fprintf(stderr, "lv-publish: %s\n", manifest.error().message.c_str());
    return 1;
  }
  // A staged release leaves the stable one in the manifest, so the report names the staged version
  // with its own size and digest, and the version the others stay on.
  if (manifest->staged) {
    std::printf(
        "staged %s (%llu bytes, sha256 %s) for %u %% of the players in %s; the others, and builds "
        "without staged rollouts, stay on %s\n",
        manifest->staged->version.c_str(), static_cast<unsigned long long>(manifest->staged->size),
        manifest->staged->sha256.c_str(), manifest->staged->percent, options->output_dir.c_str(),
        manifest->version.c_str());
  } else {
    std::printf("published %s (%llu bytes, sha256 %s) to %s\n", manifest->version.c_str(),
                static_cast<unsigned long long>(manifest->size), manifest->sha256.c_str(),
                options->output_dir.c_str());
  }
  if (!options->minisign_key.empty()) {
    std::printf("signed the manifest with %s\n", options->minisign_key.c_str());
  }
  // Patches target the launcher just published, so their share is measured against the staged size
  // when there is one.
  print_patches(patches, manifest->staged ? manifest->staged->size : manifest->size);
  // No newline yet: the line ends either with the numbered upload order or, if the ledger cannot
  // be read, with a bare newline before the error.
  std::printf("upload with `lv-publish upload %s REMOTE`", options->output_dir.c_str());
  // The order printed is the upload's own, from the ledger just written.
  const auto ledger = lv::load_or_adopt_ledger(options->output_dir, 0);
  // The release is already in place and saved when this fails, yet the run still returns 1. Stdout
  // is ended and flushed first so the partial upload line comes out before the error on stderr.
  if (!ledger) {
    std::printf("\n");
    std::fflush(stdout);
    std::fprintf(stderr, "lv-publish: cannot read the ledger back: %s\n", ledger.error().message.c_str());
    return 1;
  }
  std::printf(
      ", or in this order, each file once the one before is served (a file the server already holds "
      "with these bytes need not be sent again):\n");
  int step = 0;
  // Only SEND steps are printed, numbered from 1; other step kinds from upload_plan are not shown.
  for (const lv::UploadStep& upload : lv::upload_plan(*ledger)) {
    if (upload.kind == lv::UploadStep::Kind::SEND) std::printf("  %d. %s\n", ++step, upload.path.c_str());
  }
  print_removed(removed, *options);
  return 0;
}
