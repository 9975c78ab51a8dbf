// Cost of one active-window probe and one clipboard read (each opens its own
// X connection), beside the floor they share: connecting to the X server,
// one round trip and disconnecting. Needs DISPLAY (an Xvfb will do); the
// clipboard is held by a window of this process's own second connection,
// answered from a thread as a real owner would.
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/desktop_probes.hpp"
#include "timing.hpp"

using namespace tarnel;

namespace {


// Interns the name, creating the atom if absent (only_if_exists is 0); a failed reply gives
// XCB_ATOM_NONE, and the reply is released with free as xcb requires.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

// Holds CLIPBOARD with a short UTF-8 text and answers every request.
class Owner {
 public:
  // Uses its own connection and a 1x1 input-only window on the first screen's root; the flush puts
  // the selection ownership into effect before main starts probing.
  Owner() {
    c_ = xcb_connect(nullptr, nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    win_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, s->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    clipboard_ = atom(c_, "CLIPBOARD");
    utf8_ = atom(c_, "UTF8_STRING");
    targets_ = atom(c_, "TARGETS");
    xcb_set_selection_owner(c_, win_, clipboard_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    thread_ = std::thread([this] { serve(); });
  }
  // The serving thread is stopped and joined before the connection it polls is closed.
  ~Owner() {
    stop_ = true;
    thread_.join();
    xcb_disconnect(c_);
  }

 private:
  void serve() {
    // Leading and trailing spaces are deliberate: main compares the read against the same words
    // without them.
    const std::string text = "  clipboard text for the probe  ";
    // Polling without blocking, with a 50 us sleep when idle, keeps stop_ rechecked; a blocking
    // wait could hang the destructor.
    while (!stop_) {
      xcb_generic_event_t* e = xcb_poll_for_event(c_);
      if (!e) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      // The 0x7f mask clears the bit set on events delivered through SendEvent.
      if ((e->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
        auto* r = reinterpret_cast<xcb_selection_request_event_t*>(e);
        xcb_selection_notify_event_t n{};
        n.response_type = XCB_SELECTION_NOTIFY;
        n.requestor = r->requestor;
        n.selection = r->selection;
        n.target = r->target;
        n.time = r->time;
        n.property = r->property;
        // TARGETS gets a list of two 32-bit atoms and UTF8_STRING the text in 8-bit format; any
        // other target is refused by replying with property NONE.
        if (r->target == targets_) {
          xcb_atom_t list[] = {targets_, utf8_};
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r->requestor, r->property, XCB_ATOM_ATOM, 32, 2, list);
        } else if (r->target == utf8_) {
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r->requestor, r->property, utf8_, 8,
                              static_cast<uint32_t>(text.size()), text.data());
        } else {
          n.property = XCB_ATOM_NONE;
        }
        // The notification goes straight to the requestor window with an empty event mask.
        xcb_send_event(c_, 0, r->requestor, 0, reinterpret_cast<const char*>(&n));
        xcb_flush(c_);
      }
      std::free(e);
    }
  }
  xcb_connection_t* c_;
  xcb_window_t win_;
  xcb_atom_t clipboard_, utf8_, targets_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::printf("desktop probes: skipped (no X display)\n");
    return 0;
  }
  Owner owner;
  const int n = 300;
  // Each figure starts huge and keeps the lowest per-call time over three rounds.
  double floor = 1e18, window = 1e18, clip = 1e18;
  for (int round = 0; round < 3; ++round) {
    floor = std::min(floor, tarnel::bench::per_call<std::chrono::microseconds>(
                                [] {
                                  // The floor opens a connection, makes one GetInputFocus round
                                  // trip and disconnects, the part every probe pays since each
                                  // opens its own connection.
                                  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
                                  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
                                  xcb_disconnect(c);
                                },
                                n));
    window = std::min(window, tarnel::bench::per_call<std::chrono::microseconds>([] { (void)desktop::active_window(); }, n));
    clip = std::min(clip, tarnel::bench::per_call<std::chrono::microseconds>([] { (void)desktop::clipboard_text(); }, n));
  }
  // The clipboard content is checked once after timing, so a wrong read is reported without
  // affecting the figures.
  auto check = desktop::clipboard_text();
  if (!check || *check != "clipboard text for the probe") std::printf("clipboard read failed\n");
  std::printf("connect + round trip + disconnect: %8.1f us/call\n", floor);
  std::printf("get_active_window:                 %8.1f us/call  (%.2f x the floor)\n", window, window / floor);
  std::printf("get_clipboard_text:                %8.1f us/call  (%.2f x the floor)\n", clip, clip / floor);
  return 0;
}
