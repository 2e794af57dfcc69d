#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace lv::test {

// What the stand-in launcher wrote about its start.
struct ProbeReport {
  // Stays false when no report appeared before the deadline; every other field is then empty.
  bool found = false;
  std::string cwd;
  std::vector<std::string> args;  // argv, argument 0 first
  std::string env;
  std::string sigpipe;
  std::string sigmask;
  std::vector<int> fds;
};

inline std::string unhex(const std::string& hex) {
  std::string out;
  // Takes two hex digits per byte, so "4142" gives "AB"; an odd trailing digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Waits (up to a generous deadline, only reached on failure) for the
// launcher's report in `dir`.
inline ProbeReport wait_for_probe_report(const std::string& dir) {
  ProbeReport r;
  const std::string path = dir + "/probe-report";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 10 ms, so a report that is present returns almost at once.
  while (!exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!exists(path)) {
    return r;
  }
  r.found = true;
  const std::string text = read_file(path);
  std::size_t start = 0;
  while (start < text.size()) {
    // A last line without a newline is still read.
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t sp = line.find(' ');
    const std::string key = line.substr(0, sp);
    // A line with no space becomes a key with an empty value; unknown keys are skipped.
    const std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "cwd") {
      r.cwd = value;
    } else if (key == "arg") {
      r.args.push_back(unhex(value));
    } else if (key == "env") {
      r.env = value;
    } else if (key == "sigpipe") {
      r.sigpipe = value;
    } else if (key == "sigmask") {
      r.sigmask = value;
    } else if (key == "fd") {
      r.fds.push_back(std::stoi(value));
    }
  }
  return r;
}

}  // namespace lv::test
