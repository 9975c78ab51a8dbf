/*
 * Runs a private X display for tests: XSession starts Xvfb and openbox and sets DISPLAY while it
 * lives, so it must be built before any TestWindow, which connects to whatever DISPLAY names. Each
 * TestWindow maps a real window and runs a reader thread that records button presses and
 * translates key presses back to characters. The results are kept under a mutex that the test
 * thread reads through typed() and clicks(). Because X reuses window ids, both classes wait until
 * openbox no longer lists a window before letting its id go. Small helpers run shell commands and
 * poll conditions.
 */
#include "desktop/xsession.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/text.hpp"

namespace tarnel::testing {

namespace {

// xcb replies are allocated with malloc and must be released with free, which this deleter does
// for Owned.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// Interns the atom, creating it if needed (only_if_exists is 0); a failed reply gives
// XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  Owned<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Starts argv[0] from PATH in a child whose standard streams go to /dev/null, with DISPLAY set
// when given. An exec failure ends the child with status 127; a fork failure returns -1 to the
// caller.
pid_t spawn(const std::vector<std::string>& argv, const std::string& display, int keep_fd = -1) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    (void)keep_fd;
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Asks the process to end, then checks every 20 ms for up to 2 s (100 tries) before killing it
// outright; either way it is reaped. pid <= 0 covers a failed or never-made fork.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The key symbol's character (Latin-1, Unicode key symbols, Return).
std::optional<char32_t> keysym_char(xcb_keysym_t ks) {
  // 0xff0d is the Return key symbol and 0xff09 is Tab.
  if (ks == 0xff0d) return U'\n';
  if (ks == 0xff09) return U'\t';
  // Printable ASCII and Latin-1 key symbols equal their code points.
  if ((ks >= 0x20 && ks <= 0x7e) || (ks >= 0xa0 && ks <= 0xff)) return static_cast<char32_t>(ks);
  // Unicode key symbols are 0x01000000 plus the code point, so 0x010020AC gives U+20AC.
  if ((ks & 0xff000000u) == 0x01000000u) return static_cast<char32_t>(ks & 0x00ffffffu);
  return std::nullopt;
}

}  // namespace

XSession::XSession() {
  int fds[2];
  // If anything fails during startup, the constructor returns early and the session does not
  // report success.
  if (pipe(fds) != 0) return;
  xvfb_ = fork();
  if (xvfb_ == 0) {
    close(fds[0]);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::string fd = std::to_string(fds[1]);
    // With -displayfd, Xvfb picks a free display number itself and writes it, followed by a
    // newline, to the given fd once it accepts clients.
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", (char*)nullptr);
    _exit(127);
  }
  // Closing the parent's copy of the write end lets read() see end-of-file if Xvfb dies without
  // writing.
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Reads one character at a time, waiting up to 10 s for each, and stops at the newline,
  // end-of-file or a timeout.
  while (poll(&p, 1, 10000) > 0) {
    char ch;
    if (read(fds[0], &ch, 1) != 1 || ch == '\n') break;
    number += ch;
  }
  close(fds[0]);
  if (number.empty()) return;
  display_ = ":" + number;
  // DISPLAY now names this server for the rest of the session, so TestWindow and the app under
  // test connect to it.
  env_ = std::make_unique<ScopedEnv>("DISPLAY", display_);
  wm_ = spawn({"openbox", "--sm-disable"}, display_);
  // The window manager is ready once it announces itself on the root window.
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_atom_t check = atom(c, "_NET_SUPPORTING_WM_CHECK");
  // Once openbox runs, _NET_SUPPORTING_WM_CHECK on the root holds one window id, exactly 4 bytes.
  ok_ = TestWindow::wait_until([&] {
    Owned<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr));
    return r && xcb_get_property_value_length(r.get()) == 4;
  });
  // openbox announces itself a little before it manages windows, and drops
  // the maps it receives meanwhile: map a probe window until one shows.
  const xcb_window_t probe = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  int tries = 0;
  ok_ = ok_ && TestWindow::wait_until([&] {
          // Remaps on every tenth poll, about every 200 ms, so a map openbox dropped gets sent
          // again.
          if (tries++ % 10 == 0) {
            xcb_unmap_window(c, probe);
            xcb_map_window(c, probe);
            xcb_flush(c);
          }
          Owned<xcb_get_window_attributes_reply_t> a(
              xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, probe), nullptr));
          return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        });
  // Withdraw the probe and wait until the window manager lets it go. The
  // connection stays open: X reuses a closed client's window ids, and a new
  // window with the id of one openbox still manages would be taken for it.
  xcb_unmap_window(c, probe);
  xcb_flush(c);
  ok_ = ok_ && TestWindow::wait_until([&] { return !TestWindow::is_managed(c, probe); });
  // Kept open until the destructor, so the probe's id is never handed to a later window.
  conn_ = c;
}

