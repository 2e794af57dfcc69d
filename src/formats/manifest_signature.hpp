#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "formats/launcher_manifest.hpp"

namespace lv {

// Signed manifests in minisign's format, so a studio signs its releases with
// the stock `minisign` tool and the build server alone cannot make players
// run other code. Verification uses OpenSSL's Ed25519 and BLAKE2b-512.

// The file fetched beside the manifest.
inline constexpr std::string_view MANIFEST_SIGNATURE_NAME = "manifest.json.minisig";

// A real signature file is under 300 bytes; minisign itself caps its
// comments at a few KiB. Anything bigger is not a signature.
inline constexpr std::size_t MANIFEST_SIGNATURE_CAP = std::size_t{16} << 10;
inline constexpr std::size_t UNTRUSTED_COMMENT_CAP = 1024;
inline constexpr std::size_t TRUSTED_COMMENT_CAP = 8192;

// The texts a failed check carries as its outermost message; the update
// sequence puts them where it puts an invalid manifest's text. The detail
// (which line, which rule) is kept as the cause.
inline constexpr std::string_view SIGNATURE_MISSING = "manifest signature missing";
inline constexpr std::string_view SIGNATURE_INVALID = "manifest signature is not valid";
inline constexpr std::string_view SIGNATURE_OTHER_KEY = "manifest signed by another key";
inline constexpr std::string_view SIGNATURE_NO_TIMESTAMP = "manifest signature has no timestamp";
inline constexpr std::string_view SIGNATURE_ROLLBACK =
    "manifest signature is older than the last accepted one";
inline constexpr std::string_view SIGNATURE_SAME_TIME_OTHER_MANIFEST =
    "manifest signed at the same time as another accepted one";

using MinisignKeyId = std::array<std::uint8_t, 8>;

// A minisign Ed25519 public key.
struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
  bool operator==(const MinisignPublicKey&) const = default;
};

// The four lines of a `.minisig` file, decoded but not yet checked.
struct MinisignSignature {
  std::array<char, 2> algorithm{};  // "ED" prehashed, "Ed" legacy
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
  bool operator==(const MinisignSignature&) const = default;
};

// Parses a public key given as its base64 line alone, or as the whole text of
// a key file ("untrusted comment: ..." line, then the base64 line). One final
// line feed may follow; nothing else may (no carriage return, no blank line).
// The key must be an Ed25519 key ("Ed").
[[nodiscard]] Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Parses a `.minisig` file: "untrusted comment: " line, base64 signature
// line, "trusted comment: " line, base64 global signature line, each ended by
// a line feed except that the last one's is optional. Lines end in LF only;
// base64 must be canonical and of the exact length; the comments and the
// whole file are capped. The algorithm is only read here, not judged.
[[nodiscard]] Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The key id as minisign prints it: hex, no leading zeros ("6EF1CB80075E7FDE").
[[nodiscard]] std::string format_key_id(const MinisignKeyId& id);

// The `timestamp:<unix seconds>` at the start of a trusted comment, as both
// `minisign -S` ("timestamp:N\tfile:NAME\thashed") and `minisign -t
// "timestamp:N"` write it: decimal digits ended by the end or a tab.
[[nodiscard]] Result<std::uint64_t> trusted_comment_timestamp(std::string_view trusted_comment);

// Where a signature stands in the rollback order: its epoch first, then its
// signing time. The epoch is an `epoch:N` field of the trusted comment, so
// only the studio's key can raise it; a comment without one (every
// signature made before epochs were) is epoch 0. A signature of a higher
// epoch comes after any of a lower one whatever their times, which is how a
// studio that once published a time in the future gets past it in one
// release.
struct SigningOrder {
  std::uint64_t epoch = 0;
  std::uint64_t signed_at = 0;
  auto operator<=>(const SigningOrder&) const = default;
};

