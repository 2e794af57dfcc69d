#include "worker/patch_file_sink.hpp"

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace lv {

PatchFileSink::PatchFileSink(std::string path, std::string kept_path, const MappedFile& reference,
                             std::uint64_t size, std::function<void(std::uint64_t)> on_output)
    : path_(std::move(path)),
      reference_(reference),
      size_(size),
      on_output_(std::move(on_output)),
      kept_(std::move(kept_path)) {}

PatchFileSink::~PatchFileSink() = default;

Result<void> PatchFileSink::make_output() {
  close_output();
  if (file_) {
    file_->remove();
    file_.reset();
  }
  if (Result<void> s = sha_.reset(); !s) {
    return s;
  }
  hashed_ = 0;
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
    set_aside();
    return std::unexpected(std::move(file.error()));
  }
  file_.emplace(std::move(*file));
  if (size_ > 0) {
    // Every block reserved now: a write through the mapping has no way to
    // report a full disk but a fault.
    if (const int err = ::posix_fallocate(file_->fd(), 0, static_cast<off_t>(size_)); err != 0) {
      set_aside();
      return std::unexpected(os_error(err));
    }
  }
  Result<MappedFile> mapped = MappedFile::map_for_writing(file_->fd(), size_);
  if (!mapped) {
    set_aside();
    return std::unexpected(std::move(mapped.error()));
  }
  output_ = std::move(*mapped);
  Result<PatchDecoder> decoder = PatchDecoder::create(reference_.bytes(), output_.writable_bytes(), size_);
  if (!decoder) {
    set_aside();
    return std::unexpected(std::move(decoder.error()));
  }
  decoder_.emplace(std::move(*decoder));
  return {};
}

Result<std::uint64_t> PatchFileSink::take_over_kept(std::string validator) {
  if (Result<void> made = make_output(); !made) {
    return std::unexpected(std::move(made.error()));
  }
  // Decoded again exactly as when the bytes first came: the output, its
  // digest and the bar come back to where the earlier attempt left them.
  Result<std::uint64_t> held = kept_.take_over([this](std::string_view bytes) { return decode(bytes); });
  if (!held) {
    // What is at the kept file's name goes with its record (the caller's).
    set_aside();
    return std::unexpected(std::move(held.error()));
  }
  validator_ = std::move(validator);
  return *held;
}

Result<void> PatchFileSink::open(const ResponseHead& head) {
  if (head.status == 206) {
    // Only the rest of the very patch being decoded continues it.
    if (!decoder_ || head.range_start != decoder_->consumed()) {
      return std::unexpected(
          fail(FailureKind::DECODE, "the resumed patch does not continue where it broke off"));
    }
    return {};
  }
  // A whole patch: decoding starts over, and so do the kept bytes.
  stop_keeping();
  if (Result<void> made = make_output(); !made) {
    return made;
  }
  validator_ = head.validator;
  if (!on_fresh_) {
    return {};
  }
  // Bytes of an earlier patch go before the record is written, so no record
  // ever names bytes of another patch; the file is made once it is there.
  kept_.discard();
  const Result<bool> keep = on_fresh_(head);
  if (!keep) {
    return std::unexpected(keep.error());
  }
  // The patch's bytes are only a resume's help: a file for them that cannot
  // be made costs the resume, never the update.
  if (*keep && !kept_.make_fresh() && on_stopped_) {
    on_stopped_();
  }
  return {};
}

Result<void> PatchFileSink::decode(std::string_view chunk) {
  if (Result<void> fed = decoder_->feed(chunk); !fed) {
    return fed;
  }
  const std::uint64_t produced = decoder_->produced();
  if (produced > hashed_) {
    // Hashed while the decoder's output is still in the cache.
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

Result<void> PatchFileSink::write(std::string_view chunk) {
  if (!decoder_) {
    return std::unexpected(fail(FailureKind::DECODE, "patch bytes before the patch began"));
  }
  received_ += chunk.size();
  if (Result<void> decoded = decode(chunk); !decoded) {
    return decoded;
  }
  // Kept only once they decoded: the kept file holds a prefix of the patch
  // that the decoder took, and a resumed request starts where it ends.
  if (kept_.is_open() && !kept_.append(chunk)) {
    stop_keeping();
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
  close_output();
  kept_.close();
  if (Result<void> s = file_->set_mode(0755); !s) {
    return std::unexpected(std::move(s.error()));
  }
  // The mapping's pages are the file's own page cache: the flush of the
  // descriptor takes them to the disk.
  Result<void> flushed = file_->flush_and_close();
  file_.reset();
  if (!flushed) {
    return std::unexpected(std::move(flushed.error()));
  }
  return sha_.finish_hex();
}

void PatchFileSink::close_output() {
  decoder_.reset();
  output_ = MappedFile{};
}

void PatchFileSink::stop_keeping() {
  if (kept_.is_open()) {
    kept_.discard();
    if (on_stopped_) {
      on_stopped_();
    }
  }
}

void PatchFileSink::set_aside() {
  close_output();
  kept_.close();
  // The launcher file is of no use to anyone: the kept bytes make it again.
  if (file_) {
    file_->remove();
    file_.reset();
  }
}

void PatchFileSink::discard() {
  set_aside();
  kept_.discard();
}

}  // namespace lv
