// LD_PRELOAD probe for GLFW programs: records when the first frame has been
// handed to the display (the first buffer swap returns), so the pre-launcher
// and a bare GLFW window are timed the same way without either carrying code
// for it.
//   LV_BENCH_FIRST_FRAME_FILE  where "first_frame_monotonic_ns N" is written
//   LV_BENCH_EXIT_AFTER_FIRST_FRAME=1  end the process right after it
//   LV_BENCH_EXIT_AFTER_FRAME=N  end the process right after frame N
//   LV_BENCH_SMAPS_FILE  where a copy of /proc/self/smaps is written once
//                        frame LV_BENCH_SMAPS_FRAME (default 1) is shown,
//                        for a breakdown of the memory by mapping
//
// GLFW is linked statically, so its own functions cannot be interposed; it
// finds glXSwapBuffers / eglSwapBuffers with dlsym in the GL library it
// loaded, and that lookup is the one place a preloaded library sees. The
// probe answers it with a wrapper around the real function.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using DlsymFn = void* (*)(void*, const char*);
using GlxSwapFn = void (*)(void*, unsigned long);
using EglSwapFn = unsigned (*)(void*, void*);

GlxSwapFn real_glx_swap = nullptr;
EglSwapFn real_egl_swap = nullptr;

template <class To>
To cast_pointer(void* from) {
  // dlsym returns an object pointer; POSIX guarantees it converts.
  To to;
  std::memcpy(&to, &from, sizeof to);
  return to;
}

template <class From>
void* to_object_pointer(From from) {
  void* to;
  std::memcpy(&to, &from, sizeof to);
  return to;
}

DlsymFn real_dlsym() {
  static DlsymFn real = cast_pointer<DlsymFn>(dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34"));
  return real;
}

// Copies /proc/self/smaps to LV_BENCH_SMAPS_FILE once the frame numbered
// LV_BENCH_SMAPS_FRAME (default 1) has been handed to the display.
void frame_done() {
  static long frames = 0;
  ++frames;
  const char* path = std::getenv("LV_BENCH_SMAPS_FILE");
  const char* at = std::getenv("LV_BENCH_SMAPS_FRAME");
  const char* last = std::getenv("LV_BENCH_EXIT_AFTER_FRAME");
  const bool exit_now = last != nullptr && frames >= std::atol(last);
  if (path == nullptr || frames != (at != nullptr ? std::atol(at) : 1)) {
    if (exit_now) _exit(0);
    return;
  }
  const int in = open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
  const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  char buf[65536];
  ssize_t n = 0;
  while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0) {
    (void)!write(out, buf, static_cast<size_t>(n));
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  if (exit_now) _exit(0);
}

void first_frame_done() {
  static bool seen = false;
  if (seen) return;
  seen = true;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  if (const char* path = std::getenv("LV_BENCH_FIRST_FRAME_FILE")) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char line[64];
      int n = std::snprintf(line, sizeof line, "first_frame_monotonic_ns %lld\n",
                            static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
      if (n > 0) (void)!write(fd, line, static_cast<size_t>(n));
      close(fd);
    }
  }
  const char* exit_after = std::getenv("LV_BENCH_EXIT_AFTER_FIRST_FRAME");
  if (exit_after != nullptr && std::strcmp(exit_after, "1") == 0) _exit(0);
}

void glx_swap_probe(void* display, unsigned long drawable) {
  real_glx_swap(display, drawable);
  frame_done();
  first_frame_done();
}

unsigned egl_swap_probe(void* display, void* surface) {
  unsigned ok = real_egl_swap(display, surface);
  frame_done();
  first_frame_done();
  return ok;
}

}  // namespace

extern "C" void* dlsym(void* handle, const char* name) {
  void* sym = real_dlsym()(handle, name);
  if (sym == nullptr) return sym;  // a found symbol had a name
  if (std::strcmp(name, "glXSwapBuffers") == 0) {
    real_glx_swap = cast_pointer<GlxSwapFn>(sym);
    return to_object_pointer(&glx_swap_probe);
  }
  if (std::strcmp(name, "eglSwapBuffers") == 0) {
    real_egl_swap = cast_pointer<EglSwapFn>(sym);
    return to_object_pointer(&egl_swap_probe);
  }
  return sym;
}
