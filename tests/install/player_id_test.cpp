// The install's player id: its record's form, made once and kept, made
// again when missing or garbled, whatever is in the way at its names, and a
// failure (never a guess) when it cannot be kept.
#include "install/player_id.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "install/install_paths.hpp"
#include "support/checks.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace lv::test {
namespace {

// 32 lower-case hex digits and a line feed, 33 bytes, the exact form is_id_record checks for.
const std::string KEPT = "00112233445566778899aabbccddeeff\n";

// Decoding also accepts the 32 digits without the line feed, so the size and final byte are
// checked as well, to hold what is written to the full form.
bool is_id_record(const Result<std::string>& bytes) {
  return bytes && decode_player_id(*bytes).has_value() && bytes->size() == 33 && bytes->back() == '\n';
}

TEST(PlayerId, RecordsReadOnlyInTheirOwnForm) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // Only the 32 digits, with or without one final line feed, decode; any other length, upper case,
  // a non-hex character, an extra line, a leading space or a carriage return is refused, and every
  // accepted form encodes back to KEPT.
  const Case cases[] = {
      {KEPT, true},
      {KEPT.substr(0, 32), true},
      {"", false},
      {"\n", false},
      {KEPT.substr(0, 31) + "\n", false},
      {"0" + KEPT, false},
      {"00112233445566778899AABBCCDDEEFF\n", false},
      {"00112233445566778899aabbccddeefg\n", false},
      {KEPT + "\n", false},
      {" " + KEPT, false},
      {KEPT.substr(0, 32) + "\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Result<PlayerId> id = decode_player_id(c.bytes);
    EXPECT_EQ(id.has_value(), c.valid);
    if (id) {
      EXPECT_EQ(encode_player_id(*id), KEPT);
    }
  }
}

TEST(PlayerId, MadeOnceWithTheOwnersModeAndKept) {
  TempDir dir;
  // Umask 0, so the 0600 mode checked below comes from the code, not from the mask; it is restored
  // at once because it is process-wide.
  const mode_t old_mask = ::umask(0);
  const Result<PlayerId> first = load_or_make_player_id(dir.path());
  ::umask(old_mask);
  ASSERT_OK(first);
  EXPECT_EQ(player_id_path(dir.path()), dir.path() + "/prelauncher_player_id");
  EXPECT_TRUE(is_id_record(read_file(player_id_path(dir.path()))));
  EXPECT_EQ(file_mode(player_id_path(dir.path())), 0600U);
  EXPECT_FALSE(path_exists(player_id_tmp_path(dir.path())));
  // Three later calls must return the first id, so it is read back from the record, not drawn
  // again.
  for (int again = 0; again < 3; ++again) {
    const Result<PlayerId> later = load_or_make_player_id(dir.path());
    ASSERT_OK(later);
    EXPECT_EQ(*later, *first);
  }
}

TEST(PlayerId, EveryInstallDrawsItsOwn) {
  std::set<std::string> seen;
  // 64 ids drawn in a row must all differ; a repeat would mean ids are not drawn afresh for each
  // install.
  for (int i = 0; i < 64; ++i) {
    const Result<PlayerId> id = make_player_id();
    ASSERT_OK(id);
    seen.insert(encode_player_id(*id));
  }
  EXPECT_EQ(seen.size(), 64U);
}

TEST(PlayerId, AGarbledOrStrayRecordIsMadeAgain) {
  struct Case {
    const char* name;
    void (*arrange)(const std::string& path, const std::string& outside);
  };
  const Case cases[] = {
      {"garbled",
       [](const std::string& p, const std::string&) { ASSERT_OK(write_file(p, "not an id\n", 0600)); }},
      {"upper case",
       [](const std::string& p, const std::string&) {
         ASSERT_OK(write_file(p, "00112233445566778899AABBCCDDEEFF\n", 0600));
       }},
      {"empty", [](const std::string& p, const std::string&) { ASSERT_OK(write_file(p, "", 0600)); }},
      {"a directory with a file",
       [](const std::string& p, const std::string&) {
         ASSERT_OK(make_directory(p, 0755));
         ASSERT_OK(write_file(p + "/inside", KEPT));
       }},
      {"a FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"a link to a valid id outside",
       [](const std::string& p, const std::string& outside) {
         ASSERT_EQ(::symlink(outside.c_str(), p.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A valid id outside the install is what a followed link would yield, so getting KEPT back
    // would show a link had been followed.
    const std::string outside = dir / "outside-id";
    ASSERT_OK(write_file(outside, KEPT, 0600));
    const std::string install = dir / "install";
    ASSERT_OK(make_directory(install, 0700));
    c.arrange(player_id_path(install), outside);
    // A stray at the temporary name too: it is cleared, never written through.
    ASSERT_EQ(::symlink(outside.c_str(), player_id_tmp_path(install).c_str()), 0);

    const Result<PlayerId> id = load_or_make_player_id(install);
    ASSERT_OK(id);
    EXPECT_NE(encode_player_id(*id), KEPT) << "a link is not followed to an id elsewhere";
    EXPECT_TRUE(is_id_record(read_file(player_id_path(install))));
    struct stat st{};
    ASSERT_EQ(::lstat(player_id_path(install).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_FALSE(path_exists(player_id_tmp_path(install)));
    // The outside file is unchanged, so nothing was written through either link.
    EXPECT_EQ(read_file(outside), KEPT);
    // A second load must read back the id just made rather than replace it again.
    const Result<PlayerId> again = load_or_make_player_id(install);
    ASSERT_OK(again);
    EXPECT_EQ(*again, *id);
  }
}

// A directory tree too deep to clear (root cannot remove it either) stands
// at the id's name: no id can be kept, and the caller is told so.
TEST(PlayerId, AnIdThatCannotBeKeptIsAFailure) {
  TempDir dir;
  // The chain starts at the id's own name, so the record can be neither read nor replaced, and the
  // call must fail rather than return a fresh id it could not keep.
  ASSERT_OK(make_directory_chain(player_id_path(dir.path()), 40));
  const Result<PlayerId> id = load_or_make_player_id(dir.path());
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().kind, FailureKind::OS_ERROR);
}

}  // namespace
}  // namespace lv::test
