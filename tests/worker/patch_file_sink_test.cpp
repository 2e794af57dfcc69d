// The sink that applies a patch into the launcher's temporary file: what
// each response head does to the decoding, and the file it leaves.
#include "worker/patch_file_sink.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "core/mapped_file.hpp"
#include "patch_writer.hpp"
#include "support/checks.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace lv::test {
namespace {

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xff);
  return bytes;
}

struct Heads {
  ResponseHead whole{200, "\"p\"", std::nullopt, std::nullopt};
  ResponseHead rest_at(std::uint64_t from) const { return {206, "\"p\"", from, std::nullopt}; }
};

class PatchSink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(write_file(base_path, old_));
    auto mapped = MappedFile::map_for_reading(base_path);
    ASSERT_TRUE(mapped.has_value());
    base_ = std::move(*mapped);
    auto made = write_launcher_patch(old_, new_, 3, new_.size(), [&](std::string_view b) {
      patch_ += b;
      return Result<void>{};
    });
    ASSERT_TRUE(made.has_value());
  }

  TempDir dir_;
  const std::string base_path = dir_.path() + "/base";
  const std::string out_path = dir_.path() + "/lv-launcher.tmp";
  const std::string kept_path = dir_.path() + "/lv-launcher.patch";
  const std::string old_ = random_bytes(200 << 10, 1);
  const std::string new_ = old_.substr(0, 50 << 10) + random_bytes(3000, 2) + old_.substr(50 << 10);
  std::string patch_;
  MappedFile base_;
};

// A whole response, and one broken off and continued by a 206 from where
// it stopped, both make the new launcher: 0755, its digest as it was made.
TEST_F(PatchSink, WholeOrContinuedMakesTheLauncher) {
  for (const bool continued : {false, true}) {
    SCOPED_TRACE(continued ? "continued" : "whole");
    std::uint64_t last = 0;
    PatchFileSink sink(out_path, kept_path, base_, new_.size(), [&](std::uint64_t made) { last = made; });
    ASSERT_TRUE(sink.open(Heads{}.whole).has_value());
    const std::size_t cut = continued ? patch_.size() / 2 : patch_.size();
    ASSERT_TRUE(sink.write(std::string_view(patch_).substr(0, cut)).has_value());
    if (continued) {
      ASSERT_EQ(sink.patch_bytes(), cut);
      ASSERT_TRUE(sink.open(Heads{}.rest_at(cut)).has_value());
      ASSERT_TRUE(sink.write(std::string_view(patch_).substr(cut)).has_value());
    }
    auto digest = sink.finish();
    ASSERT_TRUE(digest.has_value()) << digest.error().message;
    EXPECT_EQ(*digest, sha256_hex(new_));
    EXPECT_EQ(last, new_.size());
    EXPECT_TRUE(read_file(out_path).value_or("") == new_);
    struct stat st{};
    ASSERT_EQ(::stat(out_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755U);
    ASSERT_EQ(::unlink(out_path.c_str()), 0);
  }
}

// A part that does not continue the bytes taken, or bytes before any head,
// fail the patch (the caller then takes the whole launcher); discard leaves
// no file.
TEST_F(PatchSink, WhatDoesNotContinueFails) {
  {
    PatchFileSink sink(out_path, kept_path, base_, new_.size(), {});
    EXPECT_EQ(sink.write(patch_).error().kind, FailureKind::DECODE);
  }
  for (const std::uint64_t wrong_start : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{99}}) {
    SCOPED_TRACE(wrong_start);
    PatchFileSink sink(out_path, kept_path, base_, new_.size(), {});
    ASSERT_TRUE(sink.open(Heads{}.whole).has_value());
    ASSERT_TRUE(sink.write(std::string_view(patch_).substr(0, 50)).has_value());
    auto opened = sink.open(Heads{}.rest_at(wrong_start));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, FailureKind::DECODE);
    sink.discard();
    EXPECT_FALSE(path_exists(out_path));
  }
}

// The patch bytes kept while a patch decodes let a sink of a later attempt
// decode them again and go on with the rest; kept bytes that do not decode
// leave no output behind; without a record (the hook says no) nothing is
// kept.
TEST_F(PatchSink, KeptBytesLetALaterSinkGoOn) {
  // Short of the last block's end, so the first blocks have made output.
  const std::size_t cut = patch_.size() - 8;
  std::uint64_t made_before = 0;
  {
    PatchFileSink sink(out_path, kept_path, base_, new_.size(),
                       [&](std::uint64_t made) { made_before = made; });
    int stopped = 0;
    sink.on_fresh_patch([](const ResponseHead&) -> Result<bool> { return true; });
    sink.on_keeping_stopped([&] { ++stopped; });
    ASSERT_TRUE(sink.open(Heads{}.whole).has_value());
    ASSERT_TRUE(sink.write(std::string_view(patch_).substr(0, cut)).has_value());
    EXPECT_TRUE(sink.keeping());
    sink.set_aside();  // the attempt ends: the launcher file goes, the patch bytes stay
    EXPECT_FALSE(path_exists(out_path));
    EXPECT_EQ(read_file(kept_path).value_or(""), patch_.substr(0, cut));
    EXPECT_EQ(stopped, 0);
  }
  {
    std::uint64_t last = 0;
    PatchFileSink sink(out_path, kept_path, base_, new_.size(), [&](std::uint64_t made) { last = made; });
    auto held = sink.take_over_kept("\"p\"");
    ASSERT_TRUE(held.has_value()) << held.error().message;
    EXPECT_EQ(*held, cut);
    EXPECT_EQ(sink.patch_bytes(), cut);
    EXPECT_EQ(sink.validator(), "\"p\"");
    ASSERT_GT(made_before, 0U);
    EXPECT_EQ(last, made_before);  // the bar is back where the earlier attempt left it
    ASSERT_TRUE(sink.open(Heads{}.rest_at(cut)).has_value());
    ASSERT_TRUE(sink.write(std::string_view(patch_).substr(cut)).has_value());
    EXPECT_EQ(sink.received(), patch_.size() - cut);
    auto digest = sink.finish();
    ASSERT_TRUE(digest.has_value()) << digest.error().message;
    EXPECT_EQ(*digest, sha256_hex(new_));
    EXPECT_EQ(read_file(kept_path).value_or(""), patch_);  // until the launcher is installed
  }
  {
    std::string corrupt = patch_.substr(0, cut);
    corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
    ASSERT_OK(write_file(kept_path, std::string(8, '\x7f') + corrupt));
    PatchFileSink sink(out_path, kept_path, base_, new_.size(), {});
    EXPECT_FALSE(sink.take_over_kept("\"p\"").has_value());
    EXPECT_FALSE(path_exists(out_path));
    // The kept bytes go with their record, which the caller holds.
    EXPECT_TRUE(path_exists(kept_path));
    ASSERT_EQ(::unlink(kept_path.c_str()), 0);
  }
  {
    PatchFileSink sink(out_path, kept_path, base_, new_.size(), {});
    sink.on_fresh_patch([](const ResponseHead&) -> Result<bool> { return false; });
    ASSERT_TRUE(sink.open(Heads{}.whole).has_value());
    ASSERT_TRUE(sink.write(patch_).has_value());
    EXPECT_FALSE(sink.keeping());
    EXPECT_FALSE(path_exists(kept_path));
  }
}

}  // namespace
}  // namespace lv::test
