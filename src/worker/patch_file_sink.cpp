#include "worker/patch_file_sink.hpp"

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace lv {

PatchFileSink::PatchFileSink(std::string path, const MappedFile& reference, std::uint64_t size,
                             std::function<void(std::uint64_t)> on_output)
    : path_(std::move(path)), reference_(reference), size_(size), on_output_(std::move(on_output)) {}

PatchFileSink::~PatchFileSink() = default;

Result<void> PatchFileSink::make_output(const ResponseHead& head) {
  discard();
  if (Result<void> s = sha_.reset(); !s) {
    return s;
  }
  hashed_ = 0;
  validator_ = head.validator;
  Result<FreshFile> made = FreshFile::create(path_, 0600);
  if (!made) {
    return std::unexpected(std::move(made.error()));
  }
  // A shared writable mapping needs a descriptor open for reading too; the
  // file just made is opened again that way (no link followed), and the
  // first descriptor closed.
  file_.emplace(std::move(*made));
  Result<FreshFile> file = FreshFile::reopen(path_);
  if (!file) {
    discard();
    return std::unexpected(std::move(file.error()));
  }
  file_.emplace(std::move(*file));
  if (size_ > 0) {
    // Every block reserved now: a write through the mapping has no way to
    // report a full disk but a fault.
    if (const int err = ::posix_fallocate(file_->fd(), 0, static_cast<off_t>(size_)); err != 0) {
      discard();
      return std::unexpected(os_error(err));
    }
  }
  Result<MappedFile> mapped = MappedFile::map_for_writing(file_->fd(), size_);
  if (!mapped) {
    discard();
    return std::unexpected(std::move(mapped.error()));
  }
  output_ = std::move(*mapped);
  Result<PatchDecoder> decoder = PatchDecoder::create(reference_.bytes(), output_.writable_bytes(), size_);
  if (!decoder) {
    discard();
    return std::unexpected(std::move(decoder.error()));
  }
  decoder_.emplace(std::move(*decoder));
  return {};
}

Result<void> PatchFileSink::open(const ResponseHead& head) {
  if (head.status != 206) {
    return make_output(head);
  }
  // Only the rest of the very patch being decoded continues it.
  if (!decoder_ || head.range_start != decoder_->consumed()) {
    return std::unexpected(
        fail(FailureKind::DECODE, "the resumed patch does not continue where it broke off"));
  }
  return {};
}

Result<void> PatchFileSink::write(std::string_view chunk) {
  if (!decoder_) {
    return std::unexpected(fail(FailureKind::DECODE, "patch bytes before the patch began"));
  }
  if (Result<void> fed = decoder_->feed(chunk); !fed) {
    return fed;
  }
  const std::uint64_t produced = decoder_->produced();
  if (produced > hashed_) {
    const std::span<const char> fresh = output_.bytes().subspan(hashed_, produced - hashed_);
    if (Result<void> s = sha_.update(std::string_view(fresh.data(), fresh.size())); !s) {
      return s;
    }
    hashed_ = produced;
  }
  if (on_output_) {
    on_output_(produced);
  }
  return {};
}

Result<std::string> PatchFileSink::finish() {
  if (!decoder_) {
    return std::unexpected(fail(FailureKind::DECODE, "patch is empty"));
  }
  if (Result<void> done = decoder_->finish(); !done) {
    return std::unexpected(std::move(done.error()));
  }
  decoder_.reset();
  // The mapping's pages are the file's own page cache: the flush of the
  // descriptor below takes them to the disk.
  output_ = MappedFile{};
  if (Result<void> s = file_->set_mode(0755); !s) {
    return std::unexpected(std::move(s.error()));
  }
  Result<void> flushed = file_->flush_and_close();
  file_.reset();
  if (!flushed) {
    return std::unexpected(std::move(flushed.error()));
  }
  return sha_.finish_hex();
}

void PatchFileSink::discard() {
  decoder_.reset();
  output_ = MappedFile{};
  if (file_) {
    file_->remove();
    file_.reset();
  }
}

}  // namespace lv
