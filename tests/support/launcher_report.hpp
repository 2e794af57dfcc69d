#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// The report of the stand-in launcher (tools/sample-launcher), the one
// program the tests install and start in place of the real launcher.
namespace lv::test {

struct LauncherReport {
  std::string version;
  std::string cwd;
  std::vector<std::string> args;    // exact bytes; args[0] is argument 0
  std::optional<std::string> note;  // LV_SAMPLE_LAUNCHER_NOTE as it arrived
  std::string sigpipe;              // "default" or "changed"
  std::string sigmask;              // "empty" or "blocked"
  std::vector<int> fds;             // the descriptors it was started with
};

// Undoes the stand-in's escaping (printable ASCII but '\' as is, every
// other byte as \xHH).
[[nodiscard]] std::string unescape_bytes(const std::string& text);

// A whole report (it ends with "end"), or nullopt.
[[nodiscard]] std::optional<LauncherReport> parse_launcher_report(const std::string& text);

// Where a stand-in started without LV_SAMPLE_LAUNCHER_REPORT writes its
// report: beside itself, in `dir`.
[[nodiscard]] std::string stand_in_report_path(const std::string& dir);

// Waits up to `timeout` (reached only on failure) for the report at `path`.
[[nodiscard]] std::optional<LauncherReport> wait_for_launcher_report(
    const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace lv::test
