/*
 * Refuses to publish a signature whose signing key the tree's key statement retires.
 * refuse_retired_signer reads the statement at its served path under `output_dir` and decodes it,
 * then reads and parses the minisign signature, and checks the signature's key id against each key
 * the statement retires. A match fails with a message that names the retired key and the keys the
 * statement adds. read_capped does both reads, so each file is opened as a regular file and read
 * under its own size cap.
 */
#include "retired_signer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/fd_io.hpp"
#include "core/regular_file.hpp"
#include "formats/key_statement.hpp"
#include "formats/manifest_signature.hpp"
#include "formats/server_layout.hpp"
#include "install/install_paths.hpp"

namespace lv {

namespace {

// Reads the whole regular file with read_all bounded by `cap`; either failure is wrapped with
// `path` so the message says which of the two files could not be read.
Result<std::string> read_capped(const std::string& path, std::size_t cap) {
  auto fd = open_regular_for_reading(path);
  if (!fd) return std::unexpected(fail("cannot read " + path + ": " + fd.error().message, fd.error()));
  auto text = read_all(fd->get(), cap);
  if (!text) return std::unexpected(fail("cannot read " + path + ": " + text.error().message, text.error()));
  return text;
}

}  // namespace

Result<void> refuse_retired_signer(const std::string& output_dir, const std::string& signature_path,
                                   const std::string& key_file, const std::string& what) {
  const std::string statement_path = join_path(output_dir, served_file_path(KEY_STATEMENT_NAME));
  struct stat st{};
  // Only a statement that lstat reports as missing (ENOENT) lets every signer pass; any other
  // lstat error falls through to the read below, whose failure is returned.
  if (::lstat(statement_path.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto text = read_capped(statement_path, KEY_STATEMENT_CAP);
  if (!text) return std::unexpected(text.error());
  auto statement = decode_key_statement(*text);
  if (!statement) {
    return std::unexpected(fail("the key statement " + statement_path + " cannot be read (" +
                                describe_chain(statement.error()) +
                                "), so the signing key cannot be checked against it: restore it"));
  }
  auto signature_text = read_capped(signature_path, MANIFEST_SIGNATURE_CAP);
  if (!signature_text) return std::unexpected(signature_text.error());
  auto signature = parse_minisign_signature(*signature_text);
  if (!signature) {
    return std::unexpected(fail("minisign wrote a signature of " + what +
                                " that cannot be read: " + describe_chain(signature.error())));
  }
  // Matching is by key id alone: a signature made by any key in the retire list is refused.
  const bool retired = std::ranges::any_of(
      statement->retire, [&](const MinisignPublicKey& key) { return key.key_id == signature->key_id; });
  if (!retired) return {};
  std::string next;
  for (const MinisignPublicKey& key : statement->add) {
    // Joins the added key ids with ", " for the message; a statement that adds no key leaves the
    // parentheses empty.
    next += (next.empty() ? "" : ", ") + format_key_id(key.key_id);
  }
  return std::unexpected(fail(key_file + " (key " + format_key_id(signature->key_id) +
                              ") is retired by the key statement in " + output_dir + " (issued " +
                              std::to_string(statement->issued) + "): players who followed it refuse " +
                              what + " it signs; sign with the key the statement adds (" + next + ")"));
}

}  // namespace lv
