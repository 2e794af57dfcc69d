#include "app/display_loss.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

namespace lv {
namespace {

// What the note is given is the line without this and its newline.
constexpr std::string_view PREFIX = "Error: ";

// Made when the loss is prepared: the end itself only writes it.
char line[320];
std::size_t line_length = 0;
std::atomic_flag ended = ATOMIC_FLAG_INIT;
std::function<void(std::string_view)> noted;

}  // namespace

void prepare_display_loss(std::string_view name, std::function<void(std::string_view message)> note) {
  noted = std::move(note);
  const int length =
      name.empty() ? 0
                   : std::snprintf(line, sizeof line, "Error: lost the connection to the display %.*s\n",
                                   static_cast<int>(name.size()), name.data());
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof line) {
    std::snprintf(line, sizeof line, "Error: lost the connection to the display\n");
  }
  line_length = std::strlen(line);
}

void end_on_display_loss() {
  if (!ended.test_and_set()) {
    if (noted) {
      noted(std::string_view(line + PREFIX.size(), line_length - PREFIX.size() - 1));
    }
    (void)!write(STDERR_FILENO, line, line_length);
    _exit(1);
  }
  for (;;) {
    pause();
  }
}

}  // namespace lv
