/*
 * Tests manifest signature checks against signatures made by the real minisign tool, then edited
 * byte by byte to cover each way a file can be wrong. The suite makes three key pairs and two
 * manifest copies in one temporary directory, and every case signs through the `sign` helper.
 * Small base64 and line helpers take a signature file apart so one line or one field can be
 * changed before it goes to `verify_manifest_signature`. Further tests exercise the pure functions
 * on their own: timestamp and epoch parsing, the rollback check against the last accepted
 * signature, the clock-skew note and key id printing.
 */
#include "formats/manifest_signature.hpp"
#include "support/checks.hpp"
#include "support/minisign_keys.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace lv::test {
namespace {

constexpr std::string_view MANIFEST =
    R"({"version": "1.4.2", "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "size": 3})"
    "\n";

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters for every 3 bytes, padding included, plus a terminating
  // NUL, hence the extra byte. A 74-byte signature line needs 4 * 25 = 100 characters and a
  // 101-byte buffer; the resize then drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string unbase64(std::string_view text) {
  // EVP_DecodeBlock writes 3 bytes for every 4 characters, so 100 characters need 75 bytes; the +1
  // is spare room.
  std::string out(3 * text.size() / 4 + 1, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  // Each trailing '=' stands for one padding byte that the decoder still wrote as zero. For
  // example, 100 characters ending in one '=' decode to 75 bytes, and popping one leaves the 74
  // that were encoded.
  while (text.ends_with('=')) {  // EVP_DecodeBlock keeps the padding's zero bytes
    text.remove_suffix(1);
    out.pop_back();
  }
  return out;
}

// Splits on '\n' only, so a '\r' stays on its line. A final line feed adds no empty line, but
// "a\n\n" gives "a" and "". Text with no line feed at all becomes one line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    // When no line feed remains, `end` is npos and the substr above takes the rest; jumping to the
    // end stops the loop.
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Every line gets its own line feed, the last one included, so joining the output of `lines_of` on
// a well-formed file rebuilds it.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line + "\n";
  }
  return out;
}

// Every message of a failure's chain, outermost first, for a failed check's
// trace: the outer message is the one the window shows, the causes say why.
std::string chain(const Failure& f) {
  std::string out = f.message;
  for (const Failure* c = f.cause.get(); c != nullptr; c = c->cause.get()) {
    out += " <- " + c->message;
  }
  return out;
}

// What a case table expects of one verification: an empty `message` is an
// acceptance at the fixture's signing time, any other the refusal it names.
void expect_verdict(const Result<SigningOrder>& result, std::string_view message) {
  if (message.empty()) {
    ASSERT_TRUE(result.has_value()) << chain(result.error());
    // The expected time is the one the default `-t` argument of `sign` writes into the trusted
    // comment.
    EXPECT_EQ(result->signed_at, 1700000000U);
  } else {
    ASSERT_FALSE(result.has_value()) << "accepted, timestamp " << result->signed_at;
    EXPECT_EQ(result.error().message, message) << chain(result.error());
  }
}

