#pragma once

#include <string>
#include <vector>

#include "support/process.hpp"

namespace lv::test {

inline const std::string STRACE = "/usr/bin/strace";

// For a process run under strace: LeakSanitizer (in sanitizer builds) cannot
// work under ptrace and would report its own fatal error at exit.
[[nodiscard]] EnvChanges for_tracing(EnvChanges env);

// strace options that trace (and count) only the calls made on the install
// directory and its files (the launcher, its download and old copy, the
// state file and its replacement): the steps that a fault or a crash can hit.
[[nodiscard]] std::vector<std::string> install_path_filter(const std::string& install_dir);

// One line of an strace log run with -y: the call's name, and the file it
// works on (a path argument or the path strace shows for a descriptor).
struct TracedCall {
  std::string name;
  std::string file;  // the install file's base name, or "." for the directory
  std::string line;
  int nth = 0;  // 1-based among the calls of this name on this file
};

// Parses an strace -y log; the file is the first install path named.
[[nodiscard]] std::vector<TracedCall> parse_trace(const std::string& log, const std::string& install_dir);

// strace options that hit call `i` of a clean run again in a run of its
// own: only calls on that call's file (and on `also_traced`) are traced, so
// it is the same nth of its name there, whatever the other files see.
// `action` is "error=EIO", "signal=KILL" and the like.
[[nodiscard]] std::vector<std::string> inject_at(const std::vector<TracedCall>& calls, std::size_t i,
                                                 const std::string& install_dir, const std::string& action,
                                                 const std::vector<std::string>& also_traced = {});

// True when an strace log shows an injected error.
[[nodiscard]] bool shows_injection(const std::string& log);

// How many body chunks the client gathers into one write depends on how the
// bytes arrive in time, so the count of writes to lv-launcher.tmp may differ
// from the clean run's; every other call on the install files comes the same
// number of times in every run.
[[nodiscard]] bool count_may_vary(const TracedCall& call);

// The logs of `strace -ff -o DIR/PREFIX`, one file per process, joined one
// process after another. Traced with -f into one file, a call that another
// process interrupts is split over an "<unfinished ...>" and a "<... resumed>"
// line, and where that happens depends on the machine's timing; per-process
// files keep every call whole on one line.
[[nodiscard]] Result<std::string> read_per_process_traces(const std::string& dir);

// True when `command` can be found on PATH.
[[nodiscard]] bool have_program(const std::string& path);

}  // namespace lv::test
