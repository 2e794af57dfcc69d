// The references for the window's start-up time and memory: a GLFW window
// with the same hints as the pre-launcher's (400 x 280 points, not
// resizable, OpenGL 3.0, the same display platform) and no toolkit and no
// fonts.
//   bare_glfw_window             only clears to the same background
//   bare_glfw_window --textured  also draws one textured, blended triangle
//                                with a trivial GLSL 130 shader pair, the
//                                way any GL program that draws anything does
//                                (a software renderer compiles its shaders
//                                and pipeline at the first draw: that is the
//                                driver's share, not the program's)
//   --frames N                   ends after N frames (drawn as fast as the
//                                display takes them), for its peak memory
// Otherwise it runs until the window is closed.
#include <GLFW/glfw3.h>

#include "app/display_platform.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// GL 2.0+ entry points, looked up through GLFW as the pre-launcher's back end
// does (no GL library named at link time beyond GLFW's own choice).
using GLchar = char;
using CreateShaderFn = GLuint (*)(GLenum);
using ShaderSourceFn = void (*)(GLuint, GLsizei, const GLchar* const*, const GLint*);
using CompileShaderFn = void (*)(GLuint);
using CreateProgramFn = GLuint (*)();
using AttachShaderFn = void (*)(GLuint, GLuint);
using LinkProgramFn = void (*)(GLuint);
using UseProgramFn = void (*)(GLuint);
using GenFn = void (*)(GLsizei, GLuint*);
using BindFn = void (*)(GLenum, GLuint);
using BindVertexArrayFn = void (*)(GLuint);
using BufferDataFn = void (*)(GLenum, long, const void*, GLenum);
using VertexAttribPointerFn = void (*)(GLuint, GLint, GLenum, GLboolean, GLsizei, const void*);
using EnableVertexAttribArrayFn = void (*)(GLuint);
using BindAttribLocationFn = void (*)(GLuint, GLuint, const GLchar*);

template <class Fn>
Fn gl(const char* name) {
  Fn fn = nullptr;
  GLFWglproc p = glfwGetProcAddress(name);
  std::memcpy(&fn, &p, sizeof fn);
  return fn;
}

constexpr const char* VERTEX_SHADER =
    "#version 130\n"
    "in vec2 Position;\n"
    "in vec2 UV;\n"
    "out vec2 Frag_UV;\n"
    "void main() { Frag_UV = UV; gl_Position = vec4(Position, 0.0, 1.0); }\n";
constexpr const char* FRAGMENT_SHADER =
    "#version 130\n"
    "uniform sampler2D Texture;\n"
    "in vec2 Frag_UV;\n"
    "out vec4 Out_Color;\n"
    "void main() { Out_Color = vec4(0.5, 0.6, 1.0, 0.8) * texture(Texture, Frag_UV); }\n";

struct Triangle {
  GLuint program = 0;
  GLuint vao = 0;
  bool ok = false;
};

