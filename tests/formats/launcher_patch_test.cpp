#include "formats/launcher_patch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "patch_writer.hpp"

namespace lv {
namespace {

// Launcher-like bytes: runs of random data with repeats, so a patch has
// both literal and matched stretches.
std::string launcher_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xff);
  return bytes;
}

// The next release: a few blocks changed and an insertion that shifts the
// rest, as a rebuilt program looks.
std::string next_release(const std::string& old, std::uint32_t seed) {
  std::string next = old;
  std::mt19937 gen(seed);
  for (int i = 0; i < 8; ++i) {
    const std::size_t at = gen() % (next.size() - 64);
    for (std::size_t j = 0; j < 64; ++j) next[at + j] = static_cast<char>(gen() & 0xff);
  }
  next.insert(next.size() / 3, launcher_bytes(4096, seed + 1));
  return next;
}

std::string make_patch(const std::string& reference, const std::string& target) {
  std::string patch;
  auto made = write_launcher_patch(reference, target, 3, target.size() + 1024, [&](std::string_view bytes) {
    patch += bytes;
    return Result<void>{};
  });
  EXPECT_TRUE(made) << made.error().message;
  EXPECT_EQ(made.value_or(0), patch.size());
  return patch;
}

// Decodes `patch` against `reference` into a buffer of `out_size` bytes, fed
// in pieces of `step` bytes.
struct Applied {
  Result<void> result;
  std::string output;
};
Applied apply(const std::string& reference, const std::string& patch, std::size_t out_size, std::size_t step,
              std::uint64_t max_patch_bytes) {
  std::string output(out_size, '\0');
  auto decoder =
      PatchDecoder::create(reference, std::span<char>(output.data(), output.size()), max_patch_bytes);
  if (!decoder) return {std::unexpected(decoder.error()), {}};
  for (std::size_t at = 0; at < patch.size(); at += step) {
    if (auto fed = decoder->feed(std::string_view(patch).substr(at, step)); !fed) {
      return {fed, output};
    }
  }
  Result<void> done = decoder->finish();
  if (done) {
    EXPECT_EQ(decoder->produced(), out_size);
    EXPECT_EQ(decoder->consumed(), patch.size());
  }
  return {done, output};
}

class LauncherPatch : public ::testing::Test {
 protected:
  const std::string old_ = launcher_bytes(std::size_t{1} << 20, 7);
  const std::string new_ = next_release(old_, 11);
  const std::string patch_ = make_patch(old_, new_);
};

TEST_F(LauncherPatch, AppliesToTheNewLauncherHoweverTheBytesArrive) {
  // A patch of a small change is a small share of the launcher.
  EXPECT_LT(patch_.size(), new_.size() / 20);
  for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
    SCOPED_TRACE(step);
    Applied applied = apply(old_, patch_, new_.size(), step, new_.size());
    ASSERT_TRUE(applied.result) << applied.result.error().message;
    EXPECT_TRUE(applied.output == new_);
  }
}

// A zstd frame by hand: the header with a window descriptor of `window_log`
// (no checksum; the content size when `with_size`, as 4 bytes) and one raw
// last block of `payload`.
std::string frame_with_window(int window_log, std::string_view payload, bool with_size = false) {
  std::string frame = "\x28\xb5\x2f\xfd";
  frame += with_size ? '\x80' : '\0';                  // frame header descriptor
  frame += static_cast<char>((window_log - 10) << 3);  // window descriptor
  if (with_size) {
    for (int shift = 0; shift < 32; shift += 8) {
      frame += static_cast<char>((payload.size() >> shift) & 0xff);
    }
  }
  const std::uint32_t block = 1U | (static_cast<std::uint32_t>(payload.size()) << 3);  // last, raw
  frame += static_cast<char>(block & 0xff);
  frame += static_cast<char>((block >> 8) & 0xff);
  frame += static_cast<char>((block >> 16) & 0xff);
  frame += payload;
  return frame;
}

