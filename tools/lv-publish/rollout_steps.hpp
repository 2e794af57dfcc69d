#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "formats/launcher_manifest.hpp"
#include "patch_writer.hpp"
#include "publish_args.hpp"
#include "release_ledger.hpp"

namespace lv {

// What a rollout step published.
struct StepOutcome {
  LauncherManifest manifest;  // the manifest written
  // ROLLBACK: the release taken back; COMPLETE: the one it replaced.
  std::string replaced_version;
  // Nothing was written: the tree already says what the step asks (a halt
  // of a halted release). `manifest` is the live one then.
  bool unchanged = false;
};

// The next manifest for `command` (PROMOTE, HALT, COMPLETE or ROLLBACK) from
// the ledger's live entry, with the entry the ledger records for it; fails,
// saying what to do instead, where the step does not apply:
// - PROMOTE raises a staged release's share (a lower share would move
//   players back: that is a halt);
// - HALT sets it to 0 (already 0: unchanged);
// - COMPLETE makes the staged release the release for everyone, a halted
//   one too (a halt may have been a precaution);
// - ROLLBACK names the release before the live one (the newest earlier one
//   that is neither the live release nor one taken back before, whose
//   launcher the tree keeps) for everyone, with its version; refused while a
//   share above 0 is staged (halt it first), and a halted staged release is
//   dropped with it.
struct PlannedStep {
  LauncherManifest manifest;
  LedgerEntry entry;  // without sequence, signing order or times
  std::string replaced_version;
  bool unchanged = false;
};
[[nodiscard]] Result<PlannedStep> plan_rollout_step(const ReleaseLedger& ledger, PublishCommand command,
                                                    std::optional<unsigned> percent);

// Runs a rollout step on the tree under its lock: plans it, writes and signs
// the manifest (with the ledger's sequence, so its bytes are its own), puts
// the fixed-name launcher to the release everyone now gets (COMPLETE,
// ROLLBACK; its bytes checked against its digest), after a rollback a patch
// from the launcher taken back to the one put back, then the manifest, and
// records and prunes as a release does.
[[nodiscard]] Result<StepOutcome> run_rollout_step(const PublishOptions& options,
                                                   std::vector<std::string>* removed = nullptr,
                                                   std::vector<PatchOutcome>* patches = nullptr);

}  // namespace lv
