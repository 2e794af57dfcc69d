#include "app/status_window.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "app/palette.hpp"
#include "app/version.hpp"
#include "app_logic/layout.hpp"
#include "app_logic/text_wrap.hpp"

namespace lv {
namespace {

constexpr float PI = 3.14159265358979F;
constexpr std::string_view HEADING = "LUMENVALE";
constexpr std::string_view FOOTER = "lv-prelauncher v" LV_PRELAUNCHER_VERSION;
constexpr std::string_view CHECKING_TEXT = "Checking for updates...";
constexpr std::string_view DOWNLOADING_TEXT = "Updating launcher...";
constexpr std::string_view LAUNCHING_TEXT = "Launching...";
constexpr std::string_view ERROR_TITLE = "Error";
constexpr const char* RETRY_LABEL = "Retry";

ImU32 to_imgui(Rgb c) {
  return IM_COL32(c.r, c.g, c.b, 255);
}
ImVec4 to_imgui_vec(Rgb c) {
  return ImVec4(static_cast<float>(c.r) / 255.0F, static_cast<float>(c.g) / 255.0F,
                static_cast<float>(c.b) / 255.0F, 1.0F);
}

// A text in one style, measured in toolkit units.
struct StyledText {
  TextFont font;
  float size = 0.0F;  // toolkit units
};

StyledText styled(const FrameContext& frame, TextStyle style) {
  const TextFont f = frame.fonts().get(style);
  return StyledText{f, f.size_points * frame.scale()};
}

ImVec2 measure(const StyledText& t, std::string_view text) {
  return t.font.font->CalcTextSizeA(t.size, FLT_MAX, 0.0F, text.data(), text.data() + text.size());
}

Size to_points(ImVec2 v, float scale) {
  return Size{v.x / scale, v.y / scale};
}

void draw_text(ImDrawList* dl, const StyledText& t, ImVec2 pos, Rgb colour, std::string_view text) {
  dl->AddText(t.font.font, t.size, pos, to_imgui(colour), text.data(), text.data() + text.size());
}

void draw_text(ImDrawList* dl, const StyledText& t, const Box& box, Rgb colour, std::string_view text) {
  draw_text(dl, t, ImVec2(box.x, box.y), colour, text);
}

// Wrapped lines, each centred in [left, left + width), from `top` down.
void draw_lines(ImDrawList* dl, const StyledText& t, const WrapCache::Wrapped& text, float left, float width,
                float top, Rgb colour) {
  const float line_height = t.size;
  float y = top;
  for (std::size_t i = 0; i < text.lines.size(); ++i) {
    const float w = text.line_widths[i];
    draw_text(dl, t, ImVec2(std::round(left + (width - w) / 2.0F), y), colour, text.lines[i]);
    y += line_height;
  }
}

// An arc a quarter short of a circle, turning once a second in
// SPINNER_STEPS_PER_TURN steps; the toolkit has no spinner, this stands in
// for one in its default text colour.
void draw_spinner(ImDrawList* dl, const Box& box, float scale, long long spinner_step) {
  const float thickness = 2.0F * scale;
  const float radius = box.w / 2.0F - thickness / 2.0F;
  const ImVec2 centre(box.x + box.w / 2.0F, box.y + box.h / 2.0F);
  const long long step = spinner_step % SPINNER_STEPS_PER_TURN;
  const float start = static_cast<float>(step) / static_cast<float>(SPINNER_STEPS_PER_TURN) * 2.0F * PI;
  dl->PathArcTo(centre, radius, start, start + 1.5F * PI, 32);
  dl->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, thickness);
}

// Fills `shape` with exactly its corner radius. The draw list's own rounded
// rectangle takes a pixel off a radius of half the height and squares off
// small ones, which would put a narrow fill's corners outside the track.
void fill_rounded(ImDrawList* dl, const RoundedBox& shape, ImU32 colour) {
  const Box& b = shape.box;
  if (b.w <= 0.0F || b.h <= 0.0F) {
    return;
  }
  const float r = shape.rounding;
  if (r <= 0.0F) {
    dl->AddRectFilled(ImVec2(b.x, b.y), ImVec2(b.right(), b.bottom()), colour);
    return;
  }
  constexpr int MAX_STEPS = 16;  // per quarter circle
  const int steps = std::clamp(static_cast<int>(std::ceil(r)), 2, MAX_STEPS);
  struct Corner {
    float cx, cy, start;
  };
  // Clockwise on screen from the top-left corner, as the draw list winds its
  // own shapes (the antialiased fringe goes outwards).
  const Corner corners[] = {{b.x + r, b.y + r, PI},
                            {b.right() - r, b.y + r, 1.5F * PI},
                            {b.right() - r, b.bottom() - r, 0.0F},
                            {b.x + r, b.bottom() - r, 0.5F * PI}};
  std::array<ImVec2, 4 * static_cast<std::size_t>(MAX_STEPS + 1)> points{};
  int n = 0;
  const auto same = [](ImVec2 a, ImVec2 p) {
    return std::abs(a.x - p.x) < 1e-3F && std::abs(a.y - p.y) < 1e-3F;
  };
  for (const Corner& c : corners) {
    for (int i = 0; i <= steps; ++i) {
      const float angle = c.start + 0.5F * PI * static_cast<float>(i) / static_cast<float>(steps);
      const ImVec2 p(c.cx + std::cos(angle) * r, c.cy + std::sin(angle) * r);
      // Where the corners meet (a radius of half the width or height) the
      // point would repeat, and a zero-length edge spoils the fringe.
      if (n == 0 || !same(points[static_cast<std::size_t>(n - 1)], p)) {
        points[static_cast<std::size_t>(n++)] = p;
      }
    }
  }
  if (n > 1 && same(points[static_cast<std::size_t>(n - 1)], points[0])) {
    --n;
  }
  dl->AddConvexPolyFilled(points.data(), n, colour);
}

// The bar with `fill_pixels` whole pixels of the track filled.
void draw_progress_bar(ImDrawList* dl, const Box& track, int fill_pixels, float scale) {
  const float rounding = BAR_ROUNDING * scale;
  fill_rounded(dl, progress_track_shape(track, rounding), to_imgui(COLOR_TRACK));
  fill_rounded(dl, progress_fill_shape(track, whole_pixel_progress(track.w, fill_pixels), rounding),
               to_imgui(COLOR_ACCENT));
}

// The toolkit's focus frame, as its own keyboard navigation draws it: 3
// pixels out from the item, 2 pixels thick, rounded as the item is.
void draw_focus_frame(float rounding) {
  constexpr float DISTANCE = 3.0F;
  constexpr float THICKNESS = 2.0F;
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  ImGui::GetWindowDrawList()->AddRect(ImVec2(min.x - DISTANCE, min.y - DISTANCE),
                                      ImVec2(max.x + DISTANCE, max.y + DISTANCE),
                                      ImGui::GetColorU32(ImGuiCol_NavHighlight), rounding, 0, THICKNESS);
}

// Returns whether the button was pressed in this frame: clicked, or by the
// keyboard (once, however many of the ways happen in the same frame). With
// the keyboard's focus it shows the focus frame, and a pointer resting on it
// does not change its look until it moves (a click still counts).
bool draw_retry_button(const FrameContext& frame, const Box& box, KeyboardRetry& keyboard) {
  const bool keyed = keyboard.frame(frame.keys());
  const TextFont label = frame.fonts().get(TextStyle::RETRY_LABEL);
  const float rounding = RETRY_ROUNDING * frame.scale();
  ImGui::SetCursorScreenPos(ImVec2(box.x, box.y));
  ImGui::PushFont(label.font);
  ImGui::PushStyleColor(ImGuiCol_Button, to_imgui_vec(COLOR_ACCENT));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, keyboard.focused()
                                                    ? to_imgui_vec(COLOR_ACCENT)
                                                    : ImGui::GetStyleColorVec4(ImGuiCol_ButtonHovered));
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec(COLOR_BUTTON_TEXT));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, rounding);
  const bool clicked = ImGui::Button(RETRY_LABEL, ImVec2(box.w, box.h));
  if (keyboard.focused()) {
    draw_focus_frame(rounding);
  }
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(3);
  ImGui::PopFont();
  return clicked || keyed;
}