XSession::~XSession() {
  // DISPLAY is restored first, then the connection is closed, then openbox is stopped before Xvfb.
  env_.reset();
  if (conn_) xcb_disconnect(conn_);
  stop(wm_);
  stop(xvfb_);
}

TestWindow::TestWindow(const Options& o) {
  int screen_num = 0;
  // Connects to the display named by DISPLAY and throws when there is none.
  c_ = xcb_connect(nullptr, &screen_num);
  if (xcb_connection_has_error(c_)) throw std::runtime_error("no display");
  screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  win_ = xcb_generate_id(c_);
  const std::uint32_t values[] = {o.background, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS |
                                                    XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE};
  // A 300×200 window requested at 200, 150 that receives key, button, structure and focus events.
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, screen_->root, 200, 150, 300, 200, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  // A legacy title goes into WM_NAME as a STRING (Latin-1); otherwise the title goes into
  // _NET_WM_NAME as UTF8_STRING.
  if (o.legacy_title) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(o.legacy_title->size()), o.legacy_title->data());
  } else {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win_, atom(c_, "_NET_WM_NAME"), atom(c_, "UTF8_STRING"), 8,
                        static_cast<uint32_t>(o.title.size()), o.title.data());
  }
  // _NET_WM_PID tells the active-window probe which process owns the window.
  if (o.set_pid) {
    std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win_, atom(c_, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  }
  // Accept focus when the window manager offers it.
  const std::uint32_t hints[9] = {1 /* InputHint */, 1 /* input */};
  // WM_HINTS is nine 32-bit words; flags = 1 marks the input field as set, and input = 1 accepts
  // focus.
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win_, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
  xcb_map_window(c_, win_);
  xcb_flush(c_);
  // The reader thread starts before the map is confirmed, so no early events are missed; the
  // constructor then waits until the window is viewable.
  reader_ = std::thread([this] { loop(); });
  wait_until([&] {
    Owned<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, win_), nullptr));
    return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
  });
}

TestWindow::~TestWindow() {
  // The reader thread is joined before the window is destroyed, so it no longer touches the
  // connection.
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  xcb_destroy_window(c_, win_);
  xcb_flush(c_);
  // The next window may get this id again: let the window manager forget it.
  wait_until([&] { return !is_managed(c_, win_); });
  xcb_disconnect(c_);
}

