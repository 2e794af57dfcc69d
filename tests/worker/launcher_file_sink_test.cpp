// LauncherFileSink over a file several writeback steps long: every byte in
// place, the running count after each chunk, mode 0755 once finished, a
// second open starting over, and the finished file still in the page cache,
// so the digest that follows reads it back from memory rather than the disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"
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

// Pages of `path` in the page cache, and all its pages.
std::pair<std::size_t, std::size_t> resident_pages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return {0, 0};
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    return {0, 0};
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in_core((size + page - 1) / page);
  std::size_t resident = 0;
  if (::mincore(map, size, in_core.data()) == 0) {
    for (unsigned char c : in_core) {
      resident += c & 1U;
    }
  }
  ::munmap(map, size);
  return {resident, in_core.size()};
}

TEST(LauncherFileSink, WritesLargeFileWholeAndKeepsItCached) {
  TempDir dir;
  const std::string path = dir.path() + "/lv-launcher.tmp";
  write_file(path, "stale bytes from an earlier run");
  // Odd sizes, so chunk edges never line up with pages or writeback steps;
  // 25 MiB in all is several steps of writeback.
  const std::vector<std::size_t> sizes = {1, 4095, 1 << 20, 3 * (1 << 20) + 7, 16 * 1024, 777'777};
  std::string expected;
  std::vector<std::uint64_t> reported;
  LauncherFileSink sink(path, [&](std::uint64_t n) { reported.push_back(n); });

  // The first pass is abandoned; open() starts the file over.
  ASSERT_TRUE(sink.open());
  ASSERT_TRUE(sink.write(pattern(5 << 20, 99)));
  reported.clear();
  ASSERT_TRUE(sink.open());

  std::vector<std::uint64_t> expected_counts;
  for (unsigned i = 0; expected.size() < (25U << 20); ++i) {
    const std::string chunk = pattern(sizes[i % sizes.size()], i);
    ASSERT_TRUE(sink.write(chunk));
    expected += chunk;
    expected_counts.push_back(expected.size());
  }
  EXPECT_EQ(reported, expected_counts);
  EXPECT_EQ(sink.written(), expected.size());
  ASSERT_TRUE(sink.finish());

  // Looked at before anything reads the file back into the cache.
  const auto [resident, pages] = resident_pages(path);
  EXPECT_EQ(resident, pages);
  EXPECT_GT(pages, 0U);
  EXPECT_EQ(file_mode(path), 0755U);
  EXPECT_TRUE(read_file(path) == expected);  // not EXPECT_EQ: no 25 MiB dump on failure
}

TEST(LauncherFileSink, FailuresCarryTheSystemError) {
  TempDir dir;
  LauncherFileSink missing_dir(dir.path() + "/no-such-dir/lv-launcher.tmp", nullptr);
  const Status opened = missing_dir.open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "No such file or directory (os error 2)");

  LauncherFileSink never_opened(dir.path() + "/lv-launcher.tmp", nullptr);
  const Status written = never_opened.write("x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Bad file descriptor (os error 9)");
  EXPECT_FALSE(never_opened.finish());
}

}  // namespace
}  // namespace lv::test
