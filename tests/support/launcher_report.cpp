/*
 * Reads the report a launcher program writes, as lines of a key, a space and a value with escaped
 * bytes, into a LauncherReport. wait_for_launcher_report polls for the file and hands its text to
 * the parser.
 */
#include "support/launcher_report.hpp"

#include <sstream>
#include <thread>

#include "support/files.hpp"

namespace lv::test {

std::string unescape_bytes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      // Example: a\x41b becomes aAb; the two hex digits go through std::stoi in base 16, and the
      // skip of 3 plus the loop's own step passes all four characters.
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<LauncherReport> parse_launcher_report(const std::string& text) {
  LauncherReport report;
  std::istringstream in(text);
  std::string line;
  bool ended = false;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "version") {
      report.version = unescape_bytes(value);
    } else if (key == "cwd") {
      report.cwd = unescape_bytes(value);
    } else if (key.starts_with("arg") && key != "argc") {
      report.args.push_back(unescape_bytes(value));
    } else if (key == "note") {
      report.note = unescape_bytes(value);
    } else if (key == "sigpipe") {
      report.sigpipe = value;
    } else if (key == "sigmask") {
      report.sigmask = value;
    } else if (key == "fd") {
      report.fds.push_back(std::stoi(value));
    } else if (key == "end") {
      ended = true;
    }
  }
  if (!ended) {
    return std::nullopt;
  }
  return report;
}

std::string stand_in_report_path(const std::string& dir) {
  return dir + "/lv-sample-launcher-report.txt";
}

std::optional<LauncherReport> wait_for_launcher_report(const std::string& path,
                                                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The stand-in writes it aside and renames it: a file there is whole.
    if (Result<std::string> text = read_file(path)) {
      // A file that can be read but has no end line gives nullopt at once, without another try.
      return parse_launcher_report(*text);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace lv::test
