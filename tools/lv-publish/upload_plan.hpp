#pragma once

#include <string>
#include <vector>

#include "release_ledger.hpp"

namespace lv {

// One step of sending a published tree to a remote.
struct UploadStep {
  enum class Kind { SEND, REMOVE };
  Kind kind = Kind::SEND;
  std::string path;  // relative to the tree's root
  bool operator==(const UploadStep&) const = default;
};

// The only order that never shows a player a manifest without its files:
// every digest-named file the ledger keeps (launchers, stable and staged,
// the patches to them and the manifests' own signatures, the live release's
// last), every key statement kept by its digest (oldest first, each with
// its signature), the newest at keys.txt and its signature when there is
// one, then the fixed-name launcher, the manifest, the fixed-name signature
// (when the live release is signed), the ledger, and the removals of what
// the ledger pruned last, once no manifest being uploaded names them.
[[nodiscard]] std::vector<UploadStep> upload_plan(const ReleaseLedger& ledger);

}  // namespace lv
