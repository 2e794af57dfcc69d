#include "app/window_icon.hpp"

#include <GLFW/glfw3.h>
#include <stb/stb_image.h>

#include <climits>
#include <cstddef>
#include <memory>
#include <vector>

// The icon's PNG files, from window_icon_data.S.
extern "C" const unsigned char lv_icon_16_data[], lv_icon_16_end[];
extern "C" const unsigned char lv_icon_32_data[], lv_icon_32_end[];
extern "C" const unsigned char lv_icon_48_data[], lv_icon_48_end[];
extern "C" const unsigned char lv_icon_64_data[], lv_icon_64_end[];
extern "C" const unsigned char lv_icon_128_data[], lv_icon_128_end[];

namespace lv {
namespace {

struct StbiFree {
  void operator()(unsigned char* pixels) const { stbi_image_free(pixels); }
};
using Pixels = std::unique_ptr<unsigned char, StbiFree>;

struct Png {
  const unsigned char* begin;
  const unsigned char* end;
};

}  // namespace

void set_window_icon(GLFWwindow* window) {
  if (glfwGetPlatform() != GLFW_PLATFORM_X11) {
    // GLFW reports an error for an icon on Wayland, and the program reads
    // GLFW's errors as failures; the app_id names the icon there instead.
    return;
  }
  const Png files[] = {{lv_icon_16_data, lv_icon_16_end},
                       {lv_icon_32_data, lv_icon_32_end},
                       {lv_icon_48_data, lv_icon_48_end},
                       {lv_icon_64_data, lv_icon_64_end},
                       {lv_icon_128_data, lv_icon_128_end}};
  std::vector<Pixels> owned;
  std::vector<GLFWimage> images;
  for (const Png& png : files) {
    const std::ptrdiff_t size = png.end - png.begin;
    int width = 0;
    int height = 0;
    int channels = 0;
    Pixels pixels(size > 0 && size <= INT_MAX ? stbi_load_from_memory(png.begin, static_cast<int>(size),
                                                                      &width, &height, &channels, 4)
                                              : nullptr);
    // The files are ours and fixed at build time; a size that does not
    // decode is left out rather than failing the window.
    if (pixels) {
      images.push_back(GLFWimage{width, height, pixels.get()});
      owned.push_back(std::move(pixels));
    }
  }
  if (!images.empty()) {
    // GLFW copies the pixels into the window's _NET_WM_ICON property.
    glfwSetWindowIcon(window, static_cast<int>(images.size()), images.data());
  }
}

}  // namespace lv
