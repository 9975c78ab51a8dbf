/*
 * Hosts the page in a WebKit view inside a GTK window and serves it through two registered
 * schemes: one for the embedded page files and one for files reached through the asset scope. Each
 * page call arrives as a script message with a reply and is wrapped in a PendingReply. It is
 * checked against the view's address and a per-run token injected into the top frame. It is then
 * either handled here as a built-in plugin operation or handed to the invoker, whose answer is
 * posted back through the MainQueue. emit also posts through that queue, and it runs a script only
 * when the page has subscribed to that event name.
 */
#include "host/shell.hpp"

#include <fmt/format.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>

#include "common/random.hpp"
#include "host/access.hpp"

namespace tarnel::host {

// One page call waiting for its answer. Lives on the main thread; released
// there whatever thread drops the last reference.
struct PendingReply {
  // A reference taken in on_message; the destructor gives it back.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  Shell* shell = nullptr;
  // Set by the first answer, so any later answer is ignored and the page gets one reply per call.
  bool answered = false;

  // The pointers are copied into the lambda because the object is gone by the time a posted
  // release runs. The unrefs happen on the main thread, so a last reference dropped elsewhere
  // posts them through the shell's queue. shell must be set, as on_message does.
  ~PendingReply() {
    auto* r = reply;
    auto* c = context;
    auto release = [r, c] {
      if (c) g_object_unref(c);
      if (r) webkit_script_message_reply_unref(r);
    };
    if (shell->queue_.on_main_thread()) release();
    else shell->queue_.post(release);
  }

