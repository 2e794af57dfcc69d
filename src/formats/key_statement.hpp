#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "formats/manifest_signature.hpp"

namespace lv {

// A key statement moves players to a new signing key without a new build:
// signed (minisign, like a manifest) by a key they already trust, it adds
// keys and may retire keys. The server keeps it beside the manifest.
inline constexpr std::string_view KEY_STATEMENT_NAME = "keys.txt";
inline constexpr std::string_view KEY_STATEMENT_SIGNATURE_NAME = "keys.txt.minisig";
// A real statement is a few hundred bytes.
inline constexpr std::size_t KEY_STATEMENT_CAP = std::size_t{16} << 10;

// Every statement the studio issued stays on the server under the SHA-256
// of its text (see KEY_STATEMENT_DIR_NAME), and the signature of each names
// the one before it in its trusted comment, "timestamp:N<TAB>previous:HEX":
// a signed field that builds from before the chain already take and pass
// over, so the newest statement at KEY_STATEMENT_NAME reads for them as it
// always did. The chain's first statement has no such field.
inline constexpr std::string_view KEY_STATEMENT_PREVIOUS_FIELD = "previous:";
// How far a player walks back from the newest statement: the statements
// (the newest included) and the bytes of their texts and signatures
// together. A studio rotates every few years; a server that sends more is
// broken or hostile.
inline constexpr std::size_t KEY_CHAIN_DEPTH = 32;
inline constexpr std::size_t KEY_CHAIN_BYTES_CAP = std::size_t{128} << 10;

// What a refused statement says, as the outermost message.
inline constexpr std::string_view KEY_STATEMENT_INVALID = "key statement is not valid";
inline constexpr std::string_view KEY_STATEMENT_NOT_NEWER =
    "key statement is not newer than the accepted one";
inline constexpr std::string_view KEY_STATEMENT_OTHER_KEY = "key statement signed by another key";
inline constexpr std::string_view KEY_STATEMENT_RETIRED_KEY = "key statement signed by a retired key";
// Why a walk back along the chain stopped short: a statement it names is
// missing, not the one named, or named twice; or the chain is longer than a
// player walks.
inline constexpr std::string_view KEY_CHAIN_BROKEN = "key statement chain is broken";
inline constexpr std::string_view KEY_CHAIN_TOO_LONG = "key statement chain is longer than a player walks";

// The statement's text, one item a line, each ended by a line feed:
//   lv-prelauncher key statement 1
//   issued N          (seconds since 1970; a later statement has a larger N)
//   add KEY           (a minisign public key's base64 line)
//   retire KEY
// with at least one "add" or "retire" line.
struct KeyStatement {
  std::uint64_t issued = 0;
  std::vector<MinisignPublicKey> add;
  std::vector<MinisignPublicKey> retire;
  bool operator==(const KeyStatement&) const = default;
};

[[nodiscard]] std::string encode_key_statement(const KeyStatement& statement);
// Exactly the form above; anything else fails (KEY_STATEMENT_INVALID).
[[nodiscard]] Result<KeyStatement> decode_key_statement(std::string_view text);

// The base64 line of a public key, as minisign writes it.
[[nodiscard]] std::string format_minisign_public_key(const MinisignPublicKey& key);

// The keys an install has come to trust beyond the ones it was built with,
// from the statements it accepted: the newest statement's time, the keys
// added, and the key ids retired (a retired id is never trusted again, built
// in or added, whatever a later statement says).
struct TrustedKeys {
  std::uint64_t issued = 0;
  std::vector<MinisignPublicKey> added;
  std::vector<MinisignKeyId> retired;
  bool operator==(const TrustedKeys&) const = default;
};

// The keys a signature may be made by: those built in and those added, less
// every retired one.
[[nodiscard]] std::vector<MinisignPublicKey> effective_signing_keys(
    std::span<const MinisignPublicKey> built_in, const TrustedKeys& trusted);

// Checks `statement_text` under `signature_text` against the keys trusted
// now, refuses one not issued after the accepted one
// (KEY_STATEMENT_NOT_NEWER), and returns what is trusted after it. A key
// the statement adds that is retired (by it or earlier) stays out. A
// signature by a key retired here fails as KEY_STATEMENT_RETIRED_KEY, one
// by any other key not trusted as KEY_STATEMENT_OTHER_KEY (both naming the
// key), any other bad signature as the signature check says.
[[nodiscard]] Result<TrustedKeys> accept_key_statement(std::string_view statement_text,
                                                       std::string_view signature_text,
                                                       std::span<const MinisignPublicKey> built_in,
                                                       const TrustedKeys& trusted);

// The statement a signature's trusted comment links back to: the digest
// of its one `previous:` field (fields are separated by tabs); none without
// one. A second field, or one that is not 64 lower-case hex digits, fails
// (KEY_STATEMENT_INVALID).
[[nodiscard]] Result<std::optional<std::string>> key_statement_previous(std::string_view trusted_comment);

// The trusted comment a statement issued at `issued` is signed with, linked
// to the statement with the text digest `previous` (none: the chain's first).
[[nodiscard]] std::string key_statement_trusted_comment(std::uint64_t issued,
                                                        const std::optional<std::string>& previous);

// One statement as served: its text, its `.minisig`, and the SHA-256 of the
// text (lower-case hex), the name it is kept under.
struct SignedKeyStatement {
  std::string text;
  std::string signature;
  std::string sha256;
  bool operator==(const SignedKeyStatement&) const = default;
};

// Where a walk finds the statement whose text has the digest given (its
// text and signature; `sha256` is filled in by the walk): none when there
// is no such file; a failure when it could not be asked for, of kind
// BOUND_EXCEEDED when the walk's own budget ran out (it then ends the walk
// as it is, as a chain too long).
using KeyStatementSource =
    std::function<Result<std::optional<SignedKeyStatement>>(const std::string& sha256_hex)>;

// The statements a walk found, newest first, and why it stopped short of
// the chain's first statement, if it did (KEY_CHAIN_BROKEN or
// KEY_CHAIN_TOO_LONG, the detail as cause).
struct KeyStatementChain {
  std::vector<SignedKeyStatement> statements;
  std::optional<Failure> cut;
};

// Walks back from `newest` (whose `sha256` it fills in) along each
// signature's `previous:` link, taking each statement from `source`. It
// stops after the chain's first statement, before a statement issued at or
// before `accepted_issued` (what the install holds already), after
// `max_statements`, or where the chain cannot be read further: a statement
// missing, one whose text is not the one its successor names, one named
// twice, one whose link or text does not read. Nothing is verified here but
// the digests: a statement counts only once accept_key_statement_chain took
// it.
[[nodiscard]] KeyStatementChain walk_key_statement_chain(SignedKeyStatement newest,
                                                         const KeyStatementSource& source,
                                                         std::uint64_t accepted_issued,
                                                         std::size_t max_statements = KEY_CHAIN_DEPTH);

// What following a chain left: what is trusted after it, how many of its
// statements were taken, and why each later one that was not was refused
// (oldest first): statements older than the first one taken were signed by
// keys this install never trusted, and say nothing to it.
struct ChainAcceptance {
  TrustedKeys trusted;
  std::size_t accepted = 0;
  std::vector<Failure> refused;
};

// Accepts the chain's statements oldest first, each as accept_key_statement
// does under what is trusted after the ones before it, so a key retired
// anywhere in the chain can sign nothing after that point, whatever it
// signed. A refused statement is passed over (its successors may still
// hold). Fails when none is taken: with the walk's cut when there was one
// (it explains why), else with the newest statement's refusal.
[[nodiscard]] Result<ChainAcceptance> accept_key_statement_chain(const KeyStatementChain& chain,
                                                                 std::span<const MinisignPublicKey> built_in,
                                                                 const TrustedKeys& trusted);

}  // namespace lv
