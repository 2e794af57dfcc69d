// The reference for the window's start-up time: a GLFW window with the same
// hints as the pre-launcher's (400 x 280 points, not resizable, OpenGL 3.0)
// that only clears to the same background, with no toolkit and no fonts.
// Runs until the window is closed.
#include <GLFW/glfw3.h>

#include <cstdio>

int main() {
  if (glfwInit() == GLFW_FALSE) {
    const char* description = nullptr;
    glfwGetError(&description);
    std::fprintf(stderr, "Error: %s\n", description != nullptr ? description : "cannot start GLFW");
    return 1;
  }
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  GLFWwindow* window = glfwCreateWindow(400, 280, "bare", nullptr, nullptr);
  if (window == nullptr) {
    glfwTerminate();
    std::fputs("Error: cannot create the window\n", stderr);
    return 1;
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  while (glfwWindowShouldClose(window) == GLFW_FALSE) {
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(15.0F / 255.0F, 15.0F / 255.0F, 20.0F / 255.0F, 1.0F);
    glClear(GL_COLOR_BUFFER_BIT);
    glfwSwapBuffers(window);
    glfwWaitEvents();
  }
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}
