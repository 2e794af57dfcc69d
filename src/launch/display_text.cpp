#include "launch/display_text.hpp"

#include "core/utf8.hpp"

namespace lv {

std::string display_text(std::string_view bytes) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Step step = utf8_step(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.length));
    } else {
      out += REPLACEMENT;  // a bad sequence's valid prefix counts as one character
    }
    pos += step.length;
  }
  return out;
}

}  // namespace lv
