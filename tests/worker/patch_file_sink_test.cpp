// The sink that applies a patch into the launcher's temporary file: what
// each response head does to the decoding, and the file it leaves.
#include "worker/patch_file_sink.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
    PatchFileSink sink(out_path, base_, new_.size(), [&](std::uint64_t made) { last = made; });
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
    PatchFileSink sink(out_path, base_, new_.size(), {});
    EXPECT_EQ(sink.write(patch_).error().kind, FailureKind::DECODE);
  }
  for (const std::uint64_t wrong_start : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{99}}) {
    SCOPED_TRACE(wrong_start);
    PatchFileSink sink(out_path, base_, new_.size(), {});
    ASSERT_TRUE(sink.open(Heads{}.whole).has_value());
    ASSERT_TRUE(sink.write(std::string_view(patch_).substr(0, 50)).has_value());
    auto opened = sink.open(Heads{}.rest_at(wrong_start));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, FailureKind::DECODE);
    sink.discard();
    EXPECT_FALSE(path_exists(out_path));
  }
}

}  // namespace
}  // namespace lv::test
