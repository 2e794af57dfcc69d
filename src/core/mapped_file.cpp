/*
 * Owns a memory mapping of a file: read-only over a whole regular file opened by path, or
 * read-write over a caller's descriptor. The factories return either a MappedFile whose data_ and
 * size_ describe the mapping, or an empty one for a zero length. unmap releases the mapping once,
 * and a move hands it over by nulling the source, so only one object unmaps it.
 */
#include "core/mapped_file.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <utility>

#include "core/regular_file.hpp"

namespace lv {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // Drop the current mapping first; the self check keeps a self-move from unmapping what it
    // would keep.
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  unmap();
}

void MappedFile::unmap() noexcept {
  if (data_ != nullptr) {
    ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
}

Result<MappedFile> MappedFile::map_for_reading(const std::string& path) {
  Result<UniqueFd> fd = open_regular_for_reading(path);
  if (!fd) {
    return std::unexpected(std::move(fd.error()));
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected(last_os_error());
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // An empty file yields an empty object with a null pointer, so bytes() is an empty span.
  if (size == 0) {
    return MappedFile{};  // mmap refuses a length of zero; nothing to map
  }
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd->get(), 0);
  if (data == MAP_FAILED) {
    return std::unexpected(last_os_error());
  }
  return MappedFile(static_cast<char*>(data), size);
}

Result<MappedFile> MappedFile::map_for_writing(int fd, std::uint64_t size) {
  if (size == 0) {
    return MappedFile{};
  }
  void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    return std::unexpected(last_os_error());
  }
  return MappedFile(static_cast<char*>(data), static_cast<std::size_t>(size));
}

}  // namespace lv
