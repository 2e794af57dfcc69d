#pragma once

// What every test of the real window shares: a folder, window_harness
// started there with a script for its fake worker, the record of the
// workers it started, and a check of its standard error at the end.
// LV_WINDOW_HARNESS is the harness executable (set by the test target).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/checks.hpp"
#include "support/files.hpp"
#include "support/image.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/window_pictures.hpp"

namespace lv::test {

// Generous: sanitizer builds start slowly.
inline constexpr auto LONG_WAIT = std::chrono::seconds(30);

class HarnessFixture : public ::testing::Test {
 protected:
  // Writes `script` ("{dir}" in it becomes the test's folder) and starts
  // the harness on it with `env` (HOME and XDG_DATA_HOME default to the
  // folder's "home" and "data") and `pass_fds` ({ours, number in the harness}).
  void start_harness(std::string script, EnvChanges env, std::vector<std::pair<int, int>> pass_fds = {}) {
    for (std::size_t at; (at = script.find("{dir}")) != std::string::npos;) {
      script.replace(at, 5, dir_.path());
    }
    ASSERT_OK(write_file(dir_.file("script"), script));
    env.emplace("HOME", dir_.file("home"));
    env.emplace("XDG_DATA_HOME", dir_.file("data"));
    SpawnOptions options =
        command({LV_WINDOW_HARNESS, dir_.file("script"), dir_.file("record")}, std::move(env));
    options.stderr_file = dir_.file("stderr");
    options.pass_fds = std::move(pass_fds);
    options.new_process_group = true;
    Result<ChildProcess> started = ChildProcess::spawn(options);
    ASSERT_TRUE(started) << started.error().message;
    harness_ = std::move(*started);
  }

  // Lets the scripted worker go past "wait {dir}/goN".
  void go(int step) { EXPECT_OK(write_file(dir_.file("go" + std::to_string(step)), "go")); }

  [[nodiscard]] std::string file_text(const std::string& name) const {
    return read_file(dir_.file(name)).value_or("");
  }
  [[nodiscard]] std::vector<std::string> worker_starts() const { return lines_of(file_text("record")); }
  [[nodiscard]] std::string harness_errors() const { return file_text("stderr"); }

  // The harness's exit status once it has exited normally within `timeout`.
  std::optional<int> exit_status(std::chrono::milliseconds timeout = LONG_WAIT) {
    const std::optional<ExitInfo> end = harness_.wait_for(timeout);
    if (!end || end->exit_code < 0) {
      return std::nullopt;
    }
    return end->exit_code;
  }

  // A capture taken until it showed what `ready` looks for, saved (in
  // $LV_SCREENSHOT_DIR, when set) for people to look at; a failure when it
  // never did.
  template <class Pred>
  Image checked_capture(const std::string& name, std::optional<Image> image, Pred ready) {
    if (!image) {
      ADD_FAILURE() << "no capture of the window";
      return Image{};
    }
    if (const char* out = std::getenv("LV_SCREENSHOT_DIR")) {
      image->write_ppm(std::string(out) + "/" + name + ".ppm");
    }
    EXPECT_TRUE(ready(*image)) << name << ": the window never showed what was expected";
    return *image;
  }

  // Sanitizer builds report into the harness's standard error.
  void TearDown() override {
    harness_.kill_and_reap();
    const std::string err = harness_errors();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  }

  TempDir dir_{"lv-window"};
  ChildProcess harness_;
};

}  // namespace lv::test
