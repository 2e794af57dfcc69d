#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/failure.hpp"

namespace lv {

// A file mapped into memory, unmapped on every path out. Pages of a mapping
// are the page cache's, not the process's own: a large file read or written
// this way keeps the process's anonymous memory flat.
class MappedFile {
 public:
  MappedFile() noexcept = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The regular file at `path` (following links), whole and read-only.
  // Returns the OS error; anything but a regular file fails as
  // open_regular_for_reading says.
  [[nodiscard]] static Result<MappedFile> map_for_reading(const std::string& path);
  // The first `size` bytes of the file open for reading and writing at `fd`,
  // shared, so what is written lands in the file. The caller has made the
  // file that long (and reserved its blocks, so a full disk cannot strike
  // while the pages are written).
  [[nodiscard]] static Result<MappedFile> map_for_writing(int fd, std::uint64_t size);

  [[nodiscard]] std::span<const char> bytes() const noexcept { return {data_, size_}; }
  [[nodiscard]] std::span<char> writable_bytes() const noexcept { return {data_, size_}; }

 private:
  MappedFile(char* data, std::size_t size) noexcept : data_(data), size_(size) {}
  void unmap() noexcept;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace lv
