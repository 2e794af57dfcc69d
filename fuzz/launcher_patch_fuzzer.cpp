// Any bytes as a launcher patch against a fixed installed launcher: the
// decoder must never crash or write outside the launcher's buffer, must say
// why it refuses, must never take more patch bytes than it was given, and
// must make the same launcher (or the same refusal) however the bytes are
// cut into chunks, as the network cuts them.
//
// Input: two bytes (little-endian) giving the new launcher's size in units
// of 16 bytes, one byte giving the chunk size less one, then the patch.
// fuzz/corpus/launcher_patch holds real patches from REFERENCE (made by
// lv-publish from reference() below) in that layout.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "formats/launcher_patch.hpp"

namespace {

constexpr std::size_t REFERENCE_SIZE = 64 * 1024;

// The installed launcher: xorshift32 bytes over a 16-letter alphabet, so a
// patch has both matches and literals to decode. fuzz/launcher_patch_seeds.py
// makes the same bytes for the seeds.
const std::string& reference() {
  static const std::string bytes = [] {
    std::string b(REFERENCE_SIZE, '\0');
    std::uint32_t x = 2463534242U;
    for (char& c : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>('a' + (x & 15U));
    }
    return b;
  }();
  return bytes;
}

struct Decoded {
  bool ok = false;
  std::string output;
};

// Decodes `patch` into a buffer of `size` bytes guarded on both sides, fed
// `step` bytes at a time.
Decoded decode(std::string_view patch, std::size_t size, std::size_t step) {
  constexpr std::size_t GUARD = 64;
  std::string buffer(size + 2 * GUARD, '\x5a');
  const std::span<char> output(buffer.data() + GUARD, size);
  auto decoder = lv::PatchDecoder::create(reference(), output, size);
  if (!decoder) {
    std::abort();  // a launcher this small is never too large for a patch
  }
  Decoded result;
  lv::Result<void> fed;
  for (std::size_t at = 0; at < patch.size() && fed; at += step) {
    const std::uint64_t before = decoder->consumed();
    const std::string_view chunk = patch.substr(at, step);
    fed = decoder->feed(chunk);
    if (decoder->consumed() > before + chunk.size() || decoder->produced() > size) {
      std::abort();
    }
  }
  const lv::Result<void> done = fed ? decoder->finish() : fed;
  for (std::size_t i = 0; i < GUARD; ++i) {
    if (buffer[i] != '\x5a' || buffer[GUARD + size + i] != '\x5a') {
      std::abort();  // written outside the launcher
    }
  }
  if (!done) {
    if (done.error().message.empty()) {
      std::abort();  // every refusal says why, for the log
    }
    // Once failed, it stays failed.
    if (decoder->feed("x") || decoder->finish()) {
      std::abort();
    }
    return result;
  }
  if (decoder->produced() != size || decoder->consumed() != patch.size() || !decoder->frame_complete()) {
    std::abort();
  }
  result.ok = true;
  result.output.assign(output.data(), output.size());
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) {
    return 0;
  }
  const std::size_t launcher_size = (static_cast<std::size_t>(data[0]) | (std::size_t{data[1]} << 8)) * 16;
  const std::size_t step = std::size_t{data[2]} + 1;
  const std::string_view patch(reinterpret_cast<const char*>(data) + 3, size - 3);

  const Decoded chunked = decode(patch, launcher_size, step);
  const Decoded whole = decode(patch, launcher_size, patch.empty() ? 1 : patch.size());
  if (chunked.ok != whole.ok || chunked.output != whole.output) {
    std::abort();
  }
  return 0;
}
