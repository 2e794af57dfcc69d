// LD_PRELOAD probe for GLFW programs: records when the first frame has been
// handed to the display (the first glfwSwapBuffers returns), so the
// pre-launcher and a bare GLFW window are timed the same way without either
// carrying code for it.
//   LV_BENCH_FIRST_FRAME_FILE  where "first_frame_monotonic_ns N" is written
//   LV_BENCH_EXIT_AFTER_FIRST_FRAME=1  end the process right after it
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

struct GLFWwindow;

extern "C" void glfwSwapBuffers(GLFWwindow* window) {
  using SwapFn = void (*)(GLFWwindow*);
  static SwapFn real = nullptr;
  static bool seen = false;
  if (real == nullptr) {
    // dlsym returns an object pointer; POSIX guarantees it converts.
    void* sym = dlsym(RTLD_NEXT, "glfwSwapBuffers");
    std::memcpy(&real, &sym, sizeof real);
  }
  real(window);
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
