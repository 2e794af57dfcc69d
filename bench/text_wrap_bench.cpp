// text_wrap_bench [BYTES]: the cost of a failure message the server made
// long, with the window's real message face (scale 1, the 360-point width).
// Prints, best of several runs, in seconds:
//   wrap_word_s      wrap_text of one word of BYTES characters
//   wrap_mixed_s     wrap_text of BYTES of words, spaces, line feeds and UTF-8
//   measure_once_s   the reference: the face measuring the same BYTES once
//                    (what any wrap must at least do; a linear wrap stays a
//                    small multiple of it)
//   frame_cached_s   a frame's look at the cache for a message of BYTES
//   frame_copy_s     the reference: copying the message (each frame's snapshot)
//   first_frame_s    the first frame of that message: cut and wrapped once
#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include <imgui.h>

#include "app/fonts.hpp"
#include "app_logic/layout.hpp"
#include "app_logic/text_wrap.hpp"
#include "support/random_text.hpp"

namespace {

constexpr int RUNS = 5;

// Best wall time of RUNS runs of `f`, each repeated `repeat` times, per call.
template <class F>
double best_seconds(F&& f, int repeat = 1) {
  double best = 1e300;
  for (int r = 0; r < RUNS; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeat; ++i) {
      f();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count() / repeat);
  }
  return best;
}

std::string mixed_text(std::size_t size) {
  std::mt19937 random(11);
  const std::string_view pieces[] = {"\xC3\xA9", "\xE2\x82\xAC", "/", "?)", "0123456789abcdef"};
  std::string text;
  while (text.size() < size) {
    const auto kind = random() % 100;
    if (kind < 2) {
      text += '\n';
    } else if (kind < 3) {
      text.append(100 + random() % 300, 'x');
    } else {
      lv::test::append_random_word(text, random, 10, pieces);
      text += ' ';
    }
  }
  text.resize(size);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  lv::Result<lv::Fonts> fonts = lv::Fonts::build(1.0F);
  if (!fonts) {
    std::fprintf(stderr, "text_wrap_bench: %s\n", fonts.error().message.c_str());
    return 1;
  }
  const lv::TextFont face = fonts->get(lv::TextStyle::MESSAGE);
  const float size = face.size_points;
  const lv::MeasureText measure = [&](std::string_view s) {
    return face.font->CalcTextSizeA(size, FLT_MAX, 0.0F, s.data(), s.data() + s.size()).x;
  };
  const float width = lv::STATUS_AREA_WIDTH;

  const std::string word(bytes, 'f');
  const std::string mixed = mixed_text(bytes);
  std::size_t lines = 0;
  const double wrap_word = best_seconds([&] { lines = lv::wrap_text(word, width, measure).size(); });
  const double wrap_mixed = best_seconds([&] { lines += lv::wrap_text(mixed, width, measure).size(); });
  float measured = 0.0F;
  const double measure_once = best_seconds([&] { measured += measure(mixed); });

  const std::string message = "Download failed: Hash mismatch: expected " + word;
  double first_frame = 1e300;
  for (int r = 0; r < RUNS; ++r) {
    lv::WrapCache fresh;
    const auto start = std::chrono::steady_clock::now();
    lines += fresh.get(message, width, face.font, size, measure).lines.size();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    first_frame = std::min(first_frame, elapsed.count());
  }
  lv::WrapCache cache;
  lines += cache.get(message, width, face.font, size, measure).lines.size();
  constexpr int FRAMES = 1000;
  const double frame_cached = best_seconds(
      [&] { lines += cache.get(message, width, face.font, size, measure).lines.size(); }, FRAMES);
  std::string copy;
  const double frame_copy = best_seconds(
      [&] {
        copy = message;
        lines += static_cast<std::size_t>(copy[copy.size() / 2]);
      },
      FRAMES);
  if (cache.wraps() != 1) {
    std::fprintf(stderr, "text_wrap_bench: the cache wrapped %zu times\n", cache.wraps());
    return 1;
  }

  std::printf("bytes %zu\nwrap_word_s %.6f\nwrap_mixed_s %.6f\nmeasure_once_s %.6f\n", bytes, wrap_word,
              wrap_mixed, measure_once);
  std::printf("frame_cached_s %.9f\nframe_copy_s %.9f\nfirst_frame_s %.6f\n", frame_cached, frame_copy,
              first_frame);
  // Keeps the results alive, so no work above is optimised away.
  std::fflush(stdout);
  std::fprintf(stderr, "(%zu lines, %.0f points)\n", lines, static_cast<double>(measured));
  return 0;
}