// Every way a patch can be wrong ends in a failure of a kind the caller acts
// on (and falls back to the full launcher), never in a result taken as good.
TEST_F(LauncherPatch, BadPatchesFailWithTheirCause) {
  std::string flipped = patch_;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5a);
  const std::string other_base = next_release(launcher_bytes(old_.size(), 99), 5);
  const std::string longer = new_ + launcher_bytes(1000, 3);
  const int allowed_log = patch_window_log(old_.size(), new_.size());
  struct Case {
    const char* name;
    std::string reference;
    std::string patch;
    std::uint64_t max_patch_bytes;
    FailureKind kind;
    std::string_view message_part;
  };
  const Case cases[] = {
      {"cut", old_, patch_.substr(0, patch_.size() - 9), new_.size(), FailureKind::DECODE, "cut short"},
      {"flipped byte", old_, flipped, new_.size(), FailureKind::DECODE, "patch"},
      {"for another base", other_base, patch_, new_.size(), FailureKind::DECODE, "patch"},
      {"decodes past size", old_, make_patch(old_, longer), longer.size(), FailureKind::BOUND_EXCEEDED,
       "past the launcher's size"},
      {"window too large", old_, frame_with_window(allowed_log + 1, "abc"), new_.size(),
       FailureKind::BOUND_EXCEEDED, "window"},
      // Handed whole, a frame that states its size is decoded by zstd in one
      // pass, which skips its own window check: refused all the same.
      {"window too large, content size stated", old_, frame_with_window(allowed_log + 1, "abc", true),
       new_.size(), FailureKind::BOUND_EXCEEDED, "window"},
      {"empty", old_, "", new_.size(), FailureKind::DECODE, "empty"},
      {"bytes after the frame", old_, patch_ + "x", new_.size(), FailureKind::DECODE, "after its frame"},
      {"second frame", old_, patch_ + patch_, new_.size(), FailureKind::DECODE, "after its frame"},
      {"not zstd", old_, std::string(100, 'A'), new_.size(), FailureKind::DECODE, "corrupt"},
      {"more patch bytes than allowed", old_, patch_, patch_.size() - 1, FailureKind::BOUND_EXCEEDED,
       "runs past"},
      {"short of the size", old_, make_patch(old_, new_.substr(0, 1000)), new_.size(), FailureKind::DECODE,
       "yields 1000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, in pieces, and a byte at a time: the same refusal however the
    // network cuts the patch.
    for (const std::size_t step : {std::size_t{1} << 20, std::size_t{1000}, std::size_t{1}}) {
      Applied applied = apply(c.reference, c.patch, new_.size(), step, c.max_patch_bytes);
      ASSERT_FALSE(applied.result);
      EXPECT_EQ(applied.result.error().kind, c.kind) << applied.result.error().message;
      EXPECT_NE(applied.result.error().message.find(c.message_part), std::string::npos)
          << applied.result.error().message;
    }
  }
}

// Once failed, a decoder stays failed: later bytes cannot make it good.
TEST_F(LauncherPatch, AFailedDecoderStaysFailed) {
  std::string output(new_.size(), '\0');
  auto decoder = PatchDecoder::create(old_, std::span<char>(output.data(), output.size()), new_.size());
  ASSERT_TRUE(decoder);
  ASSERT_FALSE(decoder->feed(std::string(64, 'A')));
  EXPECT_FALSE(decoder->feed(patch_));
  EXPECT_FALSE(decoder->finish());
}

TEST(LauncherPatchWindow, CoversTheLargerLauncherUpToZstdsLimit) {
  struct Case {
    std::uint64_t reference;
    std::uint64_t target;
    int log;
  };
  const Case cases[] = {
      {0, 0, 10},
      {1000, 10, 10},
      {1025, 10, 11},
      {std::uint64_t{1} << 20, 5, 20},
      {5, (std::uint64_t{1} << 20) + 1, 21},
      {PATCH_REFERENCE_LIMIT, 1, 31},
      {PATCH_REFERENCE_LIMIT + 1, 1, 0},
      {1, PATCH_REFERENCE_LIMIT + 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(patch_window_log(c.reference, c.target), c.log) << c.reference << " " << c.target;
  }
}

// The writer gives up as soon as the patch would not be worth serving.
TEST(LauncherPatchWriter, GivesUpAtTheBound) {
  const std::string old = launcher_bytes(1 << 16, 1);
  const std::string unrelated = launcher_bytes(1 << 16, 2);
  std::size_t handed_out = 0;
  auto made = write_launcher_patch(old, unrelated, 3, unrelated.size() / 2, [&](std::string_view bytes) {
    handed_out += bytes.size();
    return Result<void>{};
  });
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, FailureKind::BOUND_EXCEEDED);
  EXPECT_LT(handed_out, unrelated.size() / 2);
}

}  // namespace
}  // namespace lv