std::string_view status_label(StatusKind kind) {
  switch (kind) {
    case StatusKind::CHECKING:
      return CHECKING_TEXT;
    case StatusKind::DOWNLOADING:
      return DOWNLOADING_TEXT;
    case StatusKind::LAUNCHING:
      return LAUNCHING_TEXT;
    case StatusKind::FAILED:
      return ERROR_TITLE;
  }
  return CHECKING_TEXT;
}

ToolkitMetrics toolkit_metrics(float scale) {
  const ImGuiStyle& style = ImGui::GetStyle();  // already scaled to the display
  ToolkitMetrics m;
  m.item_spacing = style.ItemSpacing.y / scale;
  m.button_padding_x = style.FramePadding.x / scale;
  m.button_padding_y = style.FramePadding.y / scale;
  return m;
}

}  // namespace

void draw_status_window(FrameContext& frame, const StatusPicture& picture, WrapCache& message_cache,
                        KeyboardRetry& keyboard, const std::function<void()>& on_retry) {
  const float scale = frame.scale();
  const ImGuiViewport* viewport = ImGui::GetMainViewport();

  // The panel: the whole client area, background fill, no margins, outline,
  // rounding or scrolling. Style changes are pushed for this window only.
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0F, 0.0F));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0F);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0F);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, to_imgui_vec(COLOR_BACKGROUND));
  constexpr ImGuiWindowFlags PANEL_FLAGS =
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
      ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin("##status_panel", nullptr, PANEL_FLAGS);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);

  const bool failed = picture.kind == StatusKind::FAILED;
  const StyledText heading = styled(frame, TextStyle::HEADING);
  const StyledText footer = styled(frame, TextStyle::FOOTER);
  const StyledText label = styled(frame, failed ? TextStyle::ERROR_TITLE : TextStyle::STATUS_TEXT);
  const StyledText small = styled(frame, failed ? TextStyle::MESSAGE : TextStyle::BYTE_LINE);
  const StyledText retry_label = styled(frame, TextStyle::RETRY_LABEL);

  Measured measured;
  measured.heading = to_points(measure(heading, HEADING), scale);
  measured.footer = to_points(measure(footer, FOOTER), scale);
  measured.status_label = to_points(measure(label, status_label(picture.kind)), scale);
  measured.retry_label = to_points(measure(retry_label, RETRY_LABEL), scale);

  float wrap_width = STATUS_AREA_WIDTH * scale;
  const ToolkitMetrics metrics = toolkit_metrics(scale);
  if (picture.kind == StatusKind::DOWNLOADING) {
    measured.byte_line = to_points(measure(small, picture.byte_line), scale);
  }
  const WrapCache::Wrapped* message = nullptr;
  const auto measure_message = [&] {
    message = &message_cache.get(picture.message, wrap_width, small.font.font, small.size,
                                 [&](std::string_view piece) { return measure(small, piece).x; });
    measured.message =
        Size{message->widest / scale, static_cast<float>(message->lines.size()) * MESSAGE_SIZE};
  };
  if (failed) {
    measure_message();
  }
  StatusLayout layout = layout_status_window(picture.kind, measured, metrics, scale);
  if (failed && layout.message_scrolls) {
    // The scroll bar takes part of the width: wrap again inside what is left.
    wrap_width -= ImGui::GetStyle().ScrollbarSize;
    measure_message();
    layout = layout_status_window(picture.kind, measured, metrics, scale);
  }

  ImDrawList* dl = ImGui::GetWindowDrawList();
  draw_text(dl, heading, layout.heading, COLOR_TEXT, HEADING);

  const auto draw_spinner_status = [&](Rgb colour) {
    draw_text(dl, label, layout.status_label, colour, status_label(picture.kind));
    draw_spinner(dl, layout.spinner, scale, picture.spinner_step);
    frame.request_animation_frame();
  };
  switch (picture.kind) {
    case StatusKind::CHECKING:
      keyboard.reset();
      draw_spinner_status(COLOR_TEXT_DIM);
      break;
    case StatusKind::LAUNCHING:
      keyboard.reset();
      draw_spinner_status(COLOR_TEXT);
      break;
    case StatusKind::DOWNLOADING:
      keyboard.reset();
      draw_text(dl, label, layout.status_label, COLOR_TEXT, DOWNLOADING_TEXT);
      draw_progress_bar(dl, layout.bar, picture.fill_pixels, scale);
      frame.limit_frame_rate(DOWNLOAD_FRAMES_PER_SECOND);
      draw_text(dl, small, layout.byte_line, COLOR_TEXT_DIM, picture.byte_line);
      break;
    case StatusKind::FAILED: {
      draw_text(dl, label, layout.status_label, COLOR_ERROR, ERROR_TITLE);
      const float area_left = (WINDOW_WIDTH - STATUS_AREA_WIDTH) / 2.0F * scale;
      if (layout.message_scrolls) {
        ImGui::SetCursorScreenPos(ImVec2(layout.message.x, layout.message.y));
        ImGui::BeginChild("##message", ImVec2(layout.message.w, layout.message.h), false,
                          ImGuiWindowFlags_NoBackground);
        const ImVec2 origin = ImGui::GetCursorScreenPos();  // moves up as the area scrolls
        const float text_width = ImGui::GetContentRegionAvail().x;
        draw_lines(ImGui::GetWindowDrawList(), small, *message, origin.x, text_width, origin.y,
                   COLOR_TEXT_DIM);
        ImGui::Dummy(ImVec2(text_width, static_cast<float>(message->lines.size()) * small.size));
        ImGui::EndChild();
      } else {
        draw_lines(dl, small, *message, area_left, STATUS_AREA_WIDTH * scale, layout.message.y,
                   COLOR_TEXT_DIM);
      }
      if (draw_retry_button(frame, layout.retry, keyboard)) {
        on_retry();
      }
      break;
    }
  }

  draw_text(dl, footer, layout.footer, COLOR_FOOTER, FOOTER);
  ImGui::End();
}

}  // namespace lv
