// LauncherFileSink over a file several writeback steps long: every byte in
// place, the running count after each chunk, the digest taken while writing
// equal to the finished file's, mode 0755 once finished, a second open
// starting the file and the digest over. (How much of the finished file is
// still in the page cache is a benchmark's figure: bench/page_cache_bench.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/file_digest.hpp"
#include "support/checks.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "worker/launcher_file_sink.hpp"

namespace lv::test {
namespace {

std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761U + 1U;
  for (char& c : s) {
    x = x * 1664525U + 1013904223U;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(LauncherFileSink, WritesLargeFileWhole) {
  TempDir dir;
  const std::string path = dir.path() + "/lv-launcher.tmp";
  ASSERT_OK(write_file(path, "stale bytes from an earlier run"));
  // Odd sizes, so chunk edges never line up with pages or writeback steps;
  // 25 MiB in all is several steps of writeback.
  const std::vector<std::size_t> sizes = {1, 4095, 1 << 20, 3 * (1 << 20) + 7, 16 * 1024, 777'777};
  std::string expected;
  std::vector<std::uint64_t> reported;
  LauncherFileSink sink(path, [&](std::uint64_t n) { reported.push_back(n); });

  // The first pass is abandoned; open() starts the file and its digest over.
  ASSERT_TRUE(sink.open({}));
  ASSERT_TRUE(sink.write(pattern(5 << 20, 99)));
  reported.clear();
  ASSERT_TRUE(sink.open({}));

  std::vector<std::uint64_t> expected_counts;
  for (unsigned i = 0; expected.size() < (25U << 20); ++i) {
    const std::string chunk = pattern(sizes[i % sizes.size()], i);
    ASSERT_TRUE(sink.write(chunk));
    expected += chunk;
    expected_counts.push_back(expected.size());
  }
  EXPECT_EQ(reported, expected_counts);
  ASSERT_TRUE(sink.finish());

  EXPECT_EQ(file_mode(path), 0755U);
  EXPECT_TRUE(read_file(path) == expected);  // not EXPECT_EQ: no 25 MiB dump on failure
  const Result<std::string> streamed = sink.sha256_hex();
  ASSERT_TRUE(streamed) << streamed.error().message;
  const Result<std::string> on_disk = file_sha256_hex(path);
  ASSERT_TRUE(on_disk) << on_disk.error().message;
  EXPECT_EQ(*streamed, *on_disk);
}

TEST(LauncherFileSink, FailuresCarryTheSystemError) {
  TempDir dir;
  LauncherFileSink missing_dir(dir.path() + "/no-such-dir/lv-launcher.tmp", nullptr);
  const Result<void> opened = missing_dir.open({});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "No such file or directory (os error 2)");

  LauncherFileSink never_opened(dir.path() + "/lv-launcher.tmp", nullptr);
  const Result<void> written = never_opened.write("x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Bad file descriptor (os error 9)");
  EXPECT_FALSE(never_opened.finish());

  // A failed write is not hashed: the digest is of what the file holds, here
  // "abc" alone.
  LauncherFileSink sink(dir.path() + "/x.tmp", nullptr);
  ASSERT_TRUE(sink.open({}));
  ASSERT_TRUE(sink.write("abc"));
  ASSERT_TRUE(sink.finish());  // closes the descriptor: the next write fails
  ASSERT_FALSE(sink.write("def"));
  const Result<std::string> digest = sink.sha256_hex();
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");  // "abc"
}

}  // namespace
}  // namespace lv::test
