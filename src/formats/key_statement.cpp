/*
 * Turns key statements to and from their line-by-line text and applies them to the set of keys an
 * install trusts. accept_key_statement checks one signed statement against the keys trusted now
 * and returns the trust that follows from it. walk_key_statement_chain starts from the newest
 * statement and follows the hash link in each signature's trusted comment back to older ones. It
 * collects them newest first, without verifying anything, and records in `cut` why it stopped
 * early. accept_key_statement_chain then applies the collected statements oldest first, passing
 * each result on as the trust the next one is checked against.
 */
#include "formats/key_statement.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "core/decimal.hpp"
#include "formats/file_digest.hpp"
#include "formats/server_layout.hpp"

namespace lv {
namespace {

// The "add " and "retire " prefixes include their space, so a line such as "addKEY" matches
// neither and is refused.
constexpr std::string_view HEADER = "lv-prelauncher key statement 1";
constexpr std::string_view ISSUED = "issued ";
constexpr std::string_view ADD = "add ";
constexpr std::string_view RETIRE = "retire ";

// Every decoding fault is reported with the SIGNATURE kind, under KEY_STATEMENT_INVALID as the
// outer message, with the detail nested inside it.
Failure invalid(std::string detail) {
  return fail(FailureKind::SIGNATURE, std::string(KEY_STATEMENT_INVALID), fail(std::move(detail)));
}

// Keys are matched by id alone, so any key whose id is in the retired list counts as retired,
// whatever its key bytes.
bool is_retired(const MinisignKeyId& id, std::span<const MinisignKeyId> retired) {
  return std::ranges::find(retired, id) != retired.end();
}

// Only exactly 64 characters of 0-9 and a-f pass; upper-case hex is refused rather than folded to
// lower case.
bool is_lower_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Failure chain_broken(std::string detail) {
  return fail(FailureKind::SIGNATURE, std::string(KEY_CHAIN_BROKEN), fail(std::move(detail)));
}

// The link a statement's signature carries, read before anything is
// verified: only to find the next statement to fetch.
Result<std::optional<std::string>> signed_link(const SignedKeyStatement& statement) {
  // The signature is only parsed here, never verified; a signature that cannot be parsed ends the
  // walk.
  Result<MinisignSignature> signature = parse_minisign_signature(statement.signature);
  if (!signature) return std::unexpected(std::move(signature.error()));
  return key_statement_previous(signature->trusted_comment);
}

}  // namespace

// The raw key is 2 + 8 + 32 = 42 bytes. Its base64 takes ((42 + 2) / 3) * 4 = 56 characters, plus
// one for the NUL that EVP_EncodeBlock writes. The resize then drops that NUL by keeping the 56
// characters the call returns.
std::string format_minisign_public_key(const MinisignPublicKey& key) {
  std::array<unsigned char, 2 + 8 + 32> raw{};
  raw[0] = 'E';
  raw[1] = 'd';
  std::ranges::copy(key.key_id, raw.begin() + 2);
  std::ranges::copy(key.key, raw.begin() + 10);
  std::string out(((raw.size() + 2) / 3) * 4 + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw.data(), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Writes the header, the issued line, every add line and then every retire line, each ended by a
// line feed, which is the layout decode_key_statement reads.
std::string encode_key_statement(const KeyStatement& statement) {
  std::string out(HEADER);
  out += "\n";
  out += ISSUED;
  out += std::to_string(statement.issued) + "\n";
  for (const MinisignPublicKey& k : statement.add)
    out += std::string(ADD) + format_minisign_public_key(k) + "\n";
  for (const MinisignPublicKey& k : statement.retire) {
    out += std::string(RETIRE) + format_minisign_public_key(k) + "\n";
  }
  return out;
}

// The size cap is checked before any parsing, and the final line feed is required. That line feed
// means find() always finds a '\n', so `end` is never npos. For "HEADER\nissued 5\nadd K\n", index
// 0 is the header, index 1 is the issued line and index 2 is an add line. Messages give index + 1
// as the line number.
Result<KeyStatement> decode_key_statement(std::string_view text) {
  if (text.size() > KEY_STATEMENT_CAP) return std::unexpected(invalid("key statement too long"));
  if (!text.ends_with('\n')) return std::unexpected(invalid("a key statement ends with a line feed"));
  KeyStatement statement;
  std::size_t index = 0;
  bool have_issued = false;
  for (std::size_t start = 0; start < text.size(); ++index) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // The first line must equal the header exactly; nothing else may come before it.
    if (index == 0) {
      if (line != HEADER) return std::unexpected(invalid("not a key statement"));
      continue;
    }
    // The issued line is accepted only in second place. A document that is the header alone leaves
    // the loop with have_issued false.
    if (index == 1) {
      const std::optional<std::uint64_t> issued =
          line.starts_with(ISSUED) ? parse_decimal(line.substr(ISSUED.size())) : std::nullopt;
      if (!issued) {
        return std::unexpected(invalid("the second line is not \"issued N\""));
      }
      statement.issued = *issued;
      have_issued = true;
      continue;
    }
    // Add and retire lines may be mixed in any order after the issued line. Each kind keeps its
    // own order, and duplicates are not refused here.
    const bool add = line.starts_with(ADD);
    if (!add && !line.starts_with(RETIRE)) {
      return std::unexpected(
          invalid("line " + std::to_string(index + 1) + " is neither \"add\" nor \"retire\""));
    }
    auto key = parse_minisign_public_key(line.substr(add ? ADD.size() : RETIRE.size()));
    if (!key) {
      return std::unexpected(invalid("line " + std::to_string(index + 1) + ": " + key.error().message));
    }
    (add ? statement.add : statement.retire).push_back(*key);
  }
  if (!have_issued) return std::unexpected(invalid("no \"issued\" line"));
  if (statement.add.empty() && statement.retire.empty()) {
    return std::unexpected(invalid("the statement neither adds nor retires a key"));
  }
  return statement;
}

// Built-in keys come first, then the added ones. A key equal to one already listed is skipped, and
// any key whose id is retired is left out.
std::vector<MinisignPublicKey> effective_signing_keys(std::span<const MinisignPublicKey> built_in,
                                                      const TrustedKeys& trusted) {
  std::vector<MinisignPublicKey> keys;
  for (const auto& group : {built_in, std::span<const MinisignPublicKey>(trusted.added)}) {
    for (const MinisignPublicKey& k : group) {
      if (!is_retired(k.key_id, trusted.retired) && std::ranges::find(keys, k) == keys.end())
        keys.push_back(k);
    }
  }
  return keys;
}

Result<TrustedKeys> accept_key_statement(std::string_view statement_text, std::string_view signature_text,
                                         std::span<const MinisignPublicKey> built_in,
                                         const TrustedKeys& trusted) {
  // Only a key trusted now may speak: a retired key's statement fails here
  // like a stranger's, so a stolen retired key cannot add keys back. Which
  // of the two it was is said, for the log.
  const std::vector<MinisignPublicKey> keys = effective_signing_keys(built_in, trusted);
  // This check runs only when the signature parses. An unparseable signature goes on to
  // verify_manifest_signature, which reports it in its own words.
  if (auto sig = parse_minisign_signature(signature_text);
      sig &&
      std::ranges::none_of(keys, [&](const MinisignPublicKey& k) { return k.key_id == sig->key_id; })) {
    const bool retired = is_retired(sig->key_id, trusted.retired);
    return std::unexpected(fail(FailureKind::SIGNATURE,
                                std::string(retired ? KEY_STATEMENT_RETIRED_KEY : KEY_STATEMENT_OTHER_KEY),
                                fail("signed by key " + format_key_id(sig->key_id))));
  }
  if (auto verified = verify_manifest_signature(statement_text, signature_text, keys); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  // The text is decoded only after its signature has verified, so unsigned content is never read.
  auto statement = decode_key_statement(statement_text);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // Issue times must rise strictly: with 100 accepted, a statement issued 100 is refused.
  if (statement->issued <= trusted.issued) {
    return std::unexpected(fail(FailureKind::SIGNATURE, std::string(KEY_STATEMENT_NOT_NEWER),
                                fail("issued " + std::to_string(statement->issued) + ", accepted " +
                                     std::to_string(trusted.issued))));
  }
  TrustedKeys next = trusted;
  next.issued = statement->issued;
  for (const MinisignPublicKey& k : statement->retire) {
    if (!is_retired(k.key_id, next.retired)) next.retired.push_back(k.key_id);
  }
  for (const MinisignPublicKey& k : statement->add) {
    if (std::ranges::find(next.added, k) == next.added.end()) next.added.push_back(k);
  }
  // This removes a key that is added and retired by the same statement, or added now but retired
  // earlier. Built-in keys are never in `added`; they are filtered out later by
  // effective_signing_keys.
  std::erase_if(next.added, [&](const MinisignPublicKey& k) { return is_retired(k.key_id, next.retired); });
  return next;
}

// No link means the statement starts the chain. A link given twice is refused rather than one copy
// being chosen.
Result<std::optional<std::string>> key_statement_previous(std::string_view trusted_comment) {
  const std::vector<std::string_view> links =
      trusted_comment_fields(trusted_comment, KEY_STATEMENT_PREVIOUS_FIELD);
  if (links.size() > 1) return std::unexpected(invalid("the signature links to more than one statement"));
  if (links.empty()) return std::optional<std::string>{};
  if (!is_lower_sha256_hex(links.front())) {
    return std::unexpected(invalid("the signature's link is not 64 lower-case hex digits"));
  }
  return std::optional<std::string>(links.front());
}

// For issued 42 with no previous link the comment is "timestamp:42". A link is appended after a
// tab, as the field name followed by the hex digest.
std::string key_statement_trusted_comment(std::uint64_t issued, const std::optional<std::string>& previous) {
  std::string comment = "timestamp:" + std::to_string(issued);
  if (previous) comment += "\t" + std::string(KEY_STATEMENT_PREVIOUS_FIELD) + *previous;
  return comment;
}

// The walk stops cleanly when a statement has no link, or when an earlier statement was issued no
// later than `accepted_issued`. Every other stop sets `cut`, and the statements gathered before it
// are kept.
KeyStatementChain walk_key_statement_chain(SignedKeyStatement newest, const KeyStatementSource& source,
                                           std::uint64_t accepted_issued, std::size_t max_statements) {
  KeyStatementChain chain;
  Result<std::string> digest = bytes_sha256_hex(newest.text);
  if (!digest) {
    chain.cut = fail(std::string(KEY_CHAIN_BROKEN), std::move(digest.error()));
    return chain;
  }
  newest.sha256 = std::move(*digest);
  // Each digest is recorded as it is taken, so a link back to any statement already gathered is
  // reported as a loop instead of walking forever.
  std::set<std::string> seen{newest.sha256};
  chain.statements.push_back(std::move(newest));
  for (;;) {
    // A link that cannot be read ends the walk; the newest statement's is
    // the forward check's to name, as its signature is unreadable too.
    Result<std::optional<std::string>> previous = signed_link(chain.statements.back());
    if (!previous) {
      if (chain.statements.size() > 1) {
        chain.cut = fail(FailureKind::SIGNATURE, std::string(KEY_CHAIN_BROKEN),
                         fail(served_key_statement_signature_path(chain.statements.back().sha256),
                              std::move(previous.error())));
      }
      return chain;
    }
    if (!*previous) return chain;
    const std::string& want = **previous;
    const std::string path = served_key_statement_path(want);
    if (seen.contains(want)) {
      chain.cut = chain_broken(path + " is named twice (a loop)");
      return chain;
    }
    // With max_statements 3, the newest statement and two earlier ones are gathered, and a third
    // link ends the walk as KEY_CHAIN_TOO_LONG.
    if (chain.statements.size() >= max_statements) {
      chain.cut = fail(FailureKind::SIGNATURE, std::string(KEY_CHAIN_TOO_LONG),
                       fail("walked back " + std::to_string(max_statements) + " statements to " + path));
      return chain;
    }
    Result<std::optional<SignedKeyStatement>> got = source(want);
    // A BOUND_EXCEEDED failure from the source is passed on as it is. Every other failure is
    // wrapped under KEY_CHAIN_BROKEN with the path of the statement asked for.
    if (!got) {
      chain.cut = got.error().kind == FailureKind::BOUND_EXCEEDED
                      ? std::move(got.error())
                      : fail(std::string(KEY_CHAIN_BROKEN), fail(path, std::move(got.error())));
      return chain;
    }
    if (!*got) {
      chain.cut = chain_broken(path + " is missing");
      return chain;
    }
    SignedKeyStatement earlier = std::move(**got);
    Result<std::string> earlier_digest = bytes_sha256_hex(earlier.text);
    if (!earlier_digest) {
      chain.cut = fail(std::string(KEY_CHAIN_BROKEN), std::move(earlier_digest.error()));
      return chain;
    }
    // The fetched text must hash to the digest the link asked for, which ties each older statement
    // to its newer one.
    if (*earlier_digest != want) {
      chain.cut = chain_broken(path + " holds another statement (sha256 " + *earlier_digest + ")");
      return chain;
    }
    Result<KeyStatement> decoded = decode_key_statement(earlier.text);
    if (!decoded) {
      chain.cut =
          fail(FailureKind::SIGNATURE, std::string(KEY_CHAIN_BROKEN), fail(path, std::move(decoded.error())));
      return chain;
    }
    // The install took this one (or a later one) already: what it holds
    // says all that came before.
    if (decoded->issued <= accepted_issued) return chain;
    earlier.sha256 = want;
    seen.insert(want);
    chain.statements.push_back(std::move(earlier));
  }
}

// Each statement is tried against the trust reached so far, and acceptance continues past a
// refusal. With the chain [C, B, A], newest first: if A is refused, B accepted and C refused, the
// result has accepted 1 and holds C's refusal. A's refusal is dropped, because it came before any
// statement was accepted.
Result<ChainAcceptance> accept_key_statement_chain(const KeyStatementChain& chain,
                                                   std::span<const MinisignPublicKey> built_in,
                                                   const TrustedKeys& trusted) {
  ChainAcceptance outcome{.trusted = trusted, .accepted = 0, .refused = {}};
  std::optional<Failure> newest_refused;
  for (auto s = chain.statements.rbegin(); s != chain.statements.rend(); ++s) {
    Result<TrustedKeys> next = accept_key_statement(s->text, s->signature, built_in, outcome.trusted);
    if (next) {
      outcome.trusted = std::move(*next);
      ++outcome.accepted;
    } else if (outcome.accepted > 0) {
      outcome.refused.push_back(std::move(next.error()));
    } else if (std::next(s) == chain.statements.rend()) {
      newest_refused = std::move(next.error());
    }
  }
  // When nothing is accepted, the walk's cut is reported first, then the newest statement's
  // refusal, and "no statement" only for an empty chain.
  if (outcome.accepted == 0) {
    if (chain.cut) return std::unexpected(*chain.cut);
    if (newest_refused) return std::unexpected(std::move(*newest_refused));
    return std::unexpected(chain_broken("no statement"));
  }
  return outcome;
}

}  // namespace lv
