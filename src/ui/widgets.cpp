#include "ui/widgets.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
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

}  // namespace

std::string_view shown_part(std::string_view s, std::string& storage, std::size_t most) {
  // A text cut once is left as it is, its note with it.
  if (s.size() <= most + note_room) return s;
  const std::string_view kept = platform::text::whole_characters_prefix(s, most);
  storage = fmt::format("{}\u2026 ({} more bytes not shown)", kept, s.size() - kept.size());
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
  std::string cut;
  s = shown_part(s, cut);
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35.0f);
  ImGui::TextUnformatted(s.data(), end_of(s));
  probe_last_item(s, true, false);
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
