/*
 * Reads a window's content scale and its framebuffer-to-window ratio, turns them into toolkit
 * style sizes and a font scale, and rebuilds the fonts when they change. follow_scale_change
 * compares window_scales against the caller's stored Scales and only then calls apply_scales.
 */
#include "app/window_scale.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <utility>

namespace lv {

Scales window_scales(GLFWwindow* window) {
  float xscale = 1.0F;
  float yscale = 1.0F;
  glfwGetWindowContentScale(window, &xscale, &yscale);
  int width = 0;
  int height = 0;
  int fb_width = 0;
  int fb_height = 0;
  glfwGetWindowSize(window, &width, &height);
  glfwGetFramebufferSize(window, &fb_width, &fb_height);
  Scales s;
  s.pixels_per_point = xscale > 0.0F ? xscale : 1.0F;
  // A window 400 units wide with an 800-pixel framebuffer gives 2; at content scale 2 that makes
  // units_per_point 1.
  s.pixels_per_unit =
      (width > 0 && fb_width > 0) ? static_cast<float>(fb_width) / static_cast<float>(width) : 1.0F;
  s.units_per_point = s.pixels_per_point / s.pixels_per_unit;
  return s;
}

void apply_scales(const Scales& s) {
  // Reset first, so repeated calls scale the defaults rather than compounding.
  ImGui::GetStyle() = ImGuiStyle();
  ImGui::GetStyle().ScaleAllSizes(s.units_per_point);
  ImGui::GetIO().FontGlobalScale = 1.0F / s.pixels_per_unit;
}

bool follow_scale_change(GLFWwindow* window, Scales& current, std::optional<Fonts>& fonts) {
  const Scales now = window_scales(window);
  if (now == current) {
    return false;
  }
  Result<Fonts> rebuilt = Fonts::build(now.pixels_per_point);
  if (!rebuilt) {
    // current stays unchanged, so the next frame tries again.
    return false;
  }
  // The toolkit is pointed at the new atlas before the old Fonts are replaced.
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui::GetIO().Fonts = rebuilt->atlas();
  ImGui_ImplOpenGL3_CreateFontsTexture();
  rebuilt->atlas()->ClearTexData();
  fonts = std::move(*rebuilt);
  apply_scales(now);
  current = now;
  return true;
}

float expected_pixels_per_point() {
  float xscale = 1.0F;
  float yscale = 1.0F;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor(); monitor != nullptr) {
    glfwGetMonitorContentScale(monitor, &xscale, &yscale);
  }
  return xscale > 0.0F ? xscale : 1.0F;
}

}  // namespace lv
