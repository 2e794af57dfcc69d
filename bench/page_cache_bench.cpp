// page_cache_bench DIR: writes a 25 MiB launcher through LauncherFileSink in
// DIR, in chunks of odd sizes as a download arrives, and prints how much of
// the finished file is still in the page cache before anything reads it
// back. The launcher started next reads it from there when it is; how much
// stays depends on the machine's memory pressure, so this is a figure to
// watch, not a pass or fail.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "worker/launcher_file_sink.hpp"

namespace {

// Bytes that no layer can compress or recognise.
std::string random_bytes(std::size_t size, std::mt19937& gen) {
  std::string s(size, '\0');
  for (char& c : s) {
    c = static_cast<char>(gen() >> 24);
  }
  return s;
}

// Pages of `path` in the page cache, and all its pages.
std::pair<std::size_t, std::size_t> resident_pages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/lv-launcher.tmp";
  // Odd sizes, so chunk edges never line up with pages or writeback steps;
  // 25 MiB in all is several steps of writeback.
  const std::vector<std::size_t> sizes = {1, 4095, 1 << 20, 3 * (1 << 20) + 7, 16 * 1024, 777'777};
  lv::LauncherFileSink sink(path, nullptr);
  if (auto opened = sink.open({}); !opened) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), opened.error().message.c_str());
    return 1;
  }
  std::mt19937 gen(99);
  std::size_t total = 0;
  for (unsigned i = 0; total < (25U << 20); ++i) {
    const std::string chunk = random_bytes(sizes[i % sizes.size()], gen);
    if (auto written = sink.write(chunk); !written) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), written.error().message.c_str());
      return 1;
    }
    total += chunk.size();
  }
  if (auto finished = sink.finish(); !finished) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), finished.error().message.c_str());
    return 1;
  }
  const auto [resident, pages] = resident_pages(path);
  ::unlink(path.c_str());
  std::printf("bytes %zu\npages %zu\nresident_pages %zu\nresident_share %.3f\n", total, pages, resident,
              pages > 0 ? static_cast<double>(resident) / static_cast<double>(pages) : 0.0);
  return 0;
}
