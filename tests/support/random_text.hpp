#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace lv::test {

// Appends one word of 1 to `max_length` characters to `text`: lower-case
// letters, with one of `pieces` in place of a letter one time in eight (the
// characters and punctuation a wrap must treat with care).
template <class Random>
void append_random_word(std::string& text, Random& random, std::size_t max_length,
                        std::span<const std::string_view> pieces) {
  const std::size_t length = 1 + random() % max_length;
  for (std::size_t i = 0; i < length; ++i) {
    if (random() % 8 == 0) {
      text += pieces[random() % pieces.size()];
    } else {
      text += static_cast<char>('a' + random() % 26);
    }
  }
}

}  // namespace lv::test
