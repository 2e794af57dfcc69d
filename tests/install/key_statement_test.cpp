/*
 * Tests key statements: signed text that adds and retires minisign public keys, the check that
 * accepts one against the built-in and already-trusted keys, the resulting list of signing keys,
 * and the on-disk record of trusted keys. A fixture makes five real key pairs with the minisign
 * tool once per suite in a shared TempDir. key() parses a public key file, and sign() runs
 * minisign -S to get the signature text. Decoding is strict, and a record that does not decode
 * loads as an empty TrustedKeys rather than an error.
 */
#include "formats/key_statement.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "install/install_paths.hpp"
#include "install/trusted_keys.hpp"
#include "support/checks.hpp"
#include "support/files.hpp"
#include "support/minisign_keys.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace lv::test {
namespace {

// Keys made by the real minisign tool once for the suite: "old" and "older"
// are built in, "new" is rotated to, "stranger" is nobody's.
class KeyStatements : public ::testing::Test {
 protected:
  // Runs once before the suite's tests. dir_ lives on the heap so the key pairs survive across
  // tests, and it is deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new TempDir("lv-key-statement");
    ASSERT_FALSE(std::string(LV_MINISIGN).empty()) << "the minisign tool was not found when configuring";
    for (const char* name : {"old", "older", "new", "newer", "stranger"}) {
      ASSERT_OK(make_minisign_key_pair(LV_MINISIGN, *dir_ / (std::string(name) + ".pub"),
                                       *dir_ / (std::string(name) + ".key")));
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // A parse failure is recorded without stopping the test, and a default key is returned, so the
  // test later fails on its comparisons.
  static MinisignPublicKey key(const char* name) {
    auto parsed = parse_minisign_public_key(read_file(*dir_ / (std::string(name) + ".pub")).value_or(""));
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(MinisignPublicKey{});
  }

  // `minisign -S` over `text` by key `name`: the `.minisig` text.
  static std::string sign(const std::string& text, const char* name) {
    // Every call overwrites the same keys.txt and its .minisig, so each result is read back before
    // the next call. The fixed trusted comment keeps the output independent of the clock.
    const std::string file = *dir_ / "keys.txt";
    EXPECT_OK(write_file(file, text));
    auto run = run_process(command({LV_MINISIGN, "-S", "-s", *dir_ / (std::string(name) + ".key"), "-m", file,
                                    "-x", file + ".minisig", "-t", "timestamp:1700000000"}));
    EXPECT_TRUE(run.has_value() && run->exit.exit_code == 0);
    return read_file(file + ".minisig").value_or("");
  }

  static TempDir* dir_;
};

TempDir* KeyStatements::dir_ = nullptr;

TEST_F(KeyStatements, TheTextReadsBackAndNothingElseReads) {
  // The fields are the issued time, the keys added and the keys retired, in the same order as the
  // lines they encode to.
  const KeyStatement statement{1700000000, {key("new")}, {key("old")}};
  const std::string text = encode_key_statement(statement);
  EXPECT_EQ(text, "lv-prelauncher key statement 1\nissued 1700000000\nadd " +
                      format_minisign_public_key(key("new")) + "\nretire " +
                      format_minisign_public_key(key("old")) + "\n");
  EXPECT_EQ(decode_key_statement(text), statement);
  // The key line is minisign's own.
  EXPECT_EQ(format_minisign_public_key(key("new")),
            read_file(*dir_ / "new.pub")
                .value_or("")
                .substr(read_file(*dir_ / "new.pub").value_or("").find('\n') + 1, 56));

  const std::string add = "add " + format_minisign_public_key(key("new")) + "\n";
  // Each case breaks one rule: missing or extra lines, a header version other than 1, an issued
  // value that is not a non-negative number, a missing final line feed, a blank line, a CRLF, a
  // truncated key, an unknown verb, or text past KEY_STATEMENT_CAP. All of them must give the same
  // message.
  const std::string cases[] = {
      "",
      "lv-prelauncher key statement 1\n",
      "lv-prelauncher key statement 1\nissued 5\n",  // neither adds nor retires
      "lv-prelauncher key statement 2\nissued 5\n" + add,
      "lv-prelauncher key statement 1\nissued x\n" + add,
      "lv-prelauncher key statement 1\nissued -5\n" + add,
      "lv-prelauncher key statement 1\n" + add,
      "lv-prelauncher key statement 1\nissued 5\n" + add.substr(0, add.size() - 1),  // no final line feed
      "lv-prelauncher key statement 1\nissued 5\n" + add + "\n",
      "lv-prelauncher key statement 1\r\nissued 5\n" + add,
      "lv-prelauncher key statement 1\nissued 5\nadd RWQ\n",
      "lv-prelauncher key statement 1\nissued 5\ntrust " + format_minisign_public_key(key("new")) + "\n",
      "lv-prelauncher key statement 1\nissued 5\n" + add + std::string(KEY_STATEMENT_CAP, '#') + "\n",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    const auto decoded = decode_key_statement(c);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, KEY_STATEMENT_INVALID);
  }
}

TEST_F(KeyStatements, OnlyAKeyTrustedNowAddsOrRetiresAndOnlyForward) {
  const std::vector<MinisignPublicKey> built_in{key("old"), key("older")};
  // Issued 2000, adds "new" and retires "old"; most cases below reuse this text.
  const std::string rotate = encode_key_statement({2000, {key("new")}, {key("old")}});
  struct Case {
    const char* name;
    std::string statement;
    const char* signer;
    TrustedKeys trusted;
    std::optional<TrustedKeys> after;  // none: refused with `refusal`
    std::string_view refusal;
  };
  // A signer counts only if it is a built-in or added key that is not retired, and the statement's
  // issued time must be strictly greater than the accepted one (2000 again is refused). A trusted
  // signer cannot add a retired key back: that add is dropped, but the issued time still advances
  // to 3000. A key both added and retired ends up retired only. A valid signature over bad text is
  // still KEY_STATEMENT_INVALID.
  const Case cases[] = {
      {"signed by a built-in key: the new key added, the old one retired",
       rotate,
       "old",
       {},
       TrustedKeys{2000, {key("new")}, {key("old").key_id}},
       ""},
      {"signed by an added key", encode_key_statement({3000, {key("newer")}, {}}), "new",
       TrustedKeys{2000, {key("new")}, {key("old").key_id}},
       TrustedKeys{3000, {key("new"), key("newer")}, {key("old").key_id}}, ""},
      {"signed by a stranger", rotate, "stranger", {}, std::nullopt, KEY_STATEMENT_OTHER_KEY},
      {"signed by a retired key: a stolen old key cannot add keys back",
       encode_key_statement({3000, {key("stranger")}, {}}), "old",
       TrustedKeys{2000, {key("new")}, {key("old").key_id}}, std::nullopt, KEY_STATEMENT_RETIRED_KEY},
      {"the accepted statement again", rotate, "old", TrustedKeys{2000, {key("new")}, {}}, std::nullopt,
       KEY_STATEMENT_NOT_NEWER},
      {"older than the accepted one", encode_key_statement({1000, {key("newer")}, {}}), "older",
       TrustedKeys{2000, {key("new")}, {}}, std::nullopt, KEY_STATEMENT_NOT_NEWER},
      {"a retired key is not added back, even by a trusted key",
       encode_key_statement({3000, {key("old")}, {}}), "new",
       TrustedKeys{2000, {key("new")}, {key("old").key_id}},
       TrustedKeys{3000, {key("new")}, {key("old").key_id}}, ""},
      {"a statement that adds and retires the same key",
       encode_key_statement({3000, {key("newer")}, {key("newer")}}),
       "old",
       {},
       TrustedKeys{3000, {}, {key("newer").key_id}},
       ""},
      {"signed, but not a statement",
       "lv-prelauncher key statement 1\nissued 5\n",
       "old",
       {},
       std::nullopt,
       KEY_STATEMENT_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto after = accept_key_statement(c.statement, sign(c.statement, c.signer), built_in, c.trusted);
    if (c.after) {
      ASSERT_TRUE(after.has_value()) << after.error().message;
      EXPECT_EQ(*after, *c.after);
    } else {
      ASSERT_FALSE(after.has_value());
      EXPECT_EQ(after.error().message, c.refusal);
      EXPECT_EQ(after.error().kind, FailureKind::SIGNATURE);
    }
  }
  // A statement edited after signing is no statement at all.
  std::string edited = rotate;
  // Only the issued time changes after signing, so the signature check rejects it with
  // SIGNATURE_INVALID before any statement rule applies.
  edited.replace(edited.find("2000"), 4, "9000");
  const auto forged = accept_key_statement(edited, sign(rotate, "old"), built_in, {});
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().message, SIGNATURE_INVALID);
}

TEST_F(KeyStatements, TheEffectiveKeysLeaveEveryRetiredOneOut) {
  const std::vector<MinisignPublicKey> built_in{key("old"), key("older")};
  EXPECT_EQ(effective_signing_keys(built_in, {}), built_in);
  // Built-in {old, older}, plus added {new, old}, with older retired, gives {old, new}. Built-ins
  // keep their order, retired keys drop out, and an added key that is already built in is not
  // listed twice.
  EXPECT_EQ(effective_signing_keys(built_in, TrustedKeys{5, {key("new"), key("old")}, {key("older").key_id}}),
            (std::vector<MinisignPublicKey>{key("old"), key("new")}));
  EXPECT_TRUE(
      effective_signing_keys(built_in, TrustedKeys{5, {}, {key("old").key_id, key("older").key_id}}).empty());
}

TEST_F(KeyStatements, TheRecordReadsBackAndAnythingElseReadsAsNothingAccepted) {
  const TrustedKeys trusted{2000, {key("new"), key("newer")}, {key("old").key_id}};
  TempDir dir("lv-trusted-keys");
  // With no record on disk, loading gives an empty TrustedKeys.
  EXPECT_EQ(load_trusted_keys(dir.path()), TrustedKeys{});
  ASSERT_OK(save_trusted_keys(dir.path(), trusted));
  EXPECT_EQ(load_trusted_keys(dir.path()), trusted);
  EXPECT_EQ(read_file(trusted_keys_path(dir.path())), encode_trusted_keys(trusted));
  // A key id is eight bytes written as 16 lowercase hex digits after "retired".
  EXPECT_EQ(encode_trusted_keys(TrustedKeys{7, {}, {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}}}),
            "issued 7\nretired 0123456789abcdef\n");
  EXPECT_FALSE(path_exists(trusted_keys_tmp_path(dir.path())));