// What follows `name` ("epoch:") in each field of a trusted comment that
// begins with it, in order; fields are separated by tabs.
[[nodiscard]] std::vector<std::string_view> trusted_comment_fields(std::string_view trusted_comment,
                                                                   std::string_view name);

// The epoch of a trusted comment: the decimal digits of its one
// `epoch:N` field (fields are separated by tabs), 0 without one. A field of
// anything but digits, or a second one, is an invalid signature.
[[nodiscard]] Result<std::uint64_t> trusted_comment_epoch(std::string_view trusted_comment);

// The comment's timestamp and epoch together.
[[nodiscard]] Result<SigningOrder> trusted_comment_order(std::string_view trusted_comment);

// Checks that every `file:NAME` field of a trusted comment (fields are
// separated by tabs) names MANIFEST_NAME; a comment without one passes.
// minisign writes the signed file's name there by default, and a signature
// made for another file (a beta channel's `beta.json`) must not pass for the
// manifest even when the studio signed both with the same key.
[[nodiscard]] Result<void> check_signed_file_name(std::string_view trusted_comment);

// Checks `signature_file` (the `.minisig` text) for exactly `manifest` (the
// body's bytes) under whichever of `keys` has the signature's key id, and
// returns the signed epoch and timestamp. Several keys are trusted at once so a studio
// can rotate its key: players get the next key before any release is signed
// with it. In order: the file parses, the algorithm is the prehashed "ED",
// the key id is one of the keys', the signature covers BLAKE2b-512 of the
// manifest, the global signature covers the signature and the trusted
// comment, the trusted comment names no other file and holds a timestamp
// (and at most one well-formed epoch).
// Failures carry the texts above, the detail as cause.
[[nodiscard]] Result<SigningOrder> verify_manifest_signature(std::string_view manifest,
                                                             std::string_view signature_file,
                                                             std::span<const MinisignPublicKey> keys);

// The same under a single key.
[[nodiscard]] inline Result<SigningOrder> verify_manifest_signature(std::string_view manifest,
                                                                    std::string_view signature_file,
                                                                    const MinisignPublicKey& key) {
  return verify_manifest_signature(manifest, signature_file, std::span<const MinisignPublicKey>(&key, 1));
}

// The newest signed manifest an install has accepted: its signing time, the
// SHA-256 of its bytes (empty in a record kept before the digest was) and its
// epoch (0 in a record kept before epochs were).
struct AcceptedSignature {
  std::uint64_t signed_at = 0;
  std::string manifest_sha256;
  std::uint64_t epoch = 0;
  bool operator==(const AcceptedSignature&) const = default;
  [[nodiscard]] SigningOrder order() const noexcept { return {.epoch = epoch, .signed_at = signed_at}; }
};

// The rollback rule, in (epoch, time) order: a signature before the newest
// one accepted is refused (SIGNATURE_ROLLBACK); one at the same place is
// the same release again only over the same manifest bytes, and another
// manifest signed in that same second of the same epoch is refused
// (SIGNATURE_SAME_TIME_OTHER_MANIFEST), since it may be the older of two
// releases signed in one second.
[[nodiscard]] Result<void> check_not_rolled_back(const SigningOrder& signed_order,
                                                 std::string_view manifest_sha256,
                                                 const AcceptedSignature& newest);

// A signature more than this far ahead of the player's clock is noted in
// the log, never refused: a machine with a dead clock battery still installs,
// and support can see from the log why a release dated in the future won.
inline constexpr std::uint64_t SIGNED_AHEAD_NOTE_SECONDS = std::uint64_t{24} * 60 * 60;

// The log line for a signature signed more than SIGNED_AHEAD_NOTE_SECONDS
// after `now` (the player's clock, seconds since 1970): "manifest signed N s
// ahead of this machine's clock"; none otherwise.
[[nodiscard]] std::optional<std::string> signed_ahead_note(std::uint64_t signed_at, std::int64_t now);

}  // namespace lv