  // Main thread only. The page receives the JSON text of an envelope.
  void answer(const Outcome& o) {
    if (answered) return;
    answered = true;
    // o.text goes in raw on success, so it must already be JSON: "[1,2]" gives
    // {"ok":true,"value":[1,2]}. An error text is quoted: bad gives {"ok":false,"error":"bad"}.
    std::string envelope = o.ok ? "{\"ok\":true,\"value\":" + o.text + "}"
                                : "{\"ok\":false,\"error\":" + json::quote(o.text) + "}";
    JSCValue* v = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    // The optional hook runs once per call, after the page has its answer.
    if (shell->on_answered) shell->on_answered();
  }
};

namespace {

// Prefixes the origin, e.g. "/index.html" becomes kPageOrigin followed by "/index.html".
std::string page_uri(std::string_view path) { return std::string(kPageOrigin) + std::string(path); }

// substr clamps the length, so a string shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Answers a scheme request; the headers carry the type so that scripts see it.
void respond(WebKitURISchemeRequest* req, int status, const char* reason, GInputStream* stream, gint64 size,
             const std::string& mime) {
  // The type is set on the response and in its header set. The CORS header names the page origin,
  // and no-store keeps every answer out of WebKit's cache. The caller still owns, and unrefs, its
  // stream.
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(resp, status, reason);
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", mime.c_str());
  soup_message_headers_append(h, "Access-Control-Allow-Origin", std::string(kPageOrigin).c_str());
  soup_message_headers_append(h, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

void finish_status(WebKitURISchemeRequest* req, int status, const char* reason) {
  // An empty body of size 0, so the status is all the page receives.
  GInputStream* empty = g_memory_input_stream_new();
  respond(req, status, reason, empty, 0, "text/plain");
  g_object_unref(empty);
}

// Gives an empty string when args is not an object, the key is missing or the value is not a
// string; callers treat empty as absent.
std::string arg_text(const Json& args, const char* key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

}  // namespace

// ------------------------------------------------------------------ set-up

Shell::Shell(MainQueue& queue, Invoker invoker, ShellOptions options, WindowConfig window)
    : queue_(queue), invoker_(std::move(invoker)), options_(std::move(options)), window_config_(window) {
  // The page must send this token with every call; handle_call compares it.
  token_ = random::hex(24);
  start_uri_ = page_uri(options_.start_path);

  WebKitWebsiteDataManager* data = nullptr;
  // With a data folder, storage is kept there and the cache goes to the cache folder, or else to a
  // "cache" subfolder of the data folder. Without one, an ephemeral manager keeps everything in
  // memory.
  if (options_.website_data_dir) {
    std::string d = options_.website_data_dir->string();
    std::string c = (options_.website_cache_dir ? *options_.website_cache_dir : *options_.website_data_dir / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", d.c_str(), "base-cache-directory", c.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(context_, options_.sandbox);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  std::string page_scheme(kPageScheme), asset_scheme(kAssetScheme);
  // Both handlers get this Shell as user data with no destroy function. The destructor therefore
  // releases context_ last, after the view.
  webkit_web_context_register_uri_scheme(context_, page_scheme.c_str(), &Shell::on_page_request, this, nullptr);
  webkit_web_context_register_uri_scheme(context_, asset_scheme.c_str(), &Shell::on_asset_request, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
  for (const auto* s : {page_scheme.c_str(), asset_scheme.c_str()}) {
    // The two schemes are marked secure and CORS-enabled. This lets the page fetch from the asset
    // scheme, whose answers carry the Access-Control header that respond adds.
    webkit_security_manager_register_uri_scheme_as_secure(sec, s);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, s);
  }

  // Only with the automation option does WebKit accept a driver; the session it starts gets
  // application info and a create-web-view handler.
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&Shell::on_automation_started), this);
  }

  content_ = webkit_user_content_manager_new();
  std::string handler(kBridgeHandler);
  // The detailed signal name ties on_message to this handler only; registering it with a reply
  // lets each call wait for its answer.
  g_signal_connect(content_, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(&Shell::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(), nullptr);
  // The token reaches only the top frame of our own page.
  std::string script = "Object.defineProperty(window,'__tarnelBridge',{value:Object.freeze({token:'" + token_ +
                       "'}),writable:false,configurable:false,enumerable:false});";
  // The allow list limits injection to addresses under the page origin. The property is frozen,
  // non-writable and non-configurable, so page scripts cannot replace the token.
  std::string allow = std::string(kPageOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, us);
  webkit_user_script_unref(us);

  WebKitSettings* settings = webkit_settings_new();
  // No pop-ups, no access from file URLs and no inspector for the page.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
                                       "settings", settings, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  // Sinking the floating reference makes this object the owner, which balances the unref in the
  // destructor.
  g_object_ref_sink(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&Shell::on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Shell::on_load_changed), this);
  g_signal_connect(view_, "close", G_CALLBACK(&Shell::on_view_close), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // Owned here, like the view, so gtk_widget_destroy and the unref in the destructor are balanced.
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, window_config_.title);
  gtk_window_set_role(window_, window_config_.label);
  gtk_window_set_default_size(window_, window_config_.width, window_config_.height);
  GdkGeometry geo{};
  geo.min_width = window_config_.min_width;
  geo.min_height = window_config_.min_height;
  geo.max_width = window_config_.max_width;
  geo.max_height = window_config_.max_height;
  // Both hints are always set, so the configured minimum and maximum sizes both apply.
  gtk_window_set_geometry_hints(window_, nullptr, &geo, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_decorated(window_, window_config_.decorations);
  gtk_window_set_keep_above(window_, window_config_.always_on_top);
  gtk_window_set_resizable(window_, window_config_.resizable);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  // Closing the window hides it; the program lives on in the tray.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     // Returning TRUE stops GTK from destroying the window, so the view and its
                     // page stay alive while hidden.
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   nullptr);
  if (window_config_.visible) gtk_widget_show(GTK_WIDGET(window_));
}

Shell::~Shell() {
  // The window is destroyed first; the container drops its reference to the view, and the view's
  // own reference is released next.
  listeners_.clear();
  if (window_) {
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
  }
  if (view_) g_object_unref(view_);
  if (content_) g_object_unref(content_);
  if (context_) g_object_unref(context_);
}

void Shell::load() { webkit_web_view_load_uri(view_, start_uri_.c_str()); }

// A null address, when nothing is loaded, or about:blank counts as foreign, because the address
// must start with the origin followed by "/".
bool Shell::from_own_page() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && starts_with(uri, std::string(kPageOrigin) + "/");
}

// ------------------------------------------------------------------ serving

void Shell::on_page_request(WebKitURISchemeRequest* req, gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  std::string_view uri = webkit_uri_scheme_request_get_uri(req);
  // Only addresses under the origin, requested by this view, are served; anything else gets 404.
  if (!starts_with(uri, std::string(kPageOrigin) + "/") || webkit_uri_scheme_request_get_web_view(req) != self->view_) {
    finish_status(req, 404, "Not Found");
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(req);
  // The query and fragment are cut off, e.g. "/app.js?v=1" resolves as "/app.js".
  if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
  const EmbeddedAsset* asset = resolve_page_asset(self->options_.assets, path);
  std::optional<std::string> bytes;
  if (asset) bytes = decompress_asset(*asset);
  // An unknown path and a failed decompression both answer 500 rather than 404.
  if (!bytes) {
    finish_status(req, 500, "Internal Server Error");
    return;
  }
  // The bytes move onto the heap and GBytes owns them. The lambda frees them once the stream's
  // last reference goes, after WebKit has read the body.
  auto* owned = new std::string(std::move(*bytes));
  GBytes* gb = g_bytes_new_with_free_func(owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
  respond(req, 200, "OK", stream, static_cast<gint64>(g_bytes_get_size(gb)), mime_type_for(asset->path));
  g_object_unref(stream);
  g_bytes_unref(gb);
}

void Shell::on_asset_request(WebKitURISchemeRequest* req, gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  // Files are served only to this view and only while it shows the app's own page.
  if (webkit_uri_scheme_request_get_web_view(req) != self->view_ || !self->from_own_page()) {
    finish_status(req, 403, "Forbidden");
    return;
  }
  auto path = asset_address_path(webkit_uri_scheme_request_get_uri(req));
  if (!path) {
    finish_status(req, 403, "Forbidden");
    return;
  }
  AssetFile f = open_asset_file(self->options_.scope, *path);
  if (f.status != 200) {
    // A 404 keeps its text; any other failing status is sent with the reason "Forbidden".
    finish_status(req, f.status, f.status == 404 ? "Not Found" : "Forbidden");
    return;
  }
  // TRUE gives the descriptor to the stream, which closes it; f.fd must not be closed here.
  GInputStream* stream = g_unix_input_stream_new(f.fd, TRUE);
  respond(req, 200, "OK", stream, static_cast<gint64>(f.size), f.mime);
  g_object_unref(stream);
}

// ------------------------------------------------------------------ guards

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Requests to open a new window are always refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(nav);
    // A navigation without a request counts as the empty address, which the check below refuses.
    std::string_view uri = request ? webkit_uri_request_get_uri(request) : "";
    // The view shows our own page only: a link, a dropped file or a script
    // cannot take it (and its bridge) to another address.
    if (!starts_with(uri, std::string(kPageOrigin) + "/") && uri != "about:blank") {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // FALSE leaves every other decision to WebKit's default handling.
  return FALSE;
}

// Returning null refuses every request for a new view.
GtkWidget* Shell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
  // A new document starts with no subscriptions.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Shell*>(self_ptr)->listeners_.clear();
}

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "tarnel");
  webkit_application_info_set_version(info, 0, 2, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // A driver asking for a view gets the existing one, shown first.
  g_signal_connect(session, "create-web-view", G_CALLBACK(&Shell::on_automation_create_view), self_ptr);
}

WebKitWebView* Shell::on_automation_create_view(WebKitAutomationSession*, gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  // A driven window is shown, so the driver can interact with it.
  gtk_widget_show(GTK_WIDGET(self->window_));
  // The driver works on the same view and bridge as the user; no second view is made.
  return self->view_;
}

void Shell::on_view_close(WebKitWebView*, gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  // Outside automation, a close request from the page is ignored.
  if (self->options_.automation && self->on_automation_close) self->on_automation_close();
}

// ------------------------------------------------------------------ bridge

void Shell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  // References on the reply and its context keep both alive while the command runs, possibly on
  // another thread.
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  pending->shell = self;
  std::string text;
  // A non-string message becomes empty text, which fails parsing and is answered "Malformed call".
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  self->handle_call(text, std::move(pending));
}

void Shell::handle_call(const std::string& text, std::shared_ptr<PendingReply> reply) {
  // The view's current address is checked first, before the message is parsed.
  if (!from_own_page()) {
    reply->answer(Outcome::error("Calls are accepted only from the application's own page"));
    return;
  }
  auto parsed = json::parse_value(text);
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    reply->answer(Outcome::error("Malformed call"));
    return;
  }
  Json& msg = *parsed;
  std::string token = msg.contains("token") && msg["token"].is_string() ? msg["token"].get<std::string>() : "";
  // CRYPTO_memcmp compares a fixed count of bytes in constant time, so the lengths are checked
  // first. A missing or non-string token arrives here as an empty string.
  if (token.size() != token_.size() || CRYPTO_memcmp(token.data(), token_.data(), token.size()) != 0) {
    reply->answer(Outcome::error("Calls are accepted only from the application's own page"));
    return;
  }
  std::string name = msg["cmd"].get<std::string>();
  // Missing args become an empty object.
  Json args = msg.contains("args") ? std::move(msg["args"]) : Json::object();
  // Plugin operations run here on the main thread and never reach the dispatcher.
  if (starts_with(name, kPluginPrefix)) {
    handle_plugin(name, args, std::move(reply));
    return;
  }
  // The command may answer from any thread and more than once. The first answer wins, and it is
  // posted to the main queue because answer is main-thread only.
  auto once = std::make_shared<std::atomic<bool>>(false);
  MainQueue* q = &queue_;
  ReplyFn fn = [q, reply, once](Outcome o) {
    if (once->exchange(true)) return;
    q->post([reply, o = std::move(o)] { reply->answer(o); });
  };
  // When the invoker reports no such command, the same fn sends the not-found text, so the once
  // rule still holds.
  if (!invoker_(name, CallArgs(std::move(args)), fn)) fn(Outcome::error(Dispatcher::not_found_text(name)));
}

