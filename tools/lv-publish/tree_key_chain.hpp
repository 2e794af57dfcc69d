#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "formats/key_statement.hpp"

namespace lv {

// One key statement of a published tree: as kept (text, signature, digest),
// as it reads, and the key that signed it.
struct TreeKeyStatement {
  SignedKeyStatement files;
  KeyStatement statement;
  MinisignKeyId signed_by{};
  // keys/<sha256>.txt and its signature are in the tree. Only the one
  // statement of a tree written before statements were chained lacks them,
  // until the next rotate-key puts them there.
  bool kept_by_digest = true;
};

// "DIR/launcher/linux/keys.txt" and its signature.
[[nodiscard]] std::string published_key_statement_path(const std::string& output_dir);
[[nodiscard]] std::string published_key_statement_signature_path(const std::string& output_dir);

// Reads a file of the tree whole, up to `cap` bytes (a longer one is cut
// there, and reads as what it is not); the failure names the file.
[[nodiscard]] Result<std::string> read_tree_file(const std::string& path, std::size_t cap);

// Every statement of the tree's chain, oldest first: walked back from
// keys.txt along each signature's link, each earlier one read from
// keys/<sha256>.txt. Empty when the tree has no keys.txt. Fails, naming
// what to restore, when the chain cannot be read whole: a statement
// missing, one with other bytes than its name says, one that does not read,
// or keys.txt and its copy by digest disagreeing on the signature.
[[nodiscard]] Result<std::vector<TreeKeyStatement>> read_tree_key_chain(const std::string& output_dir);

// The keys the chain retires, each with the statement that first did; and
// the keys it adds that no statement retires, in the order added.
struct ChainKeys {
  struct Retirement {
    MinisignKeyId key_id{};
    std::uint64_t issued = 0;
  };
  std::vector<Retirement> retired;
  std::vector<MinisignPublicKey> still_trusted;
};
[[nodiscard]] ChainKeys chain_keys(const std::vector<TreeKeyStatement>& chain);

}  // namespace lv