// A program, a vertex array with three vertices and an 8 x 8 RGBA texture.
Triangle make_triangle() {
  Triangle t;
  const auto create_shader = gl<CreateShaderFn>("glCreateShader");
  const auto shader_source = gl<ShaderSourceFn>("glShaderSource");
  const auto compile_shader = gl<CompileShaderFn>("glCompileShader");
  const auto create_program = gl<CreateProgramFn>("glCreateProgram");
  const auto attach_shader = gl<AttachShaderFn>("glAttachShader");
  const auto bind_attrib = gl<BindAttribLocationFn>("glBindAttribLocation");
  const auto link_program = gl<LinkProgramFn>("glLinkProgram");
  const auto gen_vertex_arrays = gl<GenFn>("glGenVertexArrays");
  const auto bind_vertex_array = gl<BindVertexArrayFn>("glBindVertexArray");
  const auto gen_buffers = gl<GenFn>("glGenBuffers");
  const auto bind_buffer = gl<BindFn>("glBindBuffer");
  const auto buffer_data = gl<BufferDataFn>("glBufferData");
  const auto attrib_pointer = gl<VertexAttribPointerFn>("glVertexAttribPointer");
  const auto enable_attrib = gl<EnableVertexAttribArrayFn>("glEnableVertexAttribArray");
  if (create_shader == nullptr || shader_source == nullptr || compile_shader == nullptr ||
      create_program == nullptr || attach_shader == nullptr || bind_attrib == nullptr ||
      link_program == nullptr || gen_vertex_arrays == nullptr || bind_vertex_array == nullptr ||
      gen_buffers == nullptr || bind_buffer == nullptr || buffer_data == nullptr ||
      attrib_pointer == nullptr || enable_attrib == nullptr) {
    return t;
  }
  const GLuint vs = create_shader(0x8B31 /* GL_VERTEX_SHADER */);
  const GLuint fs = create_shader(0x8B30 /* GL_FRAGMENT_SHADER */);
  shader_source(vs, 1, &VERTEX_SHADER, nullptr);
  shader_source(fs, 1, &FRAGMENT_SHADER, nullptr);
  compile_shader(vs);
  compile_shader(fs);
  t.program = create_program();
  attach_shader(t.program, vs);
  attach_shader(t.program, fs);
  bind_attrib(t.program, 0, "Position");
  bind_attrib(t.program, 1, "UV");
  link_program(t.program);

  constexpr float VERTICES[] = {-0.5F, -0.5F, 0.0F, 0.0F, 0.5F, -0.5F, 1.0F, 0.0F, 0.0F, 0.5F, 0.5F, 1.0F};
  gen_vertex_arrays(1, &t.vao);
  bind_vertex_array(t.vao);
  GLuint vbo = 0;
  gen_buffers(1, &vbo);
  bind_buffer(0x8892 /* GL_ARRAY_BUFFER */, vbo);
  buffer_data(0x8892, sizeof VERTICES, VERTICES, 0x88E4 /* GL_STATIC_DRAW */);
  attrib_pointer(0, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(float), nullptr);
  attrib_pointer(1, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(float),
                 reinterpret_cast<const void*>(2 * sizeof(float)));
  enable_attrib(0);
  enable_attrib(1);

  unsigned char pixels[8 * 8 * 4];
  for (std::size_t i = 0; i < sizeof pixels; ++i) {
    pixels[i] = static_cast<unsigned char>(i * 37U);
  }
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  t.ok = true;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  bool textured = false;
  long frames_left = -1;  // for ever
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--textured") == 0) {
      textured = true;
    } else if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      frames_left = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "Error: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  // The pre-launcher's own choice of display platform: with no Wayland
  // display named, GLFW would otherwise try Wayland first, a cost (and a
  // line on standard error) the pre-launcher does not pay.
  lv::choose_display_platform();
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
  Triangle triangle;
  if (textured) {
    triangle = make_triangle();
    if (!triangle.ok) {
      std::fputs("Error: no OpenGL 3.0 entry points\n", stderr);
      return 1;
    }
  }
  const auto use_program = gl<UseProgramFn>("glUseProgram");
  const auto bind_vertex_array = gl<BindVertexArrayFn>("glBindVertexArray");
  while (glfwWindowShouldClose(window) == GLFW_FALSE) {
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(15.0F / 255.0F, 15.0F / 255.0F, 20.0F / 255.0F, 1.0F);
    glClear(GL_COLOR_BUFFER_BIT);
    if (triangle.ok) {
      glEnable(GL_BLEND);
      glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
      use_program(triangle.program);
      bind_vertex_array(triangle.vao);
      glDrawArrays(GL_TRIANGLES, 0, 3);
    }
    glfwSwapBuffers(window);
    if (frames_left > 0 && --frames_left == 0) {
      break;
    }
    if (frames_left > 0) {
      glfwPollEvents();
    } else {
      glfwWaitEvents();
    }
  }
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}
