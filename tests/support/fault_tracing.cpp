/*
 * Builds strace arguments and reads its logs for fault-injection tests. install_path_filter limits
 * tracing to the install directory and its files. parse_trace turns a clean run's -y log into
 * calls, each numbered among the calls with the same name on the same file. inject_at picks one of
 * those calls and narrows -P to that call's file, then recomputes the when= count as strace will
 * count under that narrower filter. The joined -ff logs are read back with
 * read_per_process_traces, and shows_injection checks them.
 */
#include "support/fault_tracing.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <utility>

#include "install/install_paths.hpp"
#include "support/files.hpp"

namespace lv::test {

EnvChanges for_tracing(EnvChanges env) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = asan != nullptr ? asan : "";
  // The ':' is added only after existing options: "halt_on_error=1" becomes
  // "halt_on_error=1:detect_leaks=0".
  options += options.empty() ? "detect_leaks=0" : ":detect_leaks=0";
  env["ASAN_OPTIONS"] = options;
  return env;
}

std::vector<std::string> install_path_filter(const std::string& dir) {
  std::vector<std::string> args;
  // The directory itself and every derived install file each get their own -P.
  for (const std::string& p :
       {dir, launcher_path(dir), launcher_tmp_path(dir), launcher_old_path(dir), state_file_path(dir),
        state_file_tmp_path(dir), launcher_digest_path(dir), launcher_digest_tmp_path(dir),
        launcher_patch_path(dir), launcher_patch_resume_path(dir), launcher_patch_resume_tmp_path(dir)}) {
    args.push_back("-P");
    args.push_back(p);
  }
  return args;
}

std::vector<TracedCall> parse_trace(const std::string& log, const std::string& install_dir) {
  std::vector<TracedCall> calls;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t paren = line.find('(');
    // Lines starting with '+' or '-' are strace's exit and signal notices, not calls.
    if (line.empty() || line[0] == '+' || line[0] == '-' || paren == std::string::npos) {
      continue;
    }
    TracedCall call{line.substr(0, paren), "", line};
    // The search starts after the call name, so it only looks inside the arguments.
    const std::size_t at = line.find(install_dir, paren);
    if (at != std::string::npos) {
      const std::size_t end = at + install_dir.size();
      // A path followed by '/' names a file inside the directory, and its name runs to the closing
      // '"' of a quoted path or the '>' of a -y descriptor path; any other match is the directory
      // itself. A call that names no install path keeps an empty file.
      if (end < line.size() && line[end] == '/') {
        const std::size_t stop = line.find_first_of("\">", end + 1);
        call.file = line.substr(end + 1, stop == std::string::npos ? std::string::npos : stop - end - 1);
      } else {
        call.file = ".";
      }
    }
    calls.push_back(std::move(call));
  }
  std::map<std::pair<std::string, std::string>, int> seen;
  for (TracedCall& c : calls) {
    // Counts per (name, file): the third write to one file gets nth 3, whatever the other files
    // see.
    c.nth = ++seen[{c.name, c.file}];
  }
  return calls;
}

std::vector<std::string> inject_at(const std::vector<TracedCall>& calls, std::size_t i,
                                   const std::string& install_dir, const std::string& action,
                                   const std::vector<std::string>& also_traced) {
  const TracedCall& call = calls[i];
  std::vector<std::string> paths = also_traced;
  paths.push_back(call.file == "." ? install_dir : install_dir + "/" + call.file);
  // strace -P matches a call by the first file it names (a path argument,
  // or a descriptor's path): rename(a, b) is traced for -P a, not for -P b.
  // That first install file is what parse_trace kept as the call's file.
  std::vector<std::string> files;
  for (const std::string& p : paths) {
    // Paths are cut down to base names so they compare with TracedCall::file.
    files.push_back(p == install_dir ? "." : p.substr(install_dir.size() + 1));
  }
  auto traced = [&](const TracedCall& c) {
    return std::find(files.begin(), files.end(), c.file) != files.end();
  };
  int nth = 0;
  // strace's when= counts only traced calls, so this count includes only the earlier calls of the
  // same name on the narrowed files. For example, call i may be the 5th write overall but only the
  // 2nd on its file, and then when=2.
  for (std::size_t j = 0; j <= i; ++j) {
    nth += calls[j].name == call.name && traced(calls[j]) ? 1 : 0;
  }
  std::vector<std::string> args;
  for (const std::string& p : paths) {
    args.insert(args.end(), {"-P", p});
  }
  // For example, "inject=write:error=EIO:when=2".
  args.insert(args.end(), {"-e", "inject=" + call.name + ":" + action + ":when=" + std::to_string(nth)});
  return args;
}

bool shows_injection(const std::string& log) {
  return log.find("(INJECTED)") != std::string::npos;
}

bool count_may_vary(const TracedCall& call) {
  // The first write is kept as a fixed point; only the later writes may differ in count.
  return call.name == "write" && call.file == "lv-launcher.tmp" && call.nth > 1;
}

Result<std::string> read_per_process_traces(const std::string& dir) {
  std::string all;
  for (const std::string& name : list_dir(dir)) {
    Result<std::string> one = read_file(dir + "/" + name);
    // The first file that cannot be read ends the read with its error, and nothing is returned.
    if (!one.has_value()) {
      return one;
    }
    all += *one;
  }
  return all;
}

bool have_program(const std::string& path) {
  // Checks the given path itself for execute permission.
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace lv::test
