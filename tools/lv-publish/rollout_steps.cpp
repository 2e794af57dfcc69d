/*
 * Plans and runs the rollout steps (promote, halt, complete, rollback) on a published tree.
 * plan_rollout_step only reads the ledger: from its last entry it builds the next manifest and the
 * ledger entry to record, or a failure that says what to run instead. run_rollout_step opens the
 * tree and plans. Unless the plan is unchanged, it drafts and signs the manifest, writes any
 * rollback patch and the fixed-name launcher, and only then places the manifest. After that it
 * records the entry and prunes, so the manifest is placed only after the files it sends players
 * to.
 */
#include "rollout_steps.hpp"

#include <algorithm>
#include <set>

#include "publish.hpp"

namespace lv {

namespace {

std::string share(unsigned percent) {
  return std::to_string(percent) + " %";
}

}  // namespace

Result<PlannedStep> plan_rollout_step(const ReleaseLedger& ledger, PublishCommand command,
                                      std::optional<unsigned> percent) {
  if (ledger.releases.empty()) {
    return std::unexpected(fail("nothing is published in this tree yet: publish a release first"));
  }
  // The live release is the ledger's last entry; a staged release, if any, is carried on that
  // entry.
  const LedgerEntry& live = ledger.releases.back();
  PlannedStep plan;
  // Starts from the live manifest with its staged part; each case below changes only what its step
  // moves.
  plan.manifest = LauncherManifest{live.version, live.sha256, live.size, live.staged};
  plan.entry.version = live.version;
  plan.entry.sha256 = live.sha256;
  plan.entry.size = live.size;
  const std::optional<StagedRelease>& staged = live.staged;
  switch (command) {
    case PublishCommand::PROMOTE: {
      plan.entry.step = RolloutStep::PROMOTE;
      if (!staged) {
        return std::unexpected(fail("no release is staged: stage one with --rollout"));
      }
      // Example: with 20 % staged, promoting to 10 fails, 20 is unchanged, and 50 publishes 50; a
      // missing percent also fails.
      if (!percent || *percent < staged->percent) {
        return std::unexpected(fail("promote only raises the share of " + staged->version + " (it is " +
                                    share(staged->percent) +
                                    " now): a lower share would move players back to " + live.version +
                                    "; halt takes it to 0 for everyone"));
      }
      // The share asked for is the one published: nothing to sign, as for a
      // second halt, so a pipeline run again after a failed upload goes on.
      plan.unchanged = *percent == staged->percent;
      plan.manifest.staged->percent = *percent;
      break;
    }
    case PublishCommand::HALT:
      plan.entry.step = RolloutStep::HALT;
      if (!staged) {
        return std::unexpected(
            fail("no release is staged: nothing to halt (rollback takes back " + live.version + ")"));
      }
      // Halting a release already at 0 % signs nothing, so running it again goes on.
      plan.unchanged = staged->percent == 0;
      plan.manifest.staged->percent = 0;
      break;
    case PublishCommand::COMPLETE:
      plan.entry.step = RolloutStep::COMPLETE;
      if (!staged) {
        return std::unexpected(fail("no release is staged: nothing to complete"));
      }
      plan.replaced_version = live.version;
      // A halted share (0 %) completes too; the staged release becomes the manifest's release,
      // with no staged part.
      plan.manifest = staged_as_release(*staged);
      break;
    case PublishCommand::ROLLBACK: {
      plan.entry.step = RolloutStep::ROLLBACK;
      // A share of 0 passes, and that halted staged release is dropped because the manifest built
      // below has no staged part.
      if (staged && staged->percent > 0) {
        return std::unexpected(fail(staged->version + " is staged at " + share(staged->percent) +
                                    ": halt it first (its players go back to " + live.version +
                                    "), then roll back if " + live.version + " must go too"));
      }
      // The release before the live one: never the live one again, nor one
      // a rollback took back before (a second rollback must not bring the
      // bad release back).
      std::set<std::string> taken_back{live.sha256};
      for (const LedgerEntry& e : ledger.releases) {
        if (!e.rolled_back.empty()) taken_back.insert(e.rolled_back);
      }
      // Searches from newest to oldest. Example: releases A then B, roll back B: the new entry
      // carries A's digest with rolled_back B. A second rollback skips that entry and A (the live
      // digest) and B (taken back), so it fails unless an older release exists.
      const auto previous =
          std::find_if(ledger.releases.rbegin(), ledger.releases.rend(),
                       [&](const LedgerEntry& e) { return !taken_back.contains(e.sha256); });
      if (previous == ledger.releases.rend()) {
        return std::unexpected(fail("no earlier release to roll back to: publish a fixed release instead"));
      }
      // A pruned entry no longer has its launcher in the tree, so the manifest could name nothing
      // to fetch.
      if (previous->removed) {
        return std::unexpected(
            fail("the release before " + live.version + " (" + previous->version +
                 ") was pruned from the tree: publish its launcher again as a new release"));
      }
      if (previous->version.empty()) {
        return std::unexpected(fail("the release before " + live.version +
                                    " was adopted without a version: publish its launcher again as a new "
                                    "release"));
      }
      plan.replaced_version = live.version;
      plan.manifest = LauncherManifest{previous->version, previous->sha256, previous->size};
      plan.entry.rolled_back = live.sha256;
      break;
    }
    case PublishCommand::RELEASE:
      return std::unexpected(fail("a release is not a rollout step"));
  }
  // Copies the final manifest into the entry so the ledger records what is published: the staged
  // release after COMPLETE, the earlier one after ROLLBACK.
  plan.entry.version = plan.manifest.version;
  plan.entry.sha256 = plan.manifest.sha256;
  plan.entry.size = plan.manifest.size;
  plan.entry.staged = plan.manifest.staged;
  return plan;
}

Result<StepOutcome> run_rollout_step(const PublishOptions& options, std::vector<std::string>* removed,
                                     std::vector<PatchOutcome>* patches) {
  auto tree = open_tree(options);
  if (!tree) return std::unexpected(tree.error());
  auto plan = plan_rollout_step(tree->ledger, options.command, options.rollout_percent);
  if (!plan) return std::unexpected(plan.error());
  // Returns before choose_signing, so an unchanged step neither signs nor writes anything.
  if (plan->unchanged) return StepOutcome{plan->manifest, plan->replaced_version, true};
  // Only a step that publishes needs a signing time, and a refused one
  // says why before any word of time.
  if (auto chosen = choose_signing(options, *tree); !chosen) return std::unexpected(chosen.error());

  // Encodes with the ledger's next sequence, so this manifest's bytes differ from any earlier one
  // with the same content.
  auto text = encode_launcher_manifest(plan->manifest, next_sequence(tree->ledger));
  if (!text) return std::unexpected(text.error());
  auto draft = draft_manifest(options, *tree, *text);
  if (!draft) return std::unexpected(draft.error());
  if (auto placed = place_digest_signature(options, *draft); !placed) return std::unexpected(placed.error());

  const bool new_release_for_everyone =
      options.command == PublishCommand::COMPLETE || options.command == PublishCommand::ROLLBACK;
  if (options.command == PublishCommand::ROLLBACK) {
    // Every player on the release taken back fetches the one put back: a
    // patch between the two, before the manifest that sends them.
    auto written = write_launcher_patches(options.output_dir,
                                          published_digest_path(options.output_dir, plan->manifest.sha256),
                                          plan->manifest.sha256, {plan->entry.rolled_back});
    if (!written) return std::unexpected(written.error());
    for (const PatchOutcome& patch : *written) {
      // Only patches that were written (non-empty served_path) are recorded as patches_from in the
      // ledger entry.
      if (!patch.served_path.empty()) plan->entry.patches_from.push_back(patch.from_sha256);
    }
    if (patches != nullptr) *patches = *written;
  }
  // Builds that know only the fixed name follow the release everyone gets.
  if (new_release_for_everyone) {
    // PROMOTE and HALT leave the fixed-name launcher as it is; only a new release for everyone
    // moves it.
    if (auto placed = place_fixed_launcher(options, plan->manifest.sha256); !placed) {
      return std::unexpected(placed.error());
    }
  }
  // The manifest is placed last, after its signature, the rollback patch and the fixed-name
  // launcher.
  if (auto placed = place_manifest(options, *draft); !placed) return std::unexpected(placed.error());

  plan->entry.manifest_sha256 = draft->sha256;
  // The entry now carries the draft manifest's digest; record_and_prune writes it and fills
  // `removed` when that pointer is given.
  if (auto recorded = record_and_prune(options, *tree, std::move(plan->entry), removed); !recorded) {
    return std::unexpected(recorded.error());
  }
  return StepOutcome{plan->manifest, plan->replaced_version, false};
}

}  // namespace lv
