/*
 * Reads the chain of signed key statements the tree holds and works out which keys it adds,
 * retires and still trusts. read_tree_key_chain starts at keys.txt and its signature. It lets
 * walk_key_statement_chain pull each earlier statement from the tree by digest through the in_tree
 * callback. It then decodes every statement and the key id that signed it, and returns them oldest
 * first. chain_keys folds that list into ChainKeys. Every read problem becomes one failure that
 * names the key statement folder and keys.txt to restore.
 */
#include "tree_key_chain.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/fd_io.hpp"
#include "core/regular_file.hpp"
#include "formats/manifest_signature.hpp"
#include "formats/server_layout.hpp"
#include "install/install_paths.hpp"

namespace lv {

namespace {

// What the tree holds at `path`; none when nothing is there.
Result<std::optional<std::string>> read_if_there(const std::string& path, std::size_t cap) {
  // Only an ENOENT failure means nothing is there; any other read failure is passed on.
  auto text = read_tree_file(path, cap);
  if (!text && is_os_error(text.error(), ENOENT)) return std::optional<std::string>{};
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Failure unreadable_chain(const std::string& output_dir, const Failure& why) {
  // describe_chain(why) puts the underlying failure's text into the message, and why is also kept
  // as its cause.
  return fail("the key statements in " + output_dir + " cannot be read (" + describe_chain(why) +
                  "): restore " + join_path(output_dir, served_key_statement_dir()) +
                  " and keys.txt as lv-publish wrote them",
              why);
}

}  // namespace

std::string published_key_statement_path(const std::string& output_dir) {
  return join_path(output_dir, served_file_path(KEY_STATEMENT_NAME));
}

std::string published_key_statement_signature_path(const std::string& output_dir) {
  return join_path(output_dir, served_file_path(KEY_STATEMENT_SIGNATURE_NAME));
}

// Both failures name the path and keep the underlying failure chained; read_if_there inspects that
// result for ENOENT.
Result<std::string> read_tree_file(const std::string& path, std::size_t cap) {
  auto fd = open_regular_for_reading(path);
  if (!fd) return std::unexpected(fail("cannot read " + path + ": " + fd.error().message, fd.error()));
  auto text = read_all(fd->get(), cap);
  if (!text) return std::unexpected(fail("cannot read " + path + ": " + text.error().message, text.error()));
  return text;
}

Result<std::vector<TreeKeyStatement>> read_tree_key_chain(const std::string& output_dir) {
  // One byte over the caps: a longer file then reads as too long, not as
  // a shorter statement.
  auto text = read_if_there(published_key_statement_path(output_dir), KEY_STATEMENT_CAP + 1);
  if (!text) return std::unexpected(unreadable_chain(output_dir, text.error()));
  // No keys.txt means the tree has no key statements, which gives an empty chain, not an error.
  // Once keys.txt is there its signature must be too, so a missing signature fails.
  if (!*text) return std::vector<TreeKeyStatement>{};
  auto signature =
      read_tree_file(published_key_statement_signature_path(output_dir), MANIFEST_SIGNATURE_CAP + 1);
  if (!signature) return std::unexpected(unreadable_chain(output_dir, signature.error()));

  const KeyStatementSource in_tree =
      [&](const std::string& sha256) -> Result<std::optional<SignedKeyStatement>> {
    auto earlier_text =
        read_if_there(join_path(output_dir, served_key_statement_path(sha256)), KEY_STATEMENT_CAP + 1);
    if (!earlier_text) return std::unexpected(earlier_text.error());
    if (!*earlier_text) return std::optional<SignedKeyStatement>{};
    auto earlier_signature = read_tree_file(
        join_path(output_dir, served_key_statement_signature_path(sha256)), MANIFEST_SIGNATURE_CAP + 1);
    if (!earlier_signature) return std::unexpected(earlier_signature.error());
    return SignedKeyStatement{
        .text = std::move(**earlier_text), .signature = std::move(*earlier_signature), .sha256 = {}};
  };
  const KeyStatementChain walked =
      walk_key_statement_chain({.text = std::move(**text), .signature = std::move(*signature), .sha256 = {}},
                               in_tree, 0, std::numeric_limits<std::size_t>::max());
  // A walk that reports a cut fails the whole read, with the cut as its cause.
  if (walked.cut) return std::unexpected(unreadable_chain(output_dir, *walked.cut));

  std::vector<TreeKeyStatement> chain;
  // Iterating the walked list in reverse leaves chain oldest first, so chain.back() is the newest,
  // the one read at keys.txt.
  for (auto s = walked.statements.rbegin(); s != walked.statements.rend(); ++s) {
    // kept_by_digest starts true for every statement; only the newest one's is updated below, from
    // whether its copy by digest exists.
    TreeKeyStatement kept{.files = *s, .statement = {}, .signed_by = {}, .kept_by_digest = true};
    auto decoded = decode_key_statement(s->text);
    if (!decoded) return std::unexpected(unreadable_chain(output_dir, decoded.error()));
    kept.statement = std::move(*decoded);
    auto parsed = parse_minisign_signature(s->signature);
    if (!parsed) return std::unexpected(unreadable_chain(output_dir, parsed.error()));
    // signed_by is the key id the signature names.
    kept.signed_by = parsed->key_id;
    chain.push_back(std::move(kept));
  }
  // The newest is read at keys.txt; its copy by digest must be the same.
  TreeKeyStatement& newest = chain.back();
  auto copy = read_if_there(join_path(output_dir, served_key_statement_signature_path(newest.files.sha256)),
                            MANIFEST_SIGNATURE_CAP + 1);
  if (!copy) return std::unexpected(unreadable_chain(output_dir, copy.error()));
  // A missing copy by digest is allowed and recorded as kept_by_digest false; a copy that differs
  // from the signature beside keys.txt fails.
  newest.kept_by_digest = copy->has_value();
  if (*copy && **copy != newest.files.signature) {
    return std::unexpected(unreadable_chain(
        output_dir, fail(served_key_statement_signature_path(newest.files.sha256) +
                         " is not the signature at " + std::string(KEY_STATEMENT_SIGNATURE_NAME))));
  }
  return chain;
}

// Goes through the chain in the order given, which is oldest first from read_tree_key_chain. A key
// id retired in more than one statement keeps the issued time of the first statement that retired
// it. Keys added more than once are listed once, compared as whole keys.
ChainKeys chain_keys(const std::vector<TreeKeyStatement>& chain) {
  ChainKeys keys;
  std::vector<MinisignPublicKey> added;
  for (const TreeKeyStatement& s : chain) {
    for (const MinisignPublicKey& k : s.statement.retire) {
      if (std::ranges::none_of(keys.retired, [&](const auto& r) { return r.key_id == k.key_id; })) {
        keys.retired.push_back({k.key_id, s.statement.issued});
      }
    }
    for (const MinisignPublicKey& k : s.statement.add) {
      if (std::ranges::find(added, k) == added.end()) added.push_back(k);
    }
  }
  // A key stays trusted only if its id was never retired anywhere in the chain, even in a
  // statement before the one that added it. Example: A added in the first statement and retired in
  // the second gives retired {A, second's issued} and no A in still_trusted.
  for (const MinisignPublicKey& k : added) {
    if (std::ranges::none_of(keys.retired, [&](const auto& r) { return r.key_id == k.key_id; })) {
      keys.still_trusted.push_back(k);
    }
  }
  return keys;
}

}  // namespace lv
