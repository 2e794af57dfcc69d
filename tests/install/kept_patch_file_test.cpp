// The patch bytes kept for a later attempt: taken over in order and appended
// after, and only ever from a regular file at the name itself, so a FIFO
// there cannot hold the update and a link cannot lead it to another file.
#include "install/kept_patch_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "install/install_paths.hpp"
#include "install/resume_record.hpp"
#include "support/checks.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace lv {
namespace {

TEST(KeptPatchFile, TakesOverWhatWasKeptAndAppendsAfterIt) {
  test::TempDir dir("kept-patch");
  const std::string path = launcher_patch_path(dir.path());
  {
    KeptPatchFile kept(path);
    ASSERT_TRUE(kept.make_fresh().has_value());
    ASSERT_TRUE(kept.append("first ").has_value());
  }  // closed, kept
  KeptPatchFile kept(path);
  std::string seen;
  auto held = kept.take_over([&](std::string_view bytes) {
    seen += bytes;
    return Result<void>{};
  });
  ASSERT_TRUE(held.has_value()) << held.error().message;
  EXPECT_EQ(*held, 6U);
  EXPECT_EQ(seen, "first ");
  ASSERT_TRUE(kept.append("second").has_value());
  kept.close();
  EXPECT_EQ(test::read_file(path).value_or(""), "first second");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  // The bytes and their record go together.
  ASSERT_TRUE(
      save_patch_resume_record(
          dir.path(), PatchResumeRecord{std::string(64, 'a'), ResumeRecord{std::string(64, 'b'), 9, "\"v\""}})
          .has_value());
  clear_kept_patch(dir.path());
  EXPECT_FALSE(test::path_exists(path));
  EXPECT_FALSE(test::path_exists(launcher_patch_resume_path(dir.path())));
}

TEST(KeptPatchFile, OnlyARegularFileIsTakenOver) {
  test::TempDir dir("kept-patch");
  const std::string path = launcher_patch_path(dir.path());
  const std::string outside = dir.path() + "/outside";
  ASSERT_OK(test::write_file(outside, "the user's own file"));
  const auto take_nothing = [](std::string_view) { return Result<void>{}; };
  {
    SCOPED_TRACE("a FIFO");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    KeptPatchFile kept(path);
    EXPECT_FALSE(kept.take_over(take_nothing).has_value());  // and does not block
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
  {
    SCOPED_TRACE("a link");
    ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
    KeptPatchFile kept(path);
    EXPECT_FALSE(kept.take_over(take_nothing).has_value());
    // Made fresh, the link is replaced, never written through.
    ASSERT_TRUE(kept.make_fresh().has_value());
    ASSERT_TRUE(kept.append("patch bytes").has_value());
    kept.close();
    EXPECT_EQ(test::read_file(outside).value_or(""), "the user's own file");
    EXPECT_EQ(test::read_file(path).value_or(""), "patch bytes");
  }
}

}  // namespace
}  // namespace lv
