#include "support/temp_dir.hpp"

#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace lv::test {

TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
  // Without its folder a test could only write somewhere shared: stop here.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Tests leave read-only folders behind; open them up before removing.
  ::nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int type, FTW*) {
        if (type == FTW_D || type == FTW_DNR) {
          ::chmod(p, 0700);
        }
        return 0;
      },
      16, FTW_PHYS);
  ::nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, FTW*) {
        std::remove(p);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace lv::test
