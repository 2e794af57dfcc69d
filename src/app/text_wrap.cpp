#include "app/text_wrap.hpp"

#include <cstddef>

namespace lv {
namespace {

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

// Length of the UTF-8 sequence starting at `at` (1 for a stray byte).
std::size_t char_length(std::string_view s, std::size_t at) {
  std::size_t n = 1;
  while (at + n < s.size() && is_continuation_byte(s[at + n])) {
    ++n;
  }
  return n;
}

using Measure = std::function<float(std::string_view)>;

// Greedy filling of one paragraph (no line feeds in it).
void wrap_paragraph(std::string_view para, float width, const Measure& measure,
                    std::vector<std::string_view>& out) {
  std::size_t pos = 0;
  while (pos < para.size()) {
    while (pos < para.size() && para[pos] == ' ') {
      ++pos;  // spaces at the start of a wrapped line are the break's
    }
    if (pos == para.size()) {
      break;
    }
    // Take whole words while the line fits.
    std::size_t end = pos;
    while (end < para.size()) {
      const std::size_t word_start = para.find_first_not_of(' ', end);
      if (word_start == std::string_view::npos) {
        break;  // only spaces left
      }
      std::size_t word_end = para.find(' ', word_start);
      if (word_end == std::string_view::npos) {
        word_end = para.size();
      }
      if (measure(para.substr(pos, word_end - pos)) > width) {
        break;
      }
      end = word_end;
    }
    if (end == pos) {
      // A single word wider than the line: as many characters as fit, at least one.
      end = pos + char_length(para, pos);
      while (end < para.size() && para[end] != ' ') {
        const std::size_t next = end + char_length(para, end);
        if (measure(para.substr(pos, next - pos)) > width) {
          break;
        }
        end = next;
      }
    }
    std::size_t line_end = end;
    while (line_end > pos && para[line_end - 1] == ' ') {
      --line_end;
    }
    out.push_back(para.substr(pos, line_end - pos));
    pos = end;
  }
}

}  // namespace

std::vector<std::string_view> wrap_text(std::string_view text, float width, const Measure& measure) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      feed = text.size();
    }
    const std::size_t before = lines.size();
    wrap_paragraph(text.substr(start, feed - start), width, measure, lines);
    if (lines.size() == before) {
      lines.push_back(text.substr(start, 0));  // an empty line keeps its place
    }
    start = feed + 1;
  }
  return lines;
}

}  // namespace lv
