#pragma once

#include <cstdint>
#include <string>

#include "core/failure.hpp"
#include "release_ledger.hpp"

namespace lv {

// "DIR/launcher/linux/releases.json".
[[nodiscard]] std::string published_ledger_path(std::string_view output_dir);

// The tree's ledger. A tree without one (written by an earlier lv-publish,
// or copied in by hand) is adopted: its live manifest becomes the newest
// entry, with the signing time of the signature beside it, and each other
// file in sha256/ an older entry, oldest by modification time first (the
// only hint there is). Every digest-named file is hashed first: a file whose
// bytes do not match its name fails the adoption rather than be trusted.
// Adopted entries are stamped `now`, so none is pruned before the keep-for
// period has passed. An empty tree gives an empty ledger.
[[nodiscard]] Result<ReleaseLedger> load_or_adopt_ledger(const std::string& output_dir, std::int64_t now);

// Replaces the ledger in one step (a temporary of this run, flushed, renamed).
[[nodiscard]] Result<void> save_ledger(const std::string& output_dir, const ReleaseLedger& ledger);

}  // namespace lv