void Shell::emit(std::string_view event, std::string payload_json) {
  // Posting keeps events in the same order as replies, whatever thread calls emit.
  queue_.post([this, e = std::string(event), p = std::move(payload_json)] { deliver_event(e, p); });
}

void Shell::deliver_event(const std::string& event, const std::string& payload) {
  bool listened = false;
  // One matching subscription is enough; the script runs once per event however many listeners
  // share the name.
  for (const auto& [id, name] : listeners_) listened = listened || name == event;
  if (!listened) return;
  // The payload reaches the page as a string of JSON text, e.g. {"a":1} arrives as "{\"a\":1}".
  // The guard skips pages that define no __tarnelEmit.
  std::string script = "window.__tarnelEmit&&window.__tarnelEmit(" + json::quote(event) + "," + json::quote(payload) + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// ------------------------------------------------------------------ built-in operations

void Shell::handle_plugin(const std::string& name, const Json& args, std::shared_ptr<PendingReply> reply) {
  // Every built-in operation is checked against the window's label before anything runs.
  if (!operation_granted(name, window_config_.label)) {
    reply->answer(Outcome::error(acl_refusal(name)));
    return;
  }
  std::string_view op = std::string_view(name).substr(kPluginPrefix.size());
  if (op == "event|listen") {
    std::string event = arg_text(args, "event");
    if (event.empty()) {
      reply->answer(Outcome::error("invalid args `event` for command `listen`: missing event name"));
      return;
    }
    // Ids start at 1 and rise. listeners_ belongs to the current document and is cleared on each
    // commit.
    std::uint32_t id = ++next_listener_;
    listeners_[id] = event;
    reply->answer(Outcome::json(Json(id)));
  } else if (op == "event|unlisten") {
    // An unknown id or an unusable eventId is still answered with null.
    if (args.is_object() && args.contains("eventId") && args["eventId"].is_number_unsigned())
      listeners_.erase(args["eventId"].get<std::uint32_t>());
    reply->answer(Outcome::null());
  } else if (op == "event|emit") {
    std::string event = arg_text(args, "event");
    if (event.empty()) {
      reply->answer(Outcome::error("invalid args `event` for command `emit`: missing event name"));
      return;
    }
    // A missing payload is sent as null, dumped as "null".
    Json payload = args.contains("payload") ? args["payload"] : Json();
    // The answer is returned at once, while the event is only posted, so the page gets the reply
    // before the event.
    reply->answer(Outcome::null());
    emit(event, json::dump_compact(payload));
  } else if (starts_with(op, "window|")) {
    // 7 is the length of "window|", so op becomes e.g. "minimize".
    window_operation(op.substr(7), args, reply);
  } else if (op == "dialog|open") {
    open_dialog(args, std::move(reply));
  } else if (op == "opener|open_url") {
    std::string url = arg_text(args, "url");
    // Only addresses that opener_allows accepts reach the desktop's default handler.
    if (!opener_allows(url)) {
      reply->answer(Outcome::error(opener_refusal(url)));
      return;
    }
    GError* error = nullptr;
    // The GError message, when there is one, becomes the text the page sees.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "Failed to open url";
      if (error) g_error_free(error);
      reply->answer(Outcome::error(text));
      return;
    }
    reply->answer(Outcome::null());
  } else {
    reply->answer(Outcome::error(fmt::format("Command {} is not available in this build", name)));
  }
}

