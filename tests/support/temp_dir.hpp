#pragma once

#include <string>
#include <string_view>

namespace lv::test {

// A fresh private folder under $TMPDIR (or /tmp), removed with everything in
// it by the destructor, read-only folders a test left behind included.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "lv-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  [[nodiscard]] std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  [[nodiscard]] std::string operator/(std::string_view name) const { return file(name); }

 private:
  std::string path_;
};

}  // namespace lv::test
