// The OpenGL 1.0 calls the window shell makes itself, looked up through GLFW
// in the GL library it loaded for the window's context. So no GL library is
// named at link time: the program starts on whatever GL the desktop has (GLX
// or EGL, with or without libglvnd), as GLFW and ImGui's OpenGL back end do.
// Every call comes from the main thread with the context current, which is
// when GLFW can answer; each is looked up on its first call.
#include <GLFW/glfw3.h>

namespace {

template <class Fn>
Fn gl_function(const char* name) {
  return reinterpret_cast<Fn>(glfwGetProcAddress(name));
}

}  // namespace

extern "C" {

void GLAPIENTRY glViewport(GLint x, GLint y, GLsizei width, GLsizei height) {
  static const auto fn = gl_function<void(GLAPIENTRY*)(GLint, GLint, GLsizei, GLsizei)>("glViewport");
  if (fn != nullptr) fn(x, y, width, height);
}

void GLAPIENTRY glClearColor(GLclampf red, GLclampf green, GLclampf blue, GLclampf alpha) {
  static const auto fn =
      gl_function<void(GLAPIENTRY*)(GLclampf, GLclampf, GLclampf, GLclampf)>("glClearColor");
  if (fn != nullptr) fn(red, green, blue, alpha);
}

void GLAPIENTRY glClear(GLbitfield mask) {
  static const auto fn = gl_function<void(GLAPIENTRY*)(GLbitfield)>("glClear");
  if (fn != nullptr) fn(mask);
}

}  // extern "C"