  // Invalid records include a missing final line feed, uppercase or 15-digit ids, a truncated key,
  // an unknown verb, and a retired line before issued. Each one, written to disk, must load as
  // empty.
  const std::string cases[] = {
      "",
      "\n",
      "issued 7",
      "issued x\n",
      "issued 7\nretired 0123456789ABCDEF\n",
      "issued 7\nretired 0123456789abcde\n",
      "issued 7\nadd RWQ\n",
      "issued 7\nkeep " + format_minisign_public_key(key("new")) + "\n",
      "retired 0123456789abcdef\nissued 7\n",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(decode_trusted_keys(c).has_value());
    ASSERT_OK(write_file(trusted_keys_path(dir.path()), c));
    EXPECT_EQ(load_trusted_keys(dir.path()), TrustedKeys{});
  }
}

// Whatever a crash or someone else left at the record's names: a link at
// the temporary leads the write nowhere outside, a directory or a stray file
// there is cleared, and a directory at the record itself reads as nothing.
TEST_F(KeyStatements, StraysAtTheRecordsNamesAreClearedNotWrittenThrough) {
  const TrustedKeys trusted{2000, {key("new")}, {key("old").key_id}};
  TempDir dir("lv-trusted-keys");
  const std::string outside = dir / "outside.txt";
  ASSERT_OK(write_file(outside, "the user's own notes"));
  // A link at the temporary name leads outside; saving must replace the link rather than write
  // through it.
  ASSERT_EQ(::symlink(outside.c_str(), trusted_keys_tmp_path(dir.path()).c_str()), 0);
  ASSERT_OK(save_trusted_keys(dir.path(), trusted));
  EXPECT_EQ(read_file(outside), "the user's own notes");
  EXPECT_EQ(load_trusted_keys(dir.path()), trusted);

  // A non-empty directory at the temporary name must be cleared by the save, and no temporary may
  // be left behind.
  ASSERT_EQ(::mkdir(trusted_keys_tmp_path(dir.path()).c_str(), 0700), 0);
  ASSERT_OK(write_file(trusted_keys_tmp_path(dir.path()) + "/inside", "x"));
  const TrustedKeys later{3000, {key("new"), key("newer")}, {key("old").key_id}};
  ASSERT_OK(save_trusted_keys(dir.path(), later));
  EXPECT_EQ(load_trusted_keys(dir.path()), later);
  EXPECT_FALSE(path_exists(trusted_keys_tmp_path(dir.path())));

  ASSERT_EQ(::unlink(trusted_keys_path(dir.path()).c_str()), 0);
  // A directory at the record's own name reads as nothing accepted instead of failing the load.
  ASSERT_EQ(::mkdir(trusted_keys_path(dir.path()).c_str(), 0700), 0);
  EXPECT_EQ(load_trusted_keys(dir.path()), TrustedKeys{});
}

}  // namespace
}  // namespace lv::test
