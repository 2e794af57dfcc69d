#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "formats/manifest_signature.hpp"
#include "release_ledger.hpp"
#include "served_file.hpp"

namespace lv {

// How a check reaches one URL: through the CDN, as a player does.
using ServedFetch = std::function<Result<ServedFile>(const std::string& url)>;

struct CheckRequest {
  std::string base_url;
  // The studio's public keys: with one, each signature is verified against
  // the manifest; without, the two signatures must at least be one file.
  std::vector<MinisignPublicKey> keys;
  // The tree's ledger, when given: the live manifest must be its newest.
  std::optional<ReleaseLedger> ledger;
};

// What a player would get, one line per file, and what to purge.
struct CheckReport {
  std::vector<std::string> lines;  // "ok   ..." or "FAIL ..."
  std::vector<std::string> purge;  // URLs an edge holds wrong copies of
  bool ok = true;
};

// Fetches the live manifest, its digest-named and fixed signatures, and the
// launcher at its digest name and at the fixed name, and judges each as a
// player would: a cut or wrong file (its size and digest against the
// manifest's), a signature that does not match the manifest, a manifest
// naming a missing file, or (with the ledger) an edge still serving an
// older manifest.
[[nodiscard]] CheckReport check_release(const CheckRequest& request, const ServedFetch& fetch);

}  // namespace lv
