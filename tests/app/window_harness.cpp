// The real window shell and StatusApp driven by a scripted fake worker.
//
//   window_harness SCRIPT RECORD
//
// SCRIPT lines are "RUN COMMAND [ARGS]": RUN is the worker's number (1 for
// the first worker, 2 for the one Retry starts, ...) or "*" for every worker.
// Commands: checking | launching | downloading PROGRESS DOWNLOADED TOTAL |
// failed MESSAGE... | wait PATH (until the file exists) | sleep MILLISECONDS |
// hold (never return). A worker returns after its last line. Each worker
// start appends "start N" to RECORD.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.hpp"

namespace {

struct Step {
  std::string run;  // number or "*"
  std::string command;
  std::string args;
};

std::vector<Step> read_script(const char* path, bool& ok) {
  std::vector<Step> steps;
  std::ifstream in(path);
  ok = static_cast<bool>(in);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream fields(line);
    Step step;
    fields >> step.run >> step.command;
    std::getline(fields >> std::ws, step.args);
    steps.push_back(step);
  }
  return steps;
}

void append_line(const std::string& path, const std::string& line) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t n = write(fd, text.data(), text.size());
    close(fd);
  }
}

void run_steps(const std::vector<Step>& steps, int run, const lv::StatusHandle& status,
               const lv::RepaintHandle& repaint) {
  for (const Step& step : steps) {
    if (step.run != "*" && step.run != std::to_string(run)) {
      continue;
    }
    if (step.command == "checking") {
      lv::set_status(status, repaint, lv::Checking{});
    } else if (step.command == "launching") {
      lv::set_status(status, repaint, lv::Launching{});
    } else if (step.command == "downloading") {
      std::istringstream a(step.args);
      std::string progress;
      unsigned long long downloaded = 0;
      unsigned long long total = 0;
      a >> progress >> downloaded >> total;
      lv::set_status(status, repaint,
                     lv::Downloading{std::strtof(progress.c_str(), nullptr), downloaded, total});
    } else if (step.command == "failed") {
      lv::set_status(status, repaint, lv::Failed{step.args});
    } else if (step.command == "wait") {
      while (!std::filesystem::exists(step.args)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (step.command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(step.args.c_str())));
    } else if (step.command == "hold") {
      while (true) {
        std::this_thread::sleep_for(std::chrono::hours(1));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 3) {
    std::fputs("usage: window_harness SCRIPT RECORD\n", stderr);
    return 64;
  }
  bool ok = false;
  const std::vector<Step> steps = read_script(argv[1], ok);
  if (!ok) {
    std::fputs("window_harness: cannot read the script\n", stderr);
    return 64;
  }
  const std::string record = argv[2];
  auto runs = std::make_shared<std::atomic<int>>(0);

  const int exit_status = lv::run_prelauncher(
      [steps, record, runs](lv::InstallPaths, lv::StatusHandle status, lv::RepaintHandle repaint) {
        const int run = runs->fetch_add(1) + 1;
        append_line(record, "start " + std::to_string(run));
        run_steps(steps, run, status, repaint);
      });
  std::fflush(nullptr);
  std::_Exit(exit_status);
}
