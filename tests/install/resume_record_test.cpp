// The record beside a partial download: what it holds survives a round trip
// through the install directory, and anything not written by us is no record
// (the partial file is then never resumed).
#include "install/resume_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "install/install_paths.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace lv {
namespace {

const std::string SHA = std::string(64, 'a');

TEST(ResumeRecord, RoundTripsThroughTheInstallDirectory) {
  lv::test::TempDir dir("resume-record");
  EXPECT_EQ(load_resume_record(dir.path()), std::nullopt);
  const ResumeRecord record{SHA, 268435456, "\"5f0c-10000000\""};
  ASSERT_TRUE(save_resume_record(dir.path(), record));
  EXPECT_EQ(load_resume_record(dir.path()), record);
  EXPECT_EQ(lv::test::read_file(launcher_resume_path(dir.path())).value_or("?"),
            "sha256 " + SHA + "\nsize 268435456\nvalidator \"5f0c-10000000\"\n");
  // A Last-Modified date, spaces and all, is a validator too.
  const ResumeRecord dated{SHA, 1, "Tue, 15 Dec 2026 18:00:00 GMT"};
  ASSERT_TRUE(save_resume_record(dir.path(), dated));
  EXPECT_EQ(load_resume_record(dir.path()), dated);
  ASSERT_TRUE(clear_resume_record(dir.path()));
  EXPECT_EQ(load_resume_record(dir.path()), std::nullopt);
  EXPECT_FALSE(lv::test::path_exists(launcher_resume_path(dir.path())));
  EXPECT_TRUE(clear_resume_record(dir.path()));  // nothing there is success
}

TEST(ResumeRecord, AnythingElseIsNoRecord) {
  const std::string good = "sha256 " + SHA + "\nsize 5\nvalidator \"v\"\n";
  ASSERT_TRUE(decode_resume_record(good));
  const std::string cases[] = {
      "",
      "sha256 " + SHA + "\nsize 5\nvalidator \"v\"",                       // no final line break
      "sha256 " + SHA + "\nsize 5\n",                                      // no validator
      "sha256 " + SHA + "\nsize 5\nvalidator \n",                          // an empty validator
      "sha256 " + SHA + "\nsize 5\nvalidator \"v\"\r\n",                   // a line break inside it
      "sha256 " + SHA + "\nsize -5\nvalidator \"v\"\n",                    // not a size
      "sha256 " + SHA + "\nsize 5x\nvalidator \"v\"\n",                    //
      "sha256 " + SHA + "\nsize 99999999999999999999\nvalidator \"v\"\n",  // too large
      "size 5\nsha256 " + SHA + "\nvalidator \"v\"\n",                     // another order
      "sha256 \nsize 5\nvalidator \"v\"\n",                                // no digest
      good + "more\n",                                                     // more after it
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(decode_resume_record(c));
  }
}

// The record of kept patch bytes names the patch's base too, at a name of
// its own; neither record reads as the other, so a partial file is never
// taken for one made the other way.
TEST(ResumeRecord, APatchRecordNamesItsBase) {
  lv::test::TempDir dir("resume-record");
  const PatchResumeRecord record{std::string(64, 'b'), ResumeRecord{SHA, 1077936128, "\"65f-e60000\""}};
  ASSERT_TRUE(save_patch_resume_record(dir.path(), record));
  EXPECT_EQ(load_patch_resume_record(dir.path()), record);
  EXPECT_EQ(
      lv::test::read_file(launcher_patch_resume_path(dir.path())).value_or("?"),
      "from " + std::string(64, 'b') + "\nsha256 " + SHA + "\nsize 1077936128\nvalidator \"65f-e60000\"\n");
  EXPECT_EQ(load_resume_record(dir.path()), std::nullopt);
  EXPECT_FALSE(decode_patch_resume_record(encode_resume_record(record.target)));
  EXPECT_FALSE(decode_resume_record(encode_patch_resume_record(record)));
  EXPECT_FALSE(decode_patch_resume_record("from \n" + encode_resume_record(record.target)));
  EXPECT_FALSE(decode_patch_resume_record("from " + SHA + "\nsize 5\nvalidator \"v\"\n"));
  ASSERT_TRUE(clear_patch_resume_record(dir.path()));
  EXPECT_EQ(load_patch_resume_record(dir.path()), std::nullopt);
  EXPECT_FALSE(lv::test::path_exists(launcher_patch_resume_path(dir.path())));
}

TEST(ResumeRecord, OnlyARegularFileIsRead) {
  lv::test::TempDir dir("resume-record");
  const std::string path = launcher_resume_path(dir.path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(load_resume_record(dir.path()), std::nullopt);  // and does not block
  // Saving replaces whatever is at the name.
  ASSERT_TRUE(save_resume_record(dir.path(), ResumeRecord{SHA, 5, "\"v\""}));
  EXPECT_EQ(load_resume_record(dir.path()), (ResumeRecord{SHA, 5, "\"v\""}));
}

}  // namespace
}  // namespace lv
