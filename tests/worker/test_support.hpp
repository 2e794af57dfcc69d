#pragma once

#include <string>
#include <string_view>

namespace lv::test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

[[nodiscard]] std::string sha256_hex(std::string_view bytes);
[[nodiscard]] std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes, unsigned mode = 0644);
[[nodiscard]] bool exists(const std::string& path);         // lstat: links count too
[[nodiscard]] unsigned file_mode(const std::string& path);  // permission bits

}  // namespace lv::test
