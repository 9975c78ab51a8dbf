/*
 * Implements the window operations and the program-control interface as recorders for tests. Each
 * setter appends a text line such as "size 600x920" to calls, and each getter answers from public
 * fields that the test sets beforehand. The failing map makes any operation return its error text.
 * Setters still log their line first, so a failed step shows as the last entry and its effect on
 * the fields is skipped. FakeControl only records URL opens and exits.
 */
#pragma once
// A window that records the operations done on it, for the window manager's
// and the menus' tests.
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "app/menu.hpp"
#include "app/window_manager.hpp"

namespace tarnel::testing {

class FakeWindow : public WindowOps {
 public:
  bool present = true;
  bool fullscreen = false;
  bool visible = false;
  WindowSize size{600, 920};
  std::optional<MonitorRect> current = MonitorRect{0, 0, 1920, 1080};
  std::optional<MonitorRect> primary = MonitorRect{0, 0, 1920, 1080};
  // Rectangles that monitor_at searches in order; the default one matches current and primary.
  std::vector<MonitorRect> monitors{{0, 0, 1920, 1080}};
  // Operation name -> error text: that operation fails.
  std::map<std::string, std::string> failing;
  // Setter lines in call order. Getters never add to it, so a failing getter leaves it empty.
  std::vector<std::string> calls;

  std::string log() const {
    std::string out;
    // Joins the lines with "; ", the form the tests compare against, e.g. "hide; hide".
    for (const auto& c : calls) out += (out.empty() ? "" : "; ") + c;
    return out;
  }

  bool exists() override { return present; }
  Result<bool> is_fullscreen() override {
    if (auto f = fail("is_fullscreen")) return err(*f);
    return fullscreen;
  }
  Result<bool> is_visible() override {
    if (auto f = fail("is_visible")) return err(*f);
    return visible;
  }
  Result<WindowSize> outer_size() override {
    if (auto f = fail("outer_size")) return err(*f);
    return size;
  }
  Result<std::optional<MonitorRect>> current_monitor() override {
    if (auto f = fail("current_monitor")) return err(*f);
    return current;
  }
  Result<std::optional<MonitorRect>> primary_monitor() override {
    if (auto f = fail("primary_monitor")) return err(*f);
    return primary;
  }
  // This is a half-open test: a point on a monitor's right or bottom edge is outside it, e.g. x =
  // 1920 for the default monitor. The first match wins.
  std::optional<MonitorRect> monitor_at(double x, double y) override {
    for (const auto& m : monitors)
      if (x >= m.x && y >= m.y && x < m.x + static_cast<double>(m.width) && y < m.y + static_cast<double>(m.height)) return m;
    return std::nullopt;
  }
  Status set_fullscreen(bool on) override { return op(fmt::format("fullscreen {}", on), [&] { fullscreen = on; }); }
  Status set_decorations(bool on) override { return op(fmt::format("decorations {}", on)); }
  Status set_resizable(bool on) override { return op(fmt::format("resizable {}", on)); }
  Status set_always_on_top(bool on) override { return op(fmt::format("on_top {}", on)); }
  Status set_min_size(std::optional<WindowSize> s) override {
    return op(s ? fmt::format("min {}x{}", s->width, s->height) : "min none");
  }
  Status set_max_size(std::optional<WindowSize> s) override {
    return op(s ? fmt::format("max {}x{}", s->width, s->height) : "max none");
  }
  Status set_size(WindowSize s) override { return op(fmt::format("size {}x{}", s.width, s.height), [&] { size = s; }); }
  Status set_position(WindowPosition p) override { return op(fmt::format("move {},{}", p.x, p.y)); }
  Status center() override { return op("center"); }
  Status show() override { return op("show", [&] { visible = true; }); }
  Status hide() override { return op("hide", [&] { visible = false; }); }
  Status set_focus() override { return op("focus"); }

 private:
  std::optional<std::string> fail(const std::string& name) {
    auto it = failing.find(name);
    if (it == failing.end()) return std::nullopt;
    return it->second;
  }
  template <class F = void (*)()>
  Status op(const std::string& text, F apply = [] {}) {
    // The failing key is the text up to the first space. So "min none" and "min 520x420" both fail
    // under "min", and "center" fails under the whole word.
    std::string name = text.substr(0, text.find(' '));
    calls.push_back(text);
    if (auto f = fail(name)) return err(*f);
    apply();
    return {};
  }
};

class FakeControl : public AppControl {
 public:
  std::vector<std::string> calls;
  void open_url(const std::string& url) override { calls.push_back("open " + url); }
  void exit(int code) override { calls.push_back(fmt::format("exit {}", code)); }
};

}  // namespace tarnel::testing
