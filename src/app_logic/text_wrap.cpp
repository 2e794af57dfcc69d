#include "app_logic/text_wrap.hpp"

#include <algorithm>
#include <utility>

#include "core/utf8.hpp"

namespace lv {
namespace {

// Greedy filling of one paragraph (no line feeds in it). Each line grows a
// character at a time by the characters' own widths, and stops at the first
// that would overflow it; so a character is measured once where it lands,
// and once more at most when it overflowed the line before.
void wrap_paragraph(std::string_view para, float width, const MeasureText& measure,
                    std::vector<std::string_view>& out) {
  std::size_t pos = 0;
  while (pos < para.size()) {
    while (pos < para.size() && para[pos] == ' ') {
      ++pos;  // spaces at the start of a wrapped line are the break's
    }
    if (pos == para.size()) {
      break;
    }
    const std::size_t start = pos;
    std::size_t end = start;  // after the last whole word on the line
    float used = 0.0F;        // width of [start, end)
    while (end < para.size()) {
      const std::size_t word_start = para.find_first_not_of(' ', end);
      if (word_start == std::string_view::npos) {
        break;  // only spaces left
      }
      // The spaces before the word, then the word, while the line holds them.
      std::size_t at = end;
      float w = used;
      bool fits = true;
      while (at < para.size() && (at < word_start || para[at] != ' ')) {
        const std::size_t step = utf8_step(para, at).length;
        const float next = w + measure(para.substr(at, step));
        if (next > width) {
          fits = false;
          break;
        }
        w = next;
        at += step;
      }
      if (!fits) {
        if (end == start) {
          // A single word wider than the line: as many characters as fit,
          // at least one.
          end = at > start ? at : start + utf8_step(para, start).length;
        }
        break;
      }
      end = at;
      used = w;
    }
    out.push_back(para.substr(start, end - start));
    pos = end;
  }
}

}  // namespace

std::vector<std::string_view> wrap_text(std::string_view text, float width, const MeasureText& measure) {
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

std::size_t cut_point(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) {
    pos += utf8_step(text, pos).length;
  }
  return pos;
}

std::string cut_text(std::string_view text, std::size_t max_chars) {
  const std::size_t cut = cut_point(text, max_chars);
  std::string out(text.substr(0, cut));
  if (cut < text.size()) {
    out.append(ELLIPSIS);
  }
  return out;
}

const WrapCache::Wrapped& WrapCache::get(std::string_view message, float width, const void* face,
                                         float face_size, const MeasureText& measure) {
  // The shown text is compared, not the whole message: two messages alike
  // up to the cut look the same, and the look costs no more than the shown
  // characters whatever the message's length.
  const std::size_t cut = cut_point(message, SHOWN_MESSAGE_MAX_CHARS);
  const bool is_cut = cut < message.size();
  const std::string_view kept = message.substr(0, cut);
  const bool same_text = shown_.size() == cut + (is_cut ? ELLIPSIS.size() : 0) &&
                         std::string_view(shown_).substr(0, cut) == kept &&
                         (!is_cut || std::string_view(shown_).substr(cut) == ELLIPSIS);
  if (!same_text || face != face_ || face_size != face_size_) {
    wrapped_.clear();  // before shown_ changes: their lines point into it
    shown_ = cut_text(message, SHOWN_MESSAGE_MAX_CHARS);
    face_ = face;
    face_size_ = face_size;
  }
  if (const auto it =
          std::find_if(wrapped_.begin(), wrapped_.end(), [&](const Wrapped& w) { return w.width == width; });
      it != wrapped_.end()) {
    return *it;
  }
  if (wrapped_.size() >= MAX_WIDTHS) {
    wrapped_.clear();
  }
  Wrapped w;
  w.width = width;
  w.lines = wrap_text(shown_, width, measure);
  w.line_widths.reserve(w.lines.size());
  for (const std::string_view line : w.lines) {
    w.line_widths.push_back(measure(line));
    w.widest = std::max(w.widest, w.line_widths.back());
  }
  ++wraps_;
  wrapped_.push_back(std::move(w));
  return wrapped_.back();
}

}  // namespace lv
