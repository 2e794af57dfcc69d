/*
 * Checks the record of the last accepted signature kept beside the install's state file: the exact
 * bytes each value saves as, how load reads anything that is not a well-formed record, and how a
 * save goes through a temporary name. A save writes the temporary file with an exclusive create
 * and renames it over the record. So a leftover file, a directory or a link at the temporary name
 * never changes what load returns. Load returns a plain AcceptedSignature. A missing, unreadable
 * or malformed record reads as the default value, meaning nothing accepted yet.
 */
#include "install/signature_time.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "install/atomic_file.hpp"
#include "install/install_paths.hpp"
#include "install/local_state.hpp"
#include "support/checks.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace lv::test {
namespace {

TEST(SignatureTime, RoundTripsBesideTheStateFileWithoutTouchingIt) {
  TempDir dir;
  EXPECT_EQ(signature_time_path(dir.path()), dir.path() + "/prelauncher_signature_time");
  EXPECT_EQ(load_signature_time(dir.path()), AcceptedSignature{}) << "no record: nothing accepted yet";

  // The state file is saved first so the loop below can show that none of the eight signature
  // saves changes its bytes or its version.
  ASSERT_TRUE(save_local_state(dir.path(), "1.4.2").has_value());
  const Result<std::string> state_before = read_file(state_file_path(dir.path()));
  ASSERT_OK(state_before);

  const std::string digest(64, 'c');
  struct Case {
    AcceptedSignature accepted;
    std::string bytes;
  };
  // Each case pairs a value with the exact bytes a save must write. A zero epoch is left out, so
  // {1700000000, digest, 0} writes the same line as {1700000000, digest}. An empty digest leaves
  // only the time, so {0, ""} writes "0\n" and {5, "", 2} writes "5 epoch:2\n".
  const Case cases[] = {
      {{1700000000, digest}, "1700000000 " + digest + "\n"},
      {{1700000001, digest}, "1700000001 " + digest + "\n"},
      {{18446744073709551615U, digest}, "18446744073709551615 " + digest + "\n"},
      {{0, ""}, "0\n"},
      // Epoch 0 is written as before epochs were; a later one after the digest.
      {{1700000000, digest, 0}, "1700000000 " + digest + "\n"},
      {{1700000000, digest, 1}, "1700000000 " + digest + " epoch:1\n"},
      {{5, digest, 18446744073709551615U}, "5 " + digest + " epoch:18446744073709551615\n"},
      {{5, "", 2}, "5 epoch:2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Result<void> saved = save_signature_time(dir.path(), c.accepted);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(read_file(signature_time_path(dir.path())), c.bytes);
    EXPECT_EQ(load_signature_time(dir.path()), c.accepted);
    // Checked after every save, not once at the end, so a save that left its temporary behind in
    // any single case is caught.
    EXPECT_FALSE(std::filesystem::exists(signature_time_tmp_path(dir.path())))
        << "the temporary name is renamed away";
  }
  // Compared only after all the saves, against the bytes read before the first one.
  EXPECT_EQ(read_file(state_file_path(dir.path())), *state_before);
  EXPECT_EQ(load_local_state(dir.path()).version, "1.4.2");

  // ::stat follows links, so this shows the record's name leads to a regular file.
  struct stat st{};
  ASSERT_EQ(::stat(signature_time_path(dir.path()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(SignatureTime, AnythingButARecordReadsAsNothingAccepted) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<AcceptedSignature> decoded;
  };
  // 64 lower-case hex characters, the only digest form decode accepts; "digest too short" drops
  // the first character to make 63.
  const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // A decoded value of nullopt marks bytes decode must reject. Older forms, such as a time alone
  // or a time without a line feed, still decode.
  const Case cases[] = {
      {"written form", "1700000000 " + digest + "\n", AcceptedSignature{1700000000, digest}},
      {"kept before the digest was", "1700000000\n", AcceptedSignature{1700000000, ""}},
      {"no line feed", "1700000000", AcceptedSignature{1700000000, ""}},
      {"largest", "18446744073709551615\n", AcceptedSignature{18446744073709551615U, ""}},
      {"with an epoch", "1700000000 " + digest + " epoch:3\n", AcceptedSignature{1700000000, digest, 3}},
      {"epoch without a digest", "1700000000 epoch:3", AcceptedSignature{1700000000, "", 3}},
      {"epoch 0 spelled out", "1 " + digest + " epoch:0\n", AcceptedSignature{1, digest, 0}},
      {"epoch without digits", "1 " + digest + " epoch:\n", std::nullopt},
      {"epoch too large", "1 " + digest + " epoch:18446744073709551616\n", std::nullopt},
      {"epoch signed", "1 " + digest + " epoch:-1\n", std::nullopt},
      {"epoch before the digest", "1 epoch:1 " + digest + "\n", std::nullopt},
      {"epoch twice", "1 " + digest + " epoch:1 epoch:1\n", std::nullopt},
      {"bare number after the digest", "1 " + digest + " 1\n", std::nullopt},
      {"trailing space", "1 " + digest + " \n", std::nullopt},
      {"time and a space", "1 \n", std::nullopt},
      {"digest in upper case", "1 " + std::string(64, 'A') + "\n", std::nullopt},
      {"digest too short", "1 " + digest.substr(1) + "\n", std::nullopt},
      {"two spaces", "1  " + digest + "\n", std::nullopt},
      {"digest without a time", " " + digest + "\n", std::nullopt},
      {"empty (torn write of an older program)", "", std::nullopt},
      {"line feed only", "\n", std::nullopt},
      {"two line feeds", "1\n\n", std::nullopt},
      {"CRLF", "1\r\n", std::nullopt},
      {"space", " 1\n", std::nullopt},
      {"sign", "-1\n", std::nullopt},
      {"too large", "18446744073709551616\n", std::nullopt},
      {"text", "timestamp:1\n", std::nullopt},
      {"long garbage", std::string(200, '7'), std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_signature_time(c.bytes);
    // Maps whatever decode returns onto std::optional so it compares with the table's column.
    EXPECT_EQ(decoded.has_value() ? std::optional(*decoded) : std::nullopt, c.decoded);
    // The same bytes are written at the record's path, so each case also checks that load agrees
    // with decode.
    ASSERT_OK(write_file(signature_time_path(dir.path()), c.bytes));
    // Where decode rejects the bytes, load gives the default AcceptedSignature instead of failing.
    EXPECT_EQ(load_signature_time(dir.path()), c.decoded.value_or(AcceptedSignature{}));
  }
  // A directory in the record's place cannot be read either.
  std::filesystem::remove(signature_time_path(dir.path()));
  // The last case's file is removed first so the directory can take its name.
  std::filesystem::create_directory(signature_time_path(dir.path()));
  EXPECT_EQ(load_signature_time(dir.path()), AcceptedSignature{});
}

TEST(SignatureTime, ALeftoverTemporaryFileIsReplacedAndNeverRead) {
  TempDir dir;
  ASSERT_TRUE(save_signature_time(dir.path(), {1700000000, ""}).has_value());
  // What a crash in the middle of a save leaves behind.
  ASSERT_OK(write_file(signature_time_tmp_path(dir.path()), "99999999999"));
  // The leftover holds a larger time than the record, yet load returns the record's own
  // 1700000000: only the record's name is read.
  EXPECT_EQ(load_signature_time(dir.path()).signed_at, 1700000000U);
  // The leftover must not make this save fail; it is replaced and renamed away.
  ASSERT_TRUE(save_signature_time(dir.path(), {1700000005, ""}).has_value());
  EXPECT_EQ(load_signature_time(dir.path()).signed_at, 1700000005U);
  EXPECT_FALSE(std::filesystem::exists(signature_time_tmp_path(dir.path())));
}

TEST(SignatureTime, ASaveThatCannotWriteReportsTheOsErrorAndKeepsTheOldRecord) {
  TempDir dir;
  // The OS error's text and its number both reach the message; here the install directory does not
  // exist.
  EXPECT_EQ(save_signature_time(dir.file("missing"), {1, ""}).error().message,
            "No such file or directory (os error 2)");

  ASSERT_TRUE(save_signature_time(dir.path(), {1700000000, ""}).has_value());
  // A directory where the temporary file should go that cannot be cleared
  // away: the exclusive create fails before the record is touched.
  ASSERT_OK(lv::test::make_directory_chain(signature_time_tmp_path(dir.path()), CLEAR_DEPTH_LIMIT + 1));
  // The chain at the temporary name is one level deeper than CLEAR_DEPTH_LIMIT, which the save
  // does not clear. The save fails with EEXIST before the rename, and load still gives 1700000000.
  const Result<void> saved = save_signature_time(dir.path(), {1800000000, ""});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, "File exists (os error 17)");
  EXPECT_EQ(load_signature_time(dir.path()).signed_at, 1700000000U);
}

// A link left at the temporary's name leads the write nowhere: the file it
// points to keeps its bytes, and the record is saved all the same.
TEST(SignatureTime, ALinkAtTheTemporarysNameIsReplacedNotFollowed) {
  TempDir dir;
  const std::string outside = dir.file("outside");
  ASSERT_OK(write_file(outside, "keep me"));
  std::filesystem::create_directory(dir.file("install"));
  const std::string install = dir.file("install");
  // The link sits inside install and points at a file outside it. After the save, that file must
  // still read "keep me" and the link must be gone.
  std::filesystem::create_symlink(outside, signature_time_tmp_path(install));
  ASSERT_TRUE(save_signature_time(install, {1700000009, ""}).has_value());
  EXPECT_EQ(read_file(outside), "keep me");
  EXPECT_EQ(load_signature_time(install).signed_at, 1700000009U);
  EXPECT_FALSE(std::filesystem::exists(signature_time_tmp_path(install)));
}

}  // namespace
}  // namespace lv::test
