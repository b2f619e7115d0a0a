#include "ui/widgets.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include <imgui_internal.h>

#include "platform/text/printable.h"
#include "ui/style.h"

namespace tallowick::ui {

namespace {

// How much longer than `shown_bytes_most` a text may be and still be shown whole: room for the note of a text cut.
constexpr std::size_t note_room = 64;

// How soon the frame asked for is due, in seconds; infinite while none is.
double frame_requested_in = std::numeric_limits<double>::infinity();
std::vector<ProbedItem>* item_probe = nullptr;

const char* end_of(std::string_view s) { return s.data() + s.size(); }

// Draws the text at the current position, wrapping at the right edge of the area, without reading "##" in it.
void wrapped(std::string_view s) {
  std::string cut;
  s = shown_part(s, cut);
  // An enclosing wrap position (the dialog's fixed width) takes precedence over the area's edge.
  const bool own_wrap = ImGui::GetCurrentWindow()->DC.TextWrapPos < 0.0f;
  if (own_wrap) ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(s.data(), end_of(s));
  if (own_wrap) ImGui::PopTextWrapPos();
  probe_last_item(s, true, false);
}

ImVec2 text_size(std::string_view s) { return ImGui::CalcTextSize(s.data(), end_of(s), false); }

// Calls `line` with each line of `s` as it wraps at `wrap_width` (0: only at line breaks), breaking between words
// where it can, the blanks at a break left out.
template <class Line>
void for_each_wrapped_line(const ImFont& font, float scale, std::string_view s, float wrap_width, Line line) {
  const char* const end = end_of(s);
  const char* at = s.data();
  while (true) {
    const void* const line_break = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    const char* const hard_end = line_break != nullptr ? static_cast<const char*>(line_break) : end;
    do {
      const char* eol = wrap_width > 0.0f ? font.CalcWordWrapPositionA(scale, at, hard_end, wrap_width) : hard_end;
      // Too narrow for anything: one character a line.
      if (eol == at && at < hard_end) {
        unsigned int c = 0;
        eol = at + std::max(1, ImTextCharFromUtf8(&c, at, hard_end));
      }
      line(at, eol);
      at = eol;
      while (at < hard_end && (*at == ' ' || *at == '\t')) ++at;
    } while (at < hard_end);
    if (hard_end == end) return;
    at = hard_end + 1;
  }
}

std::string cut_note(std::size_t left_out) { return fmt::format("\u2026 ({} more bytes not shown)", left_out); }

// What a hover text shows in an area of `wrap_width` by `most_lines`: the text whole when it fits, else the lines that
// fit but one and a line that says how much is left out.
std::string_view fitted_hover_text(std::string_view s, float wrap_width, std::size_t most_lines, std::string& storage) {
  const bool cut = s.size() > shown_bytes_most + note_room;
  const std::string_view text = cut ? platform::text::whole_characters_prefix(s, shown_bytes_most) : s;
  const ImFont& font = *ImGui::GetFont();
  std::size_t lines = 0;
  const char* kept_end = text.data();
  for_each_wrapped_line(font, ImGui::GetFontSize() / font.FontSize, text, wrap_width,
                        [&](const char*, const char* end) {
                          if (++lines < most_lines) kept_end = end;
                        });
  if (!cut && lines <= most_lines) return s;
  if (cut && lines < most_lines) return shown_part(s, storage);  // the note on the line left
  const auto kept = static_cast<std::size_t>(kept_end - s.data());
  storage = fmt::format("{}\n{}", s.substr(0, kept), cut_note(s.size() - kept));
  return storage;
}

}  // namespace

std::string_view shown_part(std::string_view s, std::string& storage, std::size_t most) {
  // A text cut once is left as it is, its note with it.
  if (s.size() <= most + note_room) return s;
  const std::string_view kept = platform::text::whole_characters_prefix(s, most);
  storage = fmt::format("{}{}", kept, cut_note(s.size() - kept.size()));
  return storage;
}

void space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

void same_row(float points) { ImGui::SameLine(0.0f, points); }

void text(std::string_view s) { wrapped(s); }

void long_text(std::string_view s) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const ImVec2 pos(window->DC.CursorPos.x, window->DC.CursorPos.y + window->DC.CurrLineTextBaseOffset);
  const float wrap_pos = window->DC.TextWrapPos < 0.0f ? 0.0f : window->DC.TextWrapPos;
  const float wrap_width = ImGui::CalcWrapWidthForPos(pos, wrap_pos);
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  const float line_height = ImGui::GetTextLineHeight();
  const ImVec2 clip_min = window->DrawList->GetClipRectMin();
  const ImVec2 clip_max = window->DrawList->GetClipRectMax();
  const ImU32 colour = ImGui::GetColorU32(ImGuiCol_Text);
  const bool wraps = wrap_width > 0.0f;
  float y = pos.y;
  float width = 0.0f;  // of the widest line, measured where the text does not wrap
  std::size_t lines = 0;
  std::string_view first;
  for_each_wrapped_line(*font, size / font->FontSize, s, wrap_width, [&](const char* begin, const char* end) {
    if (lines++ == 0) {
      first = {begin, static_cast<std::size_t>(end - begin)};
    } else if (!wraps) {
      width = std::max(width, text_size({begin, static_cast<std::size_t>(end - begin)}).x);
    }
    if (y + line_height > clip_min.y && y < clip_max.y && begin != end) {
      window->DrawList->AddText(font, size, ImVec2(pos.x, y), colour, begin, end);
    }
    y += line_height;
  });
  // A text that wraps is as wide as the area; one line as wide as it is.
  width = lines > 1 && wraps ? wrap_width : std::max(width, text_size(first).x);
  const ImRect box(pos, ImVec2(pos.x + width, y));
  ImGui::ItemSize(box.GetSize(), 0.0f);
  ImGui::ItemAdd(box, 0);
  probe_item(s, box.Min, box.Max, true, false);
}

