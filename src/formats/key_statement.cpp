#include "formats/key_statement.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/decimal.hpp"

namespace lv {
namespace {

constexpr std::string_view HEADER = "lv-prelauncher key statement 1";
constexpr std::string_view ISSUED = "issued ";
constexpr std::string_view ADD = "add ";
constexpr std::string_view RETIRE = "retire ";

Failure invalid(std::string detail) {
  return fail(FailureKind::SIGNATURE, std::string(KEY_STATEMENT_INVALID), fail(std::move(detail)));
}

bool is_retired(const MinisignKeyId& id, std::span<const MinisignKeyId> retired) {
  return std::ranges::find(retired, id) != retired.end();
}

}  // namespace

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
    if (index == 0) {
      if (line != HEADER) return std::unexpected(invalid("not a key statement"));
      continue;
    }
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
  auto statement = decode_key_statement(statement_text);
  if (!statement) return std::unexpected(std::move(statement.error()));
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
  std::erase_if(next.added, [&](const MinisignPublicKey& k) { return is_retired(k.key_id, next.retired); });
  return next;
}

}  // namespace lv
