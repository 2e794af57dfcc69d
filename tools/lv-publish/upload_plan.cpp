/*
 * Turns a release ledger into ordered uploads and deletions: files of every kept release first,
 * then the key statement when one was issued, the fixed-name launcher, manifest, signature and
 * ledger, and last the removals for pruned releases. The shared `kept` set sends each path once
 * and stops a removal from deleting a file a kept release still names.
 */
#include "upload_plan.hpp"

#include <set>

#include "formats/key_statement.hpp"
#include "formats/launcher_manifest.hpp"
#include "formats/manifest_signature.hpp"
#include "formats/server_layout.hpp"

namespace lv {

std::vector<UploadStep> upload_plan(const ReleaseLedger& ledger) {
  std::vector<UploadStep> plan;
  // An empty ledger gives an empty plan, so not even the ledger is sent.
  if (ledger.releases.empty()) return plan;
  std::set<std::string> kept;
  const auto send = [&](const std::string& path) {
    // insert() reports false for a path already queued, so a launcher or patch shared by two
    // releases is sent once.
    if (kept.insert(path).second) plan.push_back({UploadStep::Kind::SEND, path});
  };
  for (const LedgerEntry& e : ledger.releases) {
    if (e.removed) continue;
    for (const std::string& launcher : release_launcher_paths(e)) send(launcher);
    for (const std::string& patch : release_patch_paths(e)) send(patch);
    if (const auto sig = release_signature_path(e)) send(*sig);
  }
  // back() is safe here because the empty ledger returned above.
  const LedgerEntry& live = ledger.releases.back();
  // Before any manifest: one signed by a new key is followed only through
  // the statement.
  if (ledger.key_statement_issued != 0) {
    send(served_file_path(KEY_STATEMENT_NAME));
    send(served_file_path(KEY_STATEMENT_SIGNATURE_NAME));
  }
  send(served_file_path(SERVED_LAUNCHER_NAME));
  send(served_file_path(MANIFEST_NAME));
  if (live.signed_at) send(served_file_path(MANIFEST_SIGNATURE_NAME));
  send(served_file_path(LEDGER_NAME));
  std::set<std::string> removed;
  for (const LedgerEntry& e : ledger.releases) {
    if (!e.removed) continue;
    std::vector<std::string> paths = release_launcher_paths(e);
    if (const auto sig = release_signature_path(e)) paths.push_back(*sig);
    for (const std::string& path : paths) {
      // `removed` stops a path named by two pruned releases from being removed twice.
      if (!kept.contains(path) && removed.insert(path).second) {
        plan.push_back({UploadStep::Kind::REMOVE, path});
      }
    }
    for (const std::string& patch : release_patch_paths(e)) {
      if (!kept.contains(patch) && removed.insert(patch).second) {
        plan.push_back({UploadStep::Kind::REMOVE, patch});
      }
    }
  }
  return plan;
}

}  // namespace lv
