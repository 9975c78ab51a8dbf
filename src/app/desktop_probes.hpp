#pragma once
// Desktop probes and input simulation: the window in front, the clipboard's
// text, a screenshot, a click and typed text. The commands (desktop_probes.cpp)
// turn the platform layer's answers into the page's results and texts; the
// platform layer (desktop_probes_linux.cpp: X11 over XCB) talks to the
// display. Every call opens its own display connection and closes it again,
// so a probe works on any thread and never waits on the window's event loop.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tarnel::desktop {

// The result of get_active_window.
struct ActiveWindowInfo {
  std::string app_name;
  std::string os;
  std::string window_title;
};

// What the platform layer sees of the window in front.
struct ForegroundWindow {
  bool found = false;                  // false: no window is in front
  std::optional<std::string> process;  // nullopt: the window names no process; "": it cannot be read
  std::string title;
};

// How long the clipboard's owner may take to hand over its text.
inline constexpr std::chrono::milliseconds kClipboardTimeout{2000};

namespace platform {
// The "os" member of ActiveWindowInfo.
extern const char* const kOsName;
Result<ForegroundWindow, std::string> foreground_window();
// The clipboard's text ("" when it holds none); errors are texts.
Result<std::string, std::string> clipboard_text(std::chrono::milliseconds timeout);
// Moves the pointer to (x, y) on the screen and clicks the left button.
Result<void, std::string> click(std::int32_t x, std::int32_t y);
// Types the text into the focused window.
Result<void, std::string> type_text(std::string_view text);
}  // namespace platform

// The commands' bodies, callable without the dispatcher.
ActiveWindowInfo active_window();
// Trimmed text, or "Clipboard read failed: ...".
Result<std::string, std::string> clipboard_text();
// Creates the cache folder, then fails: there is no screen capture behind
// this command.
Result<std::string, std::string> capture_screen();

}  // namespace tarnel::desktop
