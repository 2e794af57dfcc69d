#include "worker/launcher_file_sink.hpp"

#include <utility>

namespace lv {

LauncherFileSink::LauncherFileSink(std::string path, std::function<void(std::uint64_t)> on_chunk)
    : file_(std::move(path)), on_chunk_(std::move(on_chunk)) {}

LauncherFileSink::~LauncherFileSink() = default;

Result<void> LauncherFileSink::open(const ResponseHead& head) {
  if (head.status != 206) {
    if (Result<void> s = file_.make_fresh(); !s) {
      return s;
    }
    if (on_fresh_) {
      return on_fresh_(head);
    }
    return {};
  }
  // A part is taken only where it continues exactly what the file holds, of
  // a file of the expected length; a part of anything else would splice two
  // files into one.
  const std::uint64_t limit = file_.size_limit();
  const bool fits =
      file_.is_open() && file_.written() > 0 && head.range_start == file_.written() &&
      (!head.range_complete || *head.range_complete == limit || limit == LauncherDownloadFile::NO_LIMIT);
  if (!fits) {
    return std::unexpected(fail(FailureKind::RANGE_MISMATCH, std::string(DECODE_BODY_ERROR),
                                fail("the server sent a part that does not continue the partial download")));
  }
  return {};
}

Result<void> LauncherFileSink::write(std::string_view chunk) {
  if (Result<void> s = file_.write(chunk); !s) {
    return s;
  }
  if (on_chunk_) {
    on_chunk_(file_.written());
  }
  return {};
}

}  // namespace lv
