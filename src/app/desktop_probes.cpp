#include "app/desktop_probes.hpp"


#include <csetjmp>

#include "app/commands.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace tarnel::desktop {

namespace {

constexpr const char* kInputUnsupported = "Unsupported operating system for input simulation";
constexpr const char* kCaptureUnsupported = "Unsupported operating system for screen capture";
// A window title is read into a buffer of 512 UTF-16 code units.
constexpr std::size_t kMaxTitleUnits = 511;

// The longest prefix of at most `units` UTF-16 code units.
std::string cut_utf16(std::string_view s, std::size_t units) {
  std::size_t i = 0, used = 0;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t cp = text::next_char(s, i);
    std::size_t w = cp >= 0x10000 ? 2 : 1;
    if (used + w > units) return std::string(s.substr(0, at));
    used += w;
  }
  return std::string(s);
}

}  // namespace

ActiveWindowInfo active_window() {
  auto fw = platform::foreground_window();
  if (!fw) return {"Unknown", platform::kOsName, "Unknown Window"};
  if (!fw->found) return {"Unknown", platform::kOsName, ""};
  return {fw->process ? text::trim(*fw->process) : std::string("Unknown"), platform::kOsName,
          text::trim(cut_utf16(fw->title, kMaxTitleUnits))};
}

Result<std::string, std::string> clipboard_text() {
  auto r = platform::clipboard_text(kClipboardTimeout);
  if (!r) return err("Clipboard read failed: " + r.error());
  return text::trim(*r);
}

Result<std::string, std::string> capture_screen() {
  auto dir = paths::cache_dir();
  if (!dir) return err("Failed to get app cache directory: " + dir.error());
  if (auto made = files::create_dirs(*dir); !made) return err("Failed to create cache directory: " + made.error().text);
  // The file's place is formed, but no capture is behind the command: it
  // always fails once the folder exists.
  [[maybe_unused]] const auto file = *dir / "screenshot.png";
  return err(std::string(kCaptureUnsupported));
}

namespace {

Outcome cmd_get_active_window(CommandCall&) {
  auto w = active_window();
  OJson out;
  out["app_name"] = w.app_name;
  out["os"] = w.os;
  out["window_title"] = w.window_title;
  return Outcome::json(out);
}

Outcome cmd_get_clipboard_text(CommandCall&) {
  auto r = clipboard_text();
  if (!r) return Outcome::error(r.error());
  return Outcome::string(*r);
}

Outcome cmd_simulate_click(CommandCall& call) {
  if (!platform::click(call.i32("x"), call.i32("y"))) return Outcome::error(kInputUnsupported);
  return Outcome::null();
}

Outcome cmd_simulate_typing(CommandCall& call) {
  if (!platform::type_text(call.text("text"))) return Outcome::error(kInputUnsupported);
  return Outcome::null();
}

Outcome cmd_capture_screen(CommandCall&) {
  auto r = capture_screen();
  if (!r) return Outcome::error(r.error());
  return Outcome::string(*r);
}

// Input simulation needs no extra permission on X11.
Outcome cmd_check_accessibility_permissions(CommandCall&) { return Outcome::flag(true); }
Outcome cmd_request_accessibility_permissions(CommandCall&) { return Outcome::null(); }

}  // namespace

TARNEL_COMMAND("get_active_window", cmd_get_active_window);
TARNEL_COMMAND("get_clipboard_text", cmd_get_clipboard_text);
TARNEL_COMMAND("simulate_click", cmd_simulate_click);
TARNEL_COMMAND("simulate_typing", cmd_simulate_typing);
TARNEL_COMMAND("capture_screen", cmd_capture_screen);
TARNEL_COMMAND("check_accessibility_permissions", cmd_check_accessibility_permissions);
TARNEL_COMMAND("request_accessibility_permissions", cmd_request_accessibility_permissions);

}  // namespace tarnel::desktop
