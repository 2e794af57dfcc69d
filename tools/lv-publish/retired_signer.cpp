#include "retired_signer.hpp"

#include <algorithm>

#include "formats/key_statement.hpp"
#include "formats/manifest_signature.hpp"
#include "tree_key_chain.hpp"

namespace lv {

Result<void> refuse_retired_signer(const std::string& output_dir, const std::string& signature_path,
                                   const std::string& key_file, const std::string& what) {
  auto chain = read_tree_key_chain(output_dir);
  if (!chain) {
    return std::unexpected(
        fail(chain.error().message + ", so the signing key cannot be checked against them", chain.error()));
  }
  if (chain->empty()) return {};
  auto signature_text = read_tree_file(signature_path, MANIFEST_SIGNATURE_CAP);
  if (!signature_text) return std::unexpected(signature_text.error());
  auto signature = parse_minisign_signature(*signature_text);
  if (!signature) {
    return std::unexpected(fail("minisign wrote a signature of " + what +
                                " that cannot be read: " + describe_chain(signature.error())));
  }
  // A key retired by any statement stays retired for every player who
  // followed that one, whatever later statements say.
  const ChainKeys keys = chain_keys(*chain);
  const auto retired = std::ranges::find_if(
      keys.retired, [&](const ChainKeys::Retirement& r) { return r.key_id == signature->key_id; });
  if (retired == keys.retired.end()) return {};
  std::string next;
  for (const MinisignPublicKey& key : keys.still_trusted) {
    next += (next.empty() ? "" : ", ") + format_key_id(key.key_id);
  }
  return std::unexpected(fail(key_file + " (key " + format_key_id(signature->key_id) +
                              ") is retired by the key statement in " + output_dir + " issued " +
                              std::to_string(retired->issued) + ": players who followed it refuse " + what +
                              " it signs; " +
                              (next.empty() ? std::string("no key the statements add is trusted still")
                                            : "sign with a key the statements still trust (" + next + ")")));
}

}  // namespace lv
