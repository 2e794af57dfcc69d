#pragma once

#include <string>

#include "core/failure.hpp"

namespace lv {

// Refuses the signature at `signature_path` (a manifest's or a key
// statement's, about to be published in the tree at `output_dir`) when the
// tree's key statement retires the key that made it: every player who
// followed the statement refuses what that key signs, so the release would
// reach only those who never did. `key_file` and `what` name the signing
// key and the signed file in the refusal. A tree without a statement
// refuses nothing; one whose statement cannot be read refuses all.
[[nodiscard]] Result<void> refuse_retired_signer(const std::string& output_dir,
                                                 const std::string& signature_path,
                                                 const std::string& key_file, const std::string& what);

}  // namespace lv