// Keys and signatures made by the real minisign tool, once for the suite.
class ManifestSignature : public ::testing::Test {
 protected:
  // Runs once before any test in the suite. The key pairs and manifests made here are shared by
  // every test, and `sign` depends on them.
  static void SetUpTestSuite() {
    // The directory is held through a static pointer and freed in TearDownTestSuite, so it
    // outlives each test but not the suite.
    dir_ = new TempDir("lv-minisign");
    ASSERT_TRUE(std::string(LV_MINISIGN).size() > 0) << "the minisign tool was not found when configuring";
    // Key a acts as the trusted key. Key b acts as the other or next key, and key c is never
    // trusted.
    for (const char* name : {"a", "b", "c"}) {
      const std::string pub = *dir_ / (std::string(name) + ".pub");
      const std::string sec = *dir_ / (std::string(name) + ".key");
      ASSERT_OK(make_minisign_key_pair(LV_MINISIGN, pub, sec));
    }
    ASSERT_OK(write_file(*dir_ / "manifest.json", std::string(MANIFEST)));
    // The same bytes under another name, as a beta channel's file might be.
    ASSERT_OK(write_file(*dir_ / "beta.json", std::string(MANIFEST)));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Reads the public key file as text: a comment line, then one base64 line.
  static std::string key_file(const char* name) { return *read_file(*dir_ / (std::string(name) + ".pub")); }
  static MinisignPublicKey key(const char* name) {
    auto parsed = parse_minisign_public_key(key_file(name));
    EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
    // On a parse failure the check above is already recorded, and a default key lets the test go
    // on to fail at its own checks.
    return parsed.value_or(MinisignPublicKey{});
  }

  // `minisign -S` over the manifest with key `name` and `extra` arguments;
  // the `.minisig` text.
  static std::string sign(const char* name, std::vector<std::string> extra = {"-t", "timestamp:1700000000"},
                          const char* file = "manifest.json") {
    // Every call writes this same path, so each signature replaces the last. The text is read back
    // at once, which lets the callers keep their results.
    const std::string sig = *dir_ / "manifest.json.minisig";
    // `-s` names the secret key, `-m` the file to sign and `-x` the signature output; `extra` then
    // adds options such as `-t` with the trusted comment.
    std::vector<std::string> argv{LV_MINISIGN, "-S",         "-s", *dir_ / (std::string(name) + ".key"),
                                  "-m",        *dir_ / file, "-x", sig};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto run = run_process(command(argv));
    EXPECT_TRUE(run.has_value()) << run.error().message;
    EXPECT_EQ(run->exit.exit_code, 0) << run->err;
    // A failed run yields an empty signature after the checks above have already failed.
    return read_file(sig).value_or("");
  }

  static TempDir* dir_;
};

// Set only while the suite runs, between SetUpTestSuite and TearDownTestSuite.
TempDir* ManifestSignature::dir_ = nullptr;

TEST_F(ManifestSignature, AcceptsOnlyWhatTheKeySignedOverTheseBytes) {
  const std::string valid = sign("a");
  const std::vector<std::string> valid_lines = lines_of(valid);
  // Untrusted comment, base64 signature line, trusted comment, base64 global signature.
  ASSERT_EQ(valid_lines.size(), 4U);

  // A signature by key B whose key id is rewritten to key A's: the id alone
  // must not pass for the key.
  std::string b_as_a;
  {
    std::vector<std::string> lines = lines_of(sign("b"));
    // The decoded signature line holds two algorithm bytes, an 8-byte key id and the signature
    // itself; a public key line holds the same first ten bytes.
    std::string raw = unbase64(lines[1]);
    const std::string a_raw = unbase64(lines_of(key_file("a"))[1]);
    // Overwrites bytes 2 to 9, the key id, with key a's id taken from its public key; the
    // signature bytes stay key b's.
    raw.replace(2, 8, a_raw.substr(2, 8));
    lines[1] = base64(raw);
    b_as_a = join_lines(lines);
  }
  // The signature line with its algorithm bytes swapped to the legacy "Ed"
  // (not a real legacy signature: the check on the name comes first).
  std::string renamed_algorithm;
  {
    std::vector<std::string> lines = valid_lines;
    std::string raw = unbase64(lines[1]);
    // Turns the second algorithm byte from 'D' to 'd', so the prefix reads "Ed".
    raw[1] = 'd';
    lines[1] = base64(raw);
    renamed_algorithm = join_lines(lines);
  }
  auto with_line = [&](std::size_t index, std::string line) {
    std::vector<std::string> lines = valid_lines;
    lines[index] = std::move(line);
    return join_lines(lines);
  };
  // The last base64 character before the padding carries bits the decoded
  // bytes do not use; setting one gives a second spelling of the same bytes.
  std::string non_canonical = valid_lines[1];
  {
    // The 74 signature bytes end in a 2-byte group, which is written as three characters and one
    // '='. This takes the character just before that '='.
    const std::size_t last = non_canonical.find('=') - 1;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A 2-byte tail uses 16 of the 18 bits in its three characters. Flipping the lowest bit of the
    // last character's alphabet index therefore changes only an unused bit, and the decoded bytes
    // stay the same.
    non_canonical[last] = alphabet[alphabet.find(non_canonical[last]) ^ 1];
  }

  struct Case {
    const char* name;
    std::string manifest;
    std::string signature;
    std::string_view message;  // empty: accepted
  };
  const std::string manifest(MANIFEST);
  // The same four lines with CRLF endings, which the verifier must refuse rather than strip.
  std::string crlf;
  for (const auto& line : valid_lines) {
    crlf += line + "\r\n";
  }
  // Only the untrusted comment and the final line feed may vary. Any change to the signed bytes,
  // the trusted comment, the layout or the base64 spelling is refused.
  const Case cases[] = {
      {"valid", manifest, valid, {}},
      {"no final line feed", manifest, valid.substr(0, valid.size() - 1), {}},
      {"untrusted comment edited", manifest, with_line(0, "untrusted comment: edited by the CDN"), {}},
      {"empty untrusted comment", manifest, with_line(0, "untrusted comment: "), {}},
      {"another key", manifest, sign("b"), SIGNATURE_OTHER_KEY},
      {"another key wearing this key's id", manifest, b_as_a, SIGNATURE_INVALID},
      {"manifest changed after signing", manifest + " ", valid, SIGNATURE_INVALID},
      {"manifest with one byte changed", std::string(manifest).replace(14, 1, "3"), valid, SIGNATURE_INVALID},
      {"empty manifest", "", valid, SIGNATURE_INVALID},
      {"trusted comment edited", manifest, with_line(2, "trusted comment: timestamp:1800000000"),
       SIGNATURE_INVALID},
      {"trusted comment extended", manifest, with_line(2, valid_lines[2] + "\tfile:x"), SIGNATURE_INVALID},
      // minisign's own comment names the file signed; only the manifest's
      // name passes, whatever else the comment holds.
      {"signed naming manifest.json",
       manifest,
       sign("a", {"-t", "timestamp:1700000000\tfile:manifest.json\thashed"}),
       {}},
      {"signed naming beta.json", manifest, sign("a", {"-t", "timestamp:1700000000\tfile:beta.json\thashed"}),
       SIGNATURE_INVALID},
      {"minisign's default comment over beta.json", manifest, sign("a", {}, "beta.json"), SIGNATURE_INVALID},
      {"signed naming a path to manifest.json", manifest,
       sign("a", {"-t", "timestamp:1700000000\tfile:launcher/linux/manifest.json"}), SIGNATURE_INVALID},
      {"signed naming an empty file name", manifest, sign("a", {"-t", "timestamp:1700000000\tfile:"}),
       SIGNATURE_INVALID},
      {"signed naming manifest.json, then another file", manifest,
       sign("a", {"-t", "timestamp:1700000000\tfile:manifest.json\tfile:beta.json"}), SIGNATURE_INVALID},
      {"a file name that only starts like manifest.json", manifest,
       sign("a", {"-t", "timestamp:1700000000\tfile:manifest.json.old"}), SIGNATURE_INVALID},
      {"\"file:\" inside another field is no file name",
       manifest,
       sign("a", {"-t", "timestamp:1700000000\tnote file:beta.json"}),
       {}},
      {"legacy algorithm", manifest, sign("a", {"-l", "-t", "timestamp:1700000000"}), SIGNATURE_INVALID},
      {"algorithm bytes renamed", manifest, renamed_algorithm, SIGNATURE_INVALID},
      {"global signature of another signature", manifest, with_line(3, lines_of(sign("b"))[3]),
       SIGNATURE_INVALID},
      {"empty file", manifest, "", SIGNATURE_INVALID},
      {"truncated to three lines", manifest, valid.substr(0, valid.rfind('\n', valid.size() - 2) + 1),
       SIGNATURE_INVALID},
      {"truncated inside the last line", manifest, valid.substr(0, valid.size() - 10), SIGNATURE_INVALID},
      {"truncated inside the signature line", manifest, valid.substr(0, valid_lines[0].size() + 40),
       SIGNATURE_INVALID},
      {"bad base64 character", manifest, with_line(1, "*" + valid_lines[1].substr(1)), SIGNATURE_INVALID},
      {"base64 without padding", manifest, with_line(1, valid_lines[1].substr(0, valid_lines[1].size() - 1)),
       SIGNATURE_INVALID},
      {"base64 with a space", manifest, with_line(3, valid_lines[3] + " "), SIGNATURE_INVALID},
      {"non-canonical base64", manifest, with_line(1, non_canonical), SIGNATURE_INVALID},
      {"CRLF line endings", manifest, crlf, SIGNATURE_INVALID},
      {"blank line after", manifest, valid + "\n", SIGNATURE_INVALID},
      {"trailing garbage", manifest, valid + "x", SIGNATURE_INVALID},
      {"a fifth line", manifest, valid + valid_lines[3] + "\n", SIGNATURE_INVALID},
      {"NUL in the untrusted comment", manifest, with_line(0, std::string("untrusted comment: a\0b", 22)),
       SIGNATURE_INVALID},
      {"no untrusted comment prefix", manifest, with_line(0, "comment: x"), SIGNATURE_INVALID},
      {"no trusted comment prefix", manifest, with_line(2, valid_lines[2].substr(8)), SIGNATURE_INVALID},
      {"lines swapped", manifest,
       join_lines({valid_lines[0], valid_lines[3], valid_lines[2], valid_lines[1]}), SIGNATURE_INVALID},
      {"untrusted comment over the cap", manifest,
       with_line(0, "untrusted comment: " + std::string(UNTRUSTED_COMMENT_CAP + 1, 'x')), SIGNATURE_INVALID},
      {"whole file over the cap", manifest, valid + std::string(MANIFEST_SIGNATURE_CAP, '\n'),
       SIGNATURE_INVALID},
      {"trusted comment without a timestamp", manifest, sign("a", {"-t", "release 1.4.2"}),
       SIGNATURE_NO_TIMESTAMP},
      {"timestamp that is not a number", manifest, sign("a", {"-t", "timestamp:soon"}),
       SIGNATURE_NO_TIMESTAMP},
  };
  // Every case is checked against key a alone, the single-key form of `verify_manifest_signature`.
  const MinisignPublicKey key_a = key("a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = verify_manifest_signature(c.manifest, c.signature, key_a);
    expect_verdict(result, c.message);
  }
}

// While a studio rotates its key the program trusts the current key and the
// next: a signature by either passes, one by any other key does not, and a
// key's id still never stands for the key.
TEST_F(ManifestSignature, AcceptsASignatureByAnyTrustedKey) {
  // The current key and the next one, as during a rotation; the order of this list must not
  // matter.
  const std::vector<MinisignPublicKey> current_and_next{key("a"), key("b")};
  std::string c_as_b;
  {
    std::vector<std::string> lines = lines_of(sign("c"));
    std::string raw = unbase64(lines[1]);
    // The same id swap as in the single-key test: key c's signature bytes under key b's id, which
    // must be refused as invalid rather than as another key.
    raw.replace(2, 8, unbase64(lines_of(key_file("b"))[1]).substr(2, 8));
    lines[1] = base64(raw);
    c_as_b = join_lines(lines);
  }
  struct Case {
    const char* name;
    std::vector<MinisignPublicKey> keys;
    std::string signature;
    std::string_view message;  // empty: accepted
  };
  // An empty key list and a list with a duplicate are included: the first refuses everything, the
  // second acts like one key.
  const Case cases[] = {
      {"the current key", current_and_next, sign("a"), {}},
      {"the next key", current_and_next, sign("b"), {}},
      {"the next key listed first", {key("b"), key("a")}, sign("a"), {}},
      {"the same key twice", {key("a"), key("a")}, sign("a"), {}},
      {"a key not trusted", current_and_next, sign("c"), SIGNATURE_OTHER_KEY},
      {"a key not trusted wearing the next key's id", current_and_next, c_as_b, SIGNATURE_INVALID},
      {"the retired key once it is dropped", {key("b")}, sign("a"), SIGNATURE_OTHER_KEY},
      {"no key at all", {}, sign("a"), SIGNATURE_OTHER_KEY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same bytes that `sign` signed, as MANIFEST and manifest.json hold the same text.
    const auto result = verify_manifest_signature(MANIFEST, c.signature, c.keys);
    expect_verdict(result, c.message);
  }
  // The refusal names the signing key and every trusted one, for support.
  const auto refused = verify_manifest_signature(MANIFEST, sign("c"), current_and_next);
  ASSERT_FALSE(refused.has_value());
  // The outer message is the general refusal; the cause carries the key ids that support staff
  // compare.
  ASSERT_NE(refused.error().cause, nullptr);
  // Each trusted id is listed in the order of the list, joined by " or ".
  EXPECT_EQ(refused.error().cause->message, "signed by key " + format_key_id(key("c").key_id) +
                                                ", expected " + format_key_id(key("a").key_id) + " or " +
                                                format_key_id(key("b").key_id));
}

TEST_F(ManifestSignature, ReadsTheTimestampOfMinisignsOwnTrustedComment) {
  // Without -t, Debian's minisign writes "timestamp:N\tfile:NAME\thashed".
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  // An empty `extra` leaves out `-t`, so minisign writes its own trusted comment.
  const std::string signature = sign("a", {});
  const auto after = static_cast<std::uint64_t>(std::time(nullptr));
  const auto parsed = parse_minisign_signature(signature);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->trusted_comment.starts_with("timestamp:")) << parsed->trusted_comment;
  // The comment names the signed file, which the verifier then matches against manifest.json.
  EXPECT_TRUE(parsed->trusted_comment.ends_with("\tfile:manifest.json\thashed")) << parsed->trusted_comment;

  const auto timestamp = verify_manifest_signature(MANIFEST, signature, key("a"));
  ASSERT_TRUE(timestamp.has_value()) << timestamp.error().message;
  EXPECT_GE(timestamp->signed_at, before);
  EXPECT_LE(timestamp->signed_at, after);
}

TEST_F(ManifestSignature, ParsesTheSignatureFileIntoItsParts) {
  const auto parsed = parse_minisign_signature(sign("a", {"-t", "timestamp:42\tnote"}));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  // Signatures made without `-l` carry the "ED" algorithm bytes.
  EXPECT_EQ(std::string(parsed->algorithm.data(), 2), "ED");
  EXPECT_EQ(parsed->key_id, key("a").key_id);
  EXPECT_EQ(parsed->trusted_comment, "timestamp:42\tnote");
}

TEST_F(ManifestSignature, ParsesPublicKeysAsLineOrFile) {
  const std::string file = key_file("a");
  const std::vector<std::string> lines = lines_of(file);
  // The comment line and the base64 key line.
  ASSERT_EQ(lines.size(), 2U);
  const std::string line = lines[1];
  const MinisignPublicKey expected = key("a");
  // minisign prints the id in the key file's comment.
  EXPECT_EQ(lines[0], "untrusted comment: minisign public key " + format_key_id(expected.key_id));
  // After the two algorithm bytes and the 8-byte key id come the 32 key bytes.
  EXPECT_EQ(unbase64(line).substr(10), std::string(expected.key.begin(), expected.key.end()));

  std::string not_ed25519 = unbase64(line);
  // Changes the second algorithm byte to 'D', which the parser must refuse as not an Ed25519 key.
  not_ed25519[1] = 'D';
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // A bare key line and a whole key file are both accepted, each with or without a final line
  // feed. Any other layout, length or character is refused.
  const Case cases[] = {
      {"base64 line", line, true},
      {"base64 line and line feed", line + "\n", true},
      {"key file text", file, true},
      {"key file without final line feed", file.substr(0, file.size() - 1), true},
      {"empty", "", false},
      {"line feed only", "\n", false},
      {"two line feeds", line + "\n\n", false},
      {"CRLF", lines[0] + "\r\n" + line + "\r\n", false},
      {"leading space", " " + line, false},
      {"one character short", line.substr(1), false},
      {"one character long", line + "A", false},
      {"bad character", line.substr(0, 55) + "!", false},
      {"not an Ed25519 key", base64(not_ed25519), false},
      {"comment line only", lines[0] + "\n", false},
      {"two key lines", line + "\n" + line + "\n", false},
      {"secret key file", *read_file(*dir_ / "a.key"), false},
      {"signature file", sign("a"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_minisign_public_key(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << (parsed ? "" : parsed.error().message);
    // When a text parses, it must yield exactly key a, not just any key.
    if (parsed && c.valid) {
      EXPECT_EQ(*parsed, expected);
    }
  }
}

// Only decimal digits directly after a leading "timestamp:" count, running to a tab or the end.
// The value must fit in 64 bits, and 18446744073709551615 is the largest that does.
TEST(ManifestSignatureTimestamp, ReadsOnlyALeadingTimestamp) {
  struct Case {
    std::string_view comment;
    std::optional<std::uint64_t> timestamp;
  };
  const Case cases[] = {
      {"timestamp:123", 123},
      {"timestamp:1700000000\tfile:manifest.json\thashed", 1700000000},
      {"timestamp:0", 0},
      {"timestamp:18446744073709551615", 18446744073709551615U},
      {"timestamp:18446744073709551616", std::nullopt},
      {"timestamp:", std::nullopt},
      {"timestamp:\tfile:x", std::nullopt},
      {"timestamp:-1", std::nullopt},
      {"timestamp:+1", std::nullopt},
      {"timestamp: 1", std::nullopt},
      {"timestamp:1 ", std::nullopt},
      {"timestamp:12x", std::nullopt},
      {"Timestamp:1", std::nullopt},
      {"file:x\ttimestamp:1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    const auto got = trusted_comment_timestamp(c.comment);
    if (c.timestamp) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.timestamp);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, SIGNATURE_NO_TIMESTAMP);
    }
  }
}

// An "epoch:" field may sit anywhere after the timestamp and defaults to 0 when absent. When
// present it must hold plain decimal digits that fit in 64 bits, and it may appear only once.
TEST(ManifestSignatureOrder, ReadsTheEpochBesideTheTimestamp) {
  struct Case {
    const char* comment;
    std::optional<SigningOrder> order;  // none: refused as an invalid signature
  };
  const Case cases[] = {
      {"timestamp:1700000000", SigningOrder{0, 1700000000}},
      {"timestamp:1700000000\tfile:manifest.json\thashed", SigningOrder{0, 1700000000}},
      {"timestamp:1700000000\tepoch:0", SigningOrder{0, 1700000000}},
      {"timestamp:1700000000\tepoch:3", SigningOrder{3, 1700000000}},
      {"timestamp:5\tfile:manifest.json\tepoch:18446744073709551615", SigningOrder{18446744073709551615U, 5}},
      {"timestamp:1\tepoch:", std::nullopt},
      {"timestamp:1\tepoch:-1", std::nullopt},
      {"timestamp:1\tepoch:1 ", std::nullopt},
      {"timestamp:1\tepoch:1x", std::nullopt},
      {"timestamp:1\tepoch:18446744073709551616", std::nullopt},
      {"timestamp:1\tepoch:1\tepoch:1", std::nullopt},
      {"timestamp:1\tepoch:2\tepoch:1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    const auto got = trusted_comment_order(c.comment);
    if (c.order) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.order);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, SIGNATURE_INVALID);
      EXPECT_EQ(got.error().kind, FailureKind::SIGNATURE);
    }
  }
  // The timestamp is required before the epoch is read, so a comment with only an epoch fails for
  // lack of a timestamp, not as invalid.
  EXPECT_EQ(trusted_comment_order("epoch:1").error().message, SIGNATURE_NO_TIMESTAMP);
}