void Shell::window_operation(std::string_view op, const Json& args, const std::shared_ptr<PendingReply>& reply) {
  std::string label = arg_text(args, "label");
  // An empty label means this window; any other label is answered "window not found".
  if (!label.empty() && label != window_config_.label) {
    reply->answer(Outcome::error(fmt::format("window not found: {}", label)));
    return;
  }
  if (op == "minimize") {
    gtk_window_iconify(window_);
  } else if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
    // The internal form toggles only a resizable window; toggle_maximize toggles regardless.
    if (op == "toggle_maximize" || gtk_window_get_resizable(window_)) {
      if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
      else gtk_window_maximize(window_);
    }
  } else if (op == "hide") {
    gtk_widget_hide(GTK_WIDGET(window_));
  } else if (op == "start_dragging") {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    // The drag starts from the pointer's current screen position with button 1.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
  } else {
    // The early return skips the null answer below, so an unknown operation gets only its error.
    reply->answer(Outcome::error(fmt::format("Command plugin:window|{} is not available in this build", op)));
    return;
  }
  reply->answer(Outcome::null());
}

void Shell::open_dialog(const Json& args, std::shared_ptr<PendingReply> reply) {
  // Options that are absent or not an object become an empty object, so every setting falls back
  // to its default.
  Json opts = args.is_object() && args.contains("options") && args["options"].is_object() ? args["options"] : Json::object();
  // A flag is on only for a boolean true; a string "true" counts as off.
  auto flag = [&](const char* k) { return opts.contains(k) && opts[k].is_boolean() && opts[k].get<bool>(); };
  bool directory = flag("directory"), multiple = flag("multiple");
  std::string title = arg_text(opts, "title");
  if (title.empty()) title = directory ? "Select Folder" : "Open File";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), window_, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  // Only local files can be chosen, so every result is a file system path.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (opts.contains("filters") && opts["filters"].is_array()) {
    for (const auto& f : opts["filters"]) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, arg_text(f, "name").c_str());
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto& e : f["extensions"]) {
          if (!e.is_string()) continue;
          std::string ext = e.get<std::string>();
          // Both the given spelling and its uppercase form match: "png" adds *.png and *.PNG,
          // while "Png" adds *.Png and *.PNG.
          gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
          gchar* up = g_ascii_strup(ext.c_str(), -1);
          gtk_file_filter_add_pattern(filter, (std::string("*.") + up).c_str());
          g_free(up);
        }
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  std::string start = arg_text(opts, "defaultPath");
  // defaultPath is used only when it names an existing folder; otherwise the dialog opens in its
  // default place.
  if (!start.empty() && g_file_test(start.c_str(), G_FILE_TEST_IS_DIR))
    gtk_file_chooser_set_current_folder(chooser, start.c_str());

  struct Waiting {
    std::shared_ptr<PendingReply> reply;
    bool multiple;
  };
  // Heap-allocated so the reply outlives this call; the response handler deletes it once it has
  // answered.
  auto* waiting = new Waiting{std::move(reply), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* w = static_cast<Waiting*>(data);
                     Json result;  // null: cancelled
                     // A cancelled dialog answers null. With multiple the answer is the array of
                     // paths; otherwise it is the first path, or null when none came back.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       Json list = Json::array();
                       for (GSList* it = files; it; it = it->next) {
                         list.push_back(static_cast<const char*>(it->data));
                         g_free(it->data);
                       }
                       g_slist_free(files);
                       if (w->multiple) result = list;
                       else if (!list.empty()) result = list[0];
                     }
                     w->reply->answer(Outcome::json(result));
                     delete w;
                     // The dialog was never unreffed after creation, so this drop ends it once it
                     // has responded.
                     g_object_unref(d);
                   }),
                   waiting);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace tarnel::host
