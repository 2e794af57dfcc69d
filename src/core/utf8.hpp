#pragma once

#include <cstddef>
#include <string_view>

namespace lv {

// One step through UTF-8 text: the sequence starting at bytes[pos] is either
// well-formed (no overlong forms, surrogates or code points past U+10FFFF)
// and `length` bytes long, or ill-formed, and then `length` is the size of
// its maximal ill-formed prefix (at least 1), which counts as one bad
// character.
struct Utf8Step {
  std::size_t length = 0;
  bool valid = false;
};

[[nodiscard]] Utf8Step utf8_step(std::string_view bytes, std::size_t pos) noexcept;

[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace lv
