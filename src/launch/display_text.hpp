#pragma once

#include <string>
#include <string_view>

namespace lv {

// A path's bytes as UTF-8 text for display: each maximal ill-formed
// subsequence becomes U+FFFD, valid text passes through unchanged.
[[nodiscard]] std::string display_text(std::string_view bytes);

}  // namespace lv