void weak_text(std::string_view s) { coloured_text(s, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled)); }

void strong_text(std::string_view s) { coloured_text(s, theme_colours().strong); }

void coloured_text(std::string_view s, const ImVec4& colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  wrapped(s);
  ImGui::PopStyleColor();
}

void error_label(std::string_view s) { coloured_text(s, theme_colours().error); }

void heading(std::string_view s) {
  if (fonts().heading != nullptr) ImGui::PushFont(fonts().heading);
  wrapped(s);
  if (fonts().heading != nullptr) ImGui::PopFont();
}

void monospace_text(std::string_view s, const ImVec4* colour) {
  if (fonts().monospace != nullptr) ImGui::PushFont(fonts().monospace);
  if (colour != nullptr) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
  wrapped(s);
  if (colour != nullptr) ImGui::PopStyleColor();
  if (fonts().monospace != nullptr) ImGui::PopFont();
}

void spinner(float size) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  probe_last_item(spinner_probe_text, true, false);
  if (!ImGui::IsItemVisible()) return;
  // A turn at a third of the frame rate reads as smooth, and an idle window that waits on a device spends a third
  // of the time drawing (with software rendering half a core at the full rate).
  constexpr double spinner_frame_seconds = 1.0 / 20.0;
  request_frame_after(spinner_frame_seconds);
  const float radius = size * 0.5f - 1.5f;
  const ImVec2 centre(pos.x + size * 0.5f, pos.y + size * 0.5f);
  const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PathArcTo(centre, radius, start, start + 4.5f, 24);
  draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
}

bool button(std::string_view label, bool enabled) {
  std::string cut;
  label = shown_part(label, cut);
  ImGui::PushID(label.data(), end_of(label));
  if (!enabled) ImGui::BeginDisabled();
  const ImVec2 label_size = text_size(label);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, button_padding);
  const bool pressed =
      ImGui::Button("##button", ImVec2(label_size.x + button_padding.x * 2.0f, label_size.y + button_padding.y * 2.0f));
  ImGui::PopStyleVar();
  ImGui::RenderText(ImVec2(pos.x + button_padding.x, pos.y + button_padding.y), label.data(), end_of(label), false);
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopID();
  probe_last_item(label, enabled, true);
  return pressed && enabled;
}

bool selectable_label(std::string_view label, bool selected, bool enabled) {
  std::string cut;
  label = shown_part(label, cut);
  ImGui::PushID(label.data(), end_of(label));
  if (!enabled) ImGui::BeginDisabled();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::Selectable("##selectable", selected, ImGuiSelectableFlags_None, text_size(label));
  ImGui::RenderText(pos, label.data(), end_of(label), false);
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopID();
  probe_last_item(label, enabled, true);
  return clicked && enabled;
}

