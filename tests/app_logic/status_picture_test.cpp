// Whether a new status snapshot changes what the window shows: the frames of
// a download are drawn only for these changes, so each row is a case where a
// frame is wrongly skipped (the screen lags behind) or wrongly drawn.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "app_logic/layout.hpp"
#include "app_logic/status_picture.hpp"

namespace lv {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

Downloading downloading(std::uint64_t done, std::uint64_t total) {
  return Downloading{static_cast<float>(done) / static_cast<float>(total), done, total};
}

TEST(StatusPicture, ChangesOnlyWithWhatIsDrawn) {
  struct Case {
    const char* name;
    UpdateStatus before;
    double before_time;
    UpdateStatus after;
    double after_time;
    float scale;
    bool changes;
  };
  // The track is 320 pixels at scale 1, 640 at scale 2: one pixel of fill is
  // 1/320 of the download, 3.2 MiB of 1 GiB. The byte line shows tenths of
  // a MB, 0.1 MiB.
  const std::uint64_t GIB = 1024 * MIB;
  const Case cases[] = {
      {"same snapshot", downloading(100 * MIB, GIB), 0.0, downloading(100 * MIB, GIB), 0.0, 1.0F, false},
      {"a chunk within the same tenth of a MB and pixel", downloading(100 * MIB, GIB), 0.0,
       downloading(100 * MIB + 16 * 1024, GIB), 0.0, 1.0F, false},
      {"the byte line's tenth of a MB changes", downloading(100 * MIB, GIB), 0.0,
       downloading(100 * MIB + MIB / 10 + 1, GIB), 0.0, 1.0F, true},
      {"the clock alone does not move a bar", downloading(100 * MIB, GIB), 0.0, downloading(100 * MIB, GIB),
       5.5, 1.0F, false},
      // 2 bytes of 1000: the fill stays at 1 px while the text changes.
      {"bytes below a KB change the text", downloading(500, 1000), 0.0, downloading(502, 1000), 0.0, 1.0F,
       true},
      // Same KB text ("0 KB" rounds both), fill 320 * 0.x crosses a pixel.
      {"the fill gains a whole pixel with the same text", Downloading{0.5F, 2048, 2048}, 0.0,
       Downloading{0.5F + 1.0F / 320.0F, 2048, 2048}, 0.0, 1.0F, true},
      {"most of a pixel more fill", Downloading{0.5F, 2048, 2048}, 0.0,
       Downloading{0.5F + 0.9F / 320.0F, 2048, 2048}, 0.0, 1.0F, false},
      {"most of a pixel at scale 2", Downloading{0.5F, 2048, 2048}, 0.0,
       Downloading{0.5F + 0.9F / 640.0F, 2048, 2048}, 0.0, 2.0F, false},
      {"a pixel at scale 2", Downloading{0.5F, 2048, 2048}, 0.0,
       Downloading{0.5F + 1.0F / 640.0F, 2048, 2048}, 0.0, 2.0F, true},
      {"past the end stays a full bar", Downloading{1.0F, 2048, 2048}, 0.0, Downloading{1.7F, 2048, 2048},
       0.0, 1.0F, false},
      {"NaN is an empty bar, as 0 is", Downloading{0.0F, 0, 0}, 0.0,
       Downloading{std::numeric_limits<float>::quiet_NaN(), 0, 0}, 0.0, 1.0F, false},
      {"the spinner within one step", Checking{}, 10.0, Checking{}, 10.0 + 0.9 / SPINNER_STEPS_PER_TURN, 1.0F,
       false},
      {"the spinner's next step", Checking{}, 10.0, Checking{}, 10.0 + 1.0 / SPINNER_STEPS_PER_TURN, 1.0F,
       true},
      {"a whole turn later is another step all the same", Launching{}, 3.0, Launching{}, 4.0, 1.0F, true},
      {"Checking to Launching at the same step", Checking{}, 1.0, Launching{}, 1.0, 1.0F, true},
      {"Checking to Downloading", Checking{}, 1.0, downloading(0, GIB), 1.0, 1.0F, true},
      {"Downloading to Launching", downloading(GIB, GIB), 1.0, Launching{}, 1.0, 1.0F, true},
      {"a failure stays still", Failed{"Download failed: x"}, 1.0, Failed{"Download failed: x"}, 9.0, 1.0F,
       false},
      {"another failure message", Failed{"Download failed: x"}, 1.0, Failed{"Download failed: y"}, 1.0, 1.0F,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StatusPicture before = status_picture(c.before, c.scale, c.before_time);
    const StatusPicture after = status_picture(c.after, c.scale, c.after_time);
    EXPECT_EQ(before != after, c.changes);
  }
}

// What decides the pictures is what is drawn: the fill pixels are the ones
// the bar is painted with, and the byte line is the text under it.
TEST(StatusPicture, MatchesTheDrawnBarAndText) {
  struct Case {
    float scale;
    float progress;
    int pixels;
  };
  const Case cases[] = {
      // Whole pixels done: the bar is full only at the end.
      {1.0F, 0.0F, 0},      {1.0F, 0.0031F, 0}, {1.0F, 0.003125F, 1}, {1.0F, 0.0078125F, 2},
      {1.0F, 0.009375F, 3}, {1.0F, 0.5F, 160},  {1.0F, 0.999F, 319},  {1.0F, 1.0F, 320},
      {1.0F, 2.0F, 320},    {1.0F, -1.0F, 0},   {2.0F, 0.5F, 320},    {1.5F, 1.0F, 480},
      {1.25F, 1.0F, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scale << " " << c.progress);
    const StatusPicture p = status_picture(Downloading{c.progress, 1, 2}, c.scale, 0.0);
    EXPECT_EQ(p.fill_pixels, c.pixels);
    // The bar is painted with the progress rounded to that many pixels.
    const float track = progress_track_width(c.scale);
    EXPECT_FLOAT_EQ(progress_fill(Box{0, 0, track, 10}, whole_pixel_progress(track, p.fill_pixels)).w,
                    static_cast<float>(c.pixels));
  }
  EXPECT_EQ(status_picture(Downloading{0.5F, 5 * MIB + MIB / 2, 11 * MIB}, 1.0F, 0.0).byte_line,
            "5.5 MB / 11.0 MB");
}

}  // namespace
}  // namespace lv