bool TestWindow::is_managed(xcb_connection_t* c, xcb_window_t w) {
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // _NET_CLIENT_LIST lists the managed windows; up to 1024 ids of 4 bytes each are read, and no
  // reply counts as not managed.
  Owned<xcb_get_property_reply_t> r(xcb_get_property_reply(
      c, xcb_get_property(c, 0, root, atom(c, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 1024), nullptr));
  if (!r) return false;
  auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
  const int n = xcb_get_property_value_length(r.get()) / 4;
  return std::find(ids, ids + n, w) != ids + n;
}

void TestWindow::loop() {
  const int fd = xcb_get_file_descriptor(c_);
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    // The 20 ms poll timeout bounds how long the thread takes to notice stop_.
    poll(&p, 1, 20);
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c_)) {
      Owned<xcb_generic_event_t> ev(raw);
      // Masking with 0x7f drops the bit that marks events sent by another client.
      switch (ev->response_type & 0x7f) {
        case XCB_BUTTON_PRESS: {
          auto* b = reinterpret_cast<xcb_button_press_event_t*>(ev.get());
          std::lock_guard lk(mu_);
          // Root coordinates, so they compare directly with the screen positions the test passes
          // to simulate_click.
          clicks_.emplace_back(b->root_x, b->root_y);
          break;
        }
        case XCB_KEY_PRESS: {
          // Translate with the keyboard map as it is now (the typist may
          // have bound a spare key for this very key).
          auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev.get());
          Owned<xcb_get_keyboard_mapping_reply_t> m(
              xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, k->detail, 1), nullptr));
          if (!m) break;
          const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(m.get());
          const int n = xcb_get_keyboard_mapping_keysyms_length(m.get());
          const bool shift = k->state & XCB_MOD_MASK_SHIFT;
          // Column 0 of the keysyms is the unshifted symbol and column 1 the shifted one; a
          // missing column gives 0.
          xcb_keysym_t ks = n > (shift ? 1 : 0) ? syms[shift ? 1 : 0] : 0;
          // For example, a key listed as {q, 0} typed with Shift gives 'q' - 32 = 'Q'.
          if (shift && ks == 0 && n > 0) {  // a letter listed once: Shift gives its capital
            ks = syms[0];
            if (ks >= 'a' && ks <= 'z') ks -= 32;
          }
          // Key symbols with no character, such as modifiers, add nothing to typed_.
          if (auto ch = keysym_char(ks)) {
            std::lock_guard lk(mu_);
            text::append_utf8(typed_, *ch);
          }
          break;
        }
        default:
          break;
      }
    }
  }
}

bool TestWindow::activate() {
  // _NET_ACTIVE_WINDOW from a pager (source 2), which window managers obey.
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = win_;
  ev.type = atom(c_, "_NET_ACTIVE_WINDOW");
  ev.data.data32[0] = 2;
  ev.data.data32[1] = XCB_CURRENT_TIME;
  // Sent to the root with the substructure masks so the window manager, which selects them,
  // receives the request.
  xcb_send_event(c_, 0, screen_->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
  xcb_flush(c_);
  // Gives up and returns false if focus never reaches this window.
  if (!wait_until([&] {
        Owned<xcb_get_input_focus_reply_t> f(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        return f && f->focus == win_;
      }))
    return false;
  // The window manager may still be placing the frame: wait until the
  // window stays put for a few polls.
  auto last = origin();
  int same = 0;
  return wait_until([&] {
    auto now = origin();
    same = now == last ? same + 1 : 0;
    last = now;
    // Five unchanged polls in a row, at least about 100 ms, count as settled.
    return same >= 5;
  });
}

std::pair<int, int> TestWindow::origin() {
  Owned<xcb_translate_coordinates_reply_t> r(
      xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, win_, screen_->root, 0, 0), nullptr));
  // The window's top-left corner in screen coordinates, or -1, -1 when the server does not answer.
  return r ? std::pair<int, int>{r->dst_x, r->dst_y} : std::pair<int, int>{-1, -1};
}

std::string TestWindow::typed() {
  std::lock_guard lk(mu_);
  // Returns a copy taken under the lock, since the reader thread appends concurrently.
  return typed_;
}

std::vector<std::pair<int, int>> TestWindow::clicks() {
  std::lock_guard lk(mu_);
  return clicks_;
}

// Polls every 20 ms until the limit runs out, then checks once more, so a predicate that becomes
// true right at the deadline still counts.
bool TestWindow::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

void TestWindow::own_clipboard_silently() {
  // After taking the CLIPBOARD selection, requests for its contents reach this window, and loop()
  // never answers them.
  xcb_set_selection_owner(c_, win_, atom(c_, "CLIPBOARD"), XCB_CURRENT_TIME);
  xcb_flush(c_);
}

int run_shell(const std::string& command) {
  int status = std::system(command.c_str());
  // The command's exit status, or -1 when the shell did not exit normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shell_output(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  // Empty output when the command cannot be started; only standard output is collected, in 4 KiB
  // reads until end-of-file.
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace tarnel::testing