void hover_text(std::string_view s) {
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  // The text keeps inside the window and off the pointer: below or above it at most the window's width, or beside it
  // at most the window's height, whichever shows more of the text; 35 font heights wide at the most.
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const ImVec2 outer_min(viewport->WorkPos.x + style.DisplaySafeAreaPadding.x,
                         viewport->WorkPos.y + style.DisplaySafeAreaPadding.y);
  const ImVec2 outer_max(viewport->WorkPos.x + viewport->WorkSize.x - style.DisplaySafeAreaPadding.x,
                         viewport->WorkPos.y + viewport->WorkSize.y - style.DisplaySafeAreaPadding.y);
  const ImVec2 at = ImGui::IsMousePosValid() ? ImGui::GetMousePos() : ImGui::GetItemRectMin();
  const float pointer = 24.0f * style.MouseCursorScale;
  const ImRect avoid(at.x - 16.0f, at.y - 8.0f, at.x + pointer, at.y + pointer);
  const float below = outer_max.y - avoid.Max.y;
  const float above = avoid.Min.y - outer_min.y;
  const float right = outer_max.x - avoid.Max.x;
  const float left = avoid.Min.x - outer_min.x;

  const float line_height = ImGui::GetTextLineHeight();
  auto fit = [&](float width, float height, std::string& storage) {
    const float wrap_width =
        std::max(1.0f, std::min(ImGui::GetFontSize() * 35.0f, width - style.WindowPadding.x * 2.0f));
    const auto lines = static_cast<std::size_t>(std::max(1.0f, (height - style.WindowPadding.y * 2.0f) / line_height));
    const std::string_view shown = fitted_hover_text(s, wrap_width, lines, storage);
    const ImVec2 size = ImGui::CalcTextSize(shown.data(), end_of(shown), false, wrap_width);
    return std::tuple(shown, wrap_width,
                      ImVec2(size.x + style.WindowPadding.x * 2.0f, size.y + style.WindowPadding.y * 2.0f));
  };
  std::string over_storage;
  std::string beside_storage;
  const auto over = fit(outer_max.x - outer_min.x, std::max(below, above), over_storage);
  const auto beside = fit(std::max(right, left), outer_max.y - outer_min.y, beside_storage);
  const bool go_beside = std::get<0>(beside).size() > std::get<0>(over).size();
  const auto [shown, wrap_width, size] = go_beside ? beside : over;
  ImVec2 pos;
  if (go_beside) {
    pos.x = size.x <= right ? avoid.Max.x : avoid.Min.x - size.x;
    pos.y = std::clamp(at.y, outer_min.y, std::max(outer_min.y, outer_max.y - size.y));
  } else {
    pos.x = std::clamp(at.x, outer_min.x, std::max(outer_min.x, outer_max.x - size.x));
    pos.y = size.y <= below ? avoid.Max.y : avoid.Min.y - size.y;
  }
  ImGui::SetNextWindowPos(ImVec2(std::max(pos.x, outer_min.x), std::max(pos.y, outer_min.y)));
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap_width);
  ImGui::TextUnformatted(shown.data(), end_of(shown));
  probe_last_item(shown, true, false);
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

void selectable_value(const std::string& whole) {
  std::string cut;
  const std::string_view shown = shown_part(whole, cut);
  const std::string& s = shown.size() == whole.size() ? whole : cut;
  ImGui::PushID(s.data(), end_of(s));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
  ImGui::SetNextItemWidth(text_size(s).x + 2.0f);
  // Read-only: the field never writes into the buffer.
  ImGui::InputText("##value", const_cast<char*>(s.c_str()), s.size() + 1, ImGuiInputTextFlags_ReadOnly);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  ImGui::PopID();
  probe_last_item(s, true, false);
}

namespace {
int keep_digits(ImGuiInputTextCallbackData* data) {
  return data->EventChar >= '0' && data->EventChar <= '9' ? 0 : 1;  // 1 drops the character
}

int grow_string(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* s = static_cast<std::string*>(data->UserData);
    s->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = s->data();
  }
  return 0;
}
}  // namespace

bool text_field(const char* id, std::string& s, const char* hint, float width, std::size_t max_bytes,
                bool digits_only) {
  ImGui::SetNextItemWidth(width);
  bool changed = false;
  if (max_bytes == 0) {
    changed = ImGui::InputTextWithHint(id, hint, s.data(), s.capacity() + 1, ImGuiInputTextFlags_CallbackResize,
                                       grow_string, &s);
  } else {
    std::string buffer = s.substr(0, max_bytes);
    buffer.resize(max_bytes + 1, '\0');
    changed = ImGui::InputTextWithHint(id, hint, buffer.data(), buffer.size(),
                                       digits_only ? ImGuiInputTextFlags_CallbackCharFilter : 0,
                                       digits_only ? keep_digits : nullptr);
    s.assign(buffer.c_str());
  }
  probe_last_item(id, true, true);
  return changed;
}

std::string_view first_line(std::string_view s) {
  // Looked for only as far as a text is shown: past that the text is cut anyway.
  const std::size_t end = s.substr(0, shown_bytes_most + note_room).find('\n');
  std::string_view line = s.substr(0, end);
  if (line.size() < s.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void request_animation_frame() { request_frame_after(0.0); }

void request_frame_after(double seconds) { frame_requested_in = std::min(frame_requested_in, seconds); }

std::optional<double> take_frame_request() {
  const double in = std::exchange(frame_requested_in, std::numeric_limits<double>::infinity());
  if (in == std::numeric_limits<double>::infinity()) return std::nullopt;
  return in;
}

bool take_animation_request() { return take_frame_request().has_value(); }

void set_item_probe(std::vector<ProbedItem>* items) { item_probe = items; }

void probe_last_item(std::string_view text, bool enabled, bool clickable) {
  probe_item(text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), enabled, clickable);
}

void probe_item(std::string_view text, ImVec2 min, ImVec2 max, bool enabled, bool clickable) {
  if (item_probe == nullptr) return;
  item_probe->push_back(
      ProbedItem{std::string(text), min, max, enabled, clickable, ImGui::GetStyleColorVec4(ImGuiCol_Text)});
}

}  // namespace tallowick::ui