TEST_F(ManifestSignature, AnEpochInTheTrustedCommentIsSignedAndCounts) {
  // The epoch is written with `-t` into the signed trusted comment, so it cannot be altered
  // without breaking the signature.
  const auto verified =
      verify_manifest_signature(MANIFEST, sign("a", {"-t", "timestamp:1700000000\tepoch:2"}), key("a"));
  ASSERT_TRUE(verified.has_value()) << chain(verified.error());
  EXPECT_EQ(*verified, (SigningOrder{2, 1700000000}));
  const auto malformed =
      verify_manifest_signature(MANIFEST, sign("a", {"-t", "timestamp:1700000000\tepoch:x"}), key("a"));
  ASSERT_FALSE(malformed.has_value());
  // A malformed epoch is refused as an invalid signature, not read as epoch 0.
  EXPECT_EQ(malformed.error().message, SIGNATURE_INVALID);
}

// The order compares the epoch first and the signing time within an epoch. A higher epoch passes
// any recorded time, and a lower one fails however late. The same second passes only for the same
// digest or a record with no digest, and each refusal carries a cause with the numbers.
TEST(ManifestSignatureTimestamp, RefusesWhatIsOlderOrAnotherManifestOfTheSameSecond) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  // Greater than every signing time in the table, to show that epoch beats time.
  constexpr std::uint64_t FUTURE = 2000000000;  // a signing time ten years ahead
  struct Case {
    const char* name;
    SigningOrder order;
    std::string manifest_sha256;
    AcceptedSignature newest;
    std::string_view refusal;  // empty: accepted
    std::string detail;
  };
  const Case cases[] = {
      {"nothing accepted yet", {0, 0}, a, {}, "", ""},
      {"first signature", {0, 1700000000}, a, {}, "", ""},
      {"the same release again", {0, 1700000000}, a, {1700000000, a}, "", ""},
      {"same second, record kept without the digest", {0, 1700000000}, b, {1700000000, ""}, "", ""},
      {"newer", {0, 1700000001}, b, {1700000000, a}, "", ""},
      {"older",
       {0, 1699999999},
       a,
       {1700000000, a},
       SIGNATURE_ROLLBACK,
       "signed at 1699999999, last accepted 1700000000"},
      {"another manifest of the same second",
       {0, 1700000000},
       b,
       {1700000000, a},
       SIGNATURE_SAME_TIME_OTHER_MANIFEST,
       "signed at 1700000000 over manifest " + b + ", accepted " + a},
      {"a new epoch passes a time in the future", {1, 1700000000}, b, {FUTURE, a}, "", ""},
      {"a new epoch at time 0", {1, 0}, b, {FUTURE, a}, "", ""},
      {"later in the same new epoch", {1, 1700000001}, a, {1700000000, b, 1}, "", ""},
      {"the same release of the new epoch again", {1, 1700000000}, b, {1700000000, b, 1}, "", ""},
      {"a replay from before the new epoch, however late",
       {0, FUTURE + 1},
       a,
       {1700000000, b, 1},
       SIGNATURE_ROLLBACK,
       "signed at 2000000001, last accepted 1700000000 in epoch 1"},
      {"older in the same new epoch",
       {1, 1699999999},
       a,
       {1700000000, b, 1},
       SIGNATURE_ROLLBACK,
       "signed at 1699999999 in epoch 1, last accepted 1700000000 in epoch 1"},
      {"another manifest of the same second and epoch",
       {2, 1700000000},
       a,
       {1700000000, b, 2},
       SIGNATURE_SAME_TIME_OTHER_MANIFEST,
       "signed at 1700000000 in epoch 2 over manifest " + a + ", accepted " + b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_not_rolled_back(c.order, c.manifest_sha256, c.newest);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked.has_value());
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message, c.refusal);
    EXPECT_EQ(checked.error().kind, FailureKind::SIGNATURE);
    ASSERT_NE(checked.error().cause, nullptr);
    EXPECT_EQ(checked.error().cause->message, c.detail);
  }
}

