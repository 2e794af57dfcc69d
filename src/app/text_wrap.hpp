#pragma once

#include <functional>
#include <string_view>
#include <vector>

namespace lv {

// Breaks `text` into lines no wider than `width` as `measure` reports widths:
// at spaces, at line feeds, and inside a word only when the word alone is
// wider than a line (never inside a UTF-8 sequence). Punctuation stays with
// its word. The spaces at a break are dropped, so each line can be centred.
// The lines are views into `text`; an empty text has no lines.
[[nodiscard]] std::vector<std::string_view> wrap_text(std::string_view text, float width,
                                                      const std::function<float(std::string_view)>& measure);

}  // namespace lv
