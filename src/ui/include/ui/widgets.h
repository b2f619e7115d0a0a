// The small widgets the panels are made of, on top of the toolkit's own.
//
// Texts are drawn as given: a "##" inside a device or app name is shown, never taken as an id separator.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace tallowick::ui {

// What the window shows of a text, however long a device, a file or a peer made it: a text much longer than `most`
// bytes is cut there, at a character's end, and says how many bytes are not shown. `storage` holds a text that was
// cut. Every widget below but `long_text` shows its text so, at most `shown_bytes_most` bytes.
inline constexpr std::size_t shown_bytes_most = 4096;
std::string_view shown_part(std::string_view text, std::string& storage, std::size_t most = shown_bytes_most);

// Extra vertical space before the next item, on top of the item spacing.
void space(float points);
// Horizontal: the next item on the same row, `points` after the previous one.
void same_row(float points = -1.0f);

void text(std::string_view text);
void weak_text(std::string_view text);
void strong_text(std::string_view text);
void coloured_text(std::string_view text, const ImVec4& colour);
void error_label(std::string_view text);
void heading(std::string_view text);
void monospace_text(std::string_view text, const ImVec4* colour = nullptr);
// A text of any length, wrapped like `text`, of which only the lines in the area's visible part are drawn: the
// toolkit draws every line of a text above the visible part too, four vertices a glyph, and one draw list holds at
// most 65,536 vertices.
void long_text(std::string_view text);

// A turning arc while something runs; keeps the window repainting while it is shown.
void spinner(float size);

bool button(std::string_view label, bool enabled = true);
bool selectable_label(std::string_view label, bool selected, bool enabled = true);
// A hover text on the last item, shown also when the item is disabled.
void hover_text(std::string_view text);
// A label whose text the user can select and copy.
void selectable_value(const std::string& text);
// A one-line text field; `max_bytes` 0 means no limit. With `digits_only` every character but 0 to 9 is dropped as
// it is typed or pasted, so the limit counts digits.
bool text_field(const char* id, std::string& text, const char* hint, float width, std::size_t max_bytes = 0,
                bool digits_only = false);

// The text up to the first line break, a carriage return before it removed.
std::string_view first_line(std::string_view text);

// Animations ask for a frame: the next at the window's animation rate, or one `seconds` from now. The window loop
// takes the soonest asked for (nullopt: none), or only whether one was.
void request_animation_frame();
void request_frame_after(double seconds);
std::optional<double> take_frame_request();
bool take_animation_request();

// What the widgets drew in the last frame, with where and in which colour; filled only while a probe is set (by
// the UI tests, which run the toolkit without a screen).
struct ProbedItem {
  std::string text;
  ImVec2 min;
  ImVec2 max;
  bool enabled = true;
  bool clickable = false;
  ImVec4 colour;
};
void set_item_probe(std::vector<ProbedItem>* items);
// The text a spinner is recorded under.
inline constexpr std::string_view spinner_probe_text = "<spinner>";
// Records the last item under `text`.
void probe_last_item(std::string_view text, bool enabled, bool clickable);
void probe_item(std::string_view text, ImVec2 min, ImVec2 max, bool enabled, bool clickable);

}  // namespace tallowick::ui
