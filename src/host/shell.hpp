#pragma once
// The window "main" and its web view: serves the embedded page and local
// files, carries the page's calls to the program's commands, pushes events to
// the page, and answers the shell's own "plugin:" operations.
//
// All GTK work happens on the main thread. Replies and events may come from
// any thread; they reach the page through the one MainQueue, in order.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/dispatcher.hpp"
#include "host/asset_scope.hpp"
#include "host/assets.hpp"
#include "host/main_queue.hpp"

namespace tarnel::host {

namespace fs = std::filesystem;

inline constexpr std::string_view kPageScheme = "tarnel";
inline constexpr std::string_view kPageOrigin = "tarnel://localhost";
inline constexpr std::string_view kBridgeHandler = "tarnel";

// Hands one of the program's own commands to the dispatcher; false when no
// command has this name.
using Invoker = std::function<bool(std::string name, CallArgs args, ReplyFn reply)>;

struct ShellOptions {
  std::span<const EmbeddedAsset> assets;
  AssetScope scope;
  // Website data (local storage) and its cache; both unset = kept in memory.
  std::optional<fs::path> website_data_dir;
  std::optional<fs::path> website_cache_dir;
  bool sandbox = true;
  bool automation = false;  // allow WebDriver sessions
  std::string start_path = "/index.html";
};

// The window settings of the application configuration.
struct WindowConfig {
  const char* label = "main";
  const char* title = "Tarnel";
  int width = 600, height = 920;
  int min_width = 480, min_height = 400;
  int max_width = 1600, max_height = 1200;
  bool visible = false;
  bool decorations = true;
  bool always_on_top = true;
  bool resizable = true;
};

struct PendingReply;

class Shell : public EventSink {
 public:
  Shell(MainQueue& queue, Invoker invoker, ShellOptions options, WindowConfig window = {});
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  const std::string& start_uri() const { return start_uri_; }

  // Loads the page (call once start-up is ready to answer calls).
  void load();

  // EventSink: any thread. Delivered only while the page listens to `event`.
  void emit(std::string_view event, std::string payload_json) override;

  // Called on the main thread after each answer reaches the page (benchmarks).
  std::function<void()> on_answered;
  // Called on the main thread when an automation session closes the view.
  std::function<void()> on_automation_close;

  // The per-run token the page's calls must carry.
  const std::string& token() const { return token_; }

 private:
  static void on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
  static void on_page_request(WebKitURISchemeRequest*, gpointer);
  static void on_asset_request(WebKitURISchemeRequest*, gpointer);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer);
  static void on_view_close(WebKitWebView*, gpointer);

  bool from_own_page() const;
  void handle_call(const std::string& text, std::shared_ptr<PendingReply> reply);
  void handle_plugin(const std::string& name, const Json& args, std::shared_ptr<PendingReply> reply);
  void deliver_event(const std::string& event, const std::string& payload);
  void window_operation(std::string_view op, const Json& args, const std::shared_ptr<PendingReply>& reply);
  void open_dialog(const Json& args, std::shared_ptr<PendingReply> reply);

  MainQueue& queue_;
  Invoker invoker_;
  ShellOptions options_;
  WindowConfig window_config_;
  std::string token_;
  std::string start_uri_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::map<std::uint32_t, std::string> listeners_;  // main thread only
  std::uint32_t next_listener_ = 0;
  friend struct PendingReply;
};

}  // namespace tarnel::host