// A note appears only when the signing time is more than a day past `now`. For example, NOW + DAY
// + 1 gives 86401 s. A negative `now` counts as 0, which is why -1 gives the same 1700000000 s as
// 0.
TEST(ManifestSignatureTimestamp, OnlyNotesASignatureMoreThanADayAheadOfTheClock) {
  constexpr std::int64_t NOW = 1700000000;
  constexpr std::uint64_t DAY = 24 * 60 * 60;
  struct Case {
    std::uint64_t signed_at;
    std::int64_t now;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {NOW - 5, NOW, std::nullopt},
      {NOW, NOW, std::nullopt},
      {NOW + DAY, NOW, std::nullopt},
      {NOW + DAY + 1, NOW, "manifest signed 86401 s ahead of this machine's clock"},
      {2000000000, NOW, "manifest signed 300000000 s ahead of this machine's clock"},
      // A dead clock battery: the machine thinks it is 1970.
      {NOW, 0, "manifest signed 1700000000 s ahead of this machine's clock"},
      {NOW, -1, "manifest signed 1700000000 s ahead of this machine's clock"},
      {DAY, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signed_at);
    EXPECT_EQ(signed_ahead_note(c.signed_at, c.now), c.note);
  }
}

TEST(ManifestSignatureKeyId, PrintsLikeMinisign) {
  // The id prints as its eight bytes read last to first in uppercase hex: DE 7F 5E 07 80 CB F1 6E
  // reads 6E F1 CB 80 07 5E 7F DE.
  EXPECT_EQ(format_key_id({0xDE, 0x7F, 0x5E, 0x07, 0x80, 0xCB, 0xF1, 0x6E}), "6EF1CB80075E7FDE");
  // Reversed, these bytes begin with 06; the leading zero is dropped, which leaves 15 digits.
  EXPECT_EQ(format_key_id({0x1A, 0xD0, 0x66, 0xD3, 0x1B, 0x40, 0x7C, 0x06}), "67C401BD366D01A");
  EXPECT_EQ(format_key_id({}), "0");
}

}  // namespace
}  // namespace lv::test
