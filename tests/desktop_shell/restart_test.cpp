// The restart after an installed update, through the desktop layer of the
// windowed program (needs DISPLAY; skipped without one): the install step's
// thread asks for it, the exit request goes through although Quit was not
// chosen, the window is hidden, and the loop ends for the new program to
// start. When it cannot start, the install step hears why.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "app/headless.hpp"
#include "host/desktop.hpp"
#include "host/main_queue.hpp"
#include "support/support.hpp"

using namespace tarnel;
using namespace tarnel::host;

namespace {

// The desktop layer over a real window and web view, without the page.
struct Rig {
  Rig() {
    register_managed_states(states);
    app.provide<MainThread>(queue);
    gtk_container_add(GTK_CONTAINER(window), view);
    app.provide<WindowOps>(ops);
    desktop = std::make_shared<Desktop>(app, GTK_WINDOW(window), WEBKIT_WEB_VIEW(view), ops);
  }
  ~Rig() {
    queue->stop();
    ops->detach();
    gtk_widget_destroy(window);
  }
  tarnel::testing::TempHome home;
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  StateRegistry states;
  RecordingSink sink;
  AppHandle app{states, sink};
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  std::shared_ptr<GtkWindowOps> ops = std::make_shared<GtkWindowOps>(GTK_WINDOW(window));
  std::shared_ptr<Desktop> desktop;
};

}  // namespace

TEST(Restart, TheExitRequestGoesThroughAndAFailedStartIsReported) {
  if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  Rig rig;
  auto& desktop = rig.desktop;
  gtk_widget_show_all(rig.window);

  std::string answer;
  std::thread installer([&] { answer = desktop->restart("/nonexistent/tarnel"); });
  gtk_main();  // ends when the restart's exit request has gone through
  EXPECT_TRUE(desktop->restart_requested());
  EXPECT_FALSE(rig.states.get<AppLifecycleState>()->get_quitting());
  EXPECT_FALSE(gtk_widget_get_visible(rig.window));
  desktop->exec_restart();
  installer.join();
  EXPECT_EQ(answer, "/nonexistent/tarnel cannot be started: No such file or directory (os error 2)");

}

TEST(Restart, ARestartAskedForWhenTheLoopEndedOtherwiseIsAnsweredAtOnce) {
  if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  Rig rig;
  auto& desktop = rig.desktop;

  // The install step asks while the loop is not running any more (Quit was
  // chosen): its exit request never runs, and the answer must still come.
  std::string waiting;
  std::thread installer([&] { waiting = desktop->restart("/nonexistent/tarnel"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  desktop->end_restarts();
  installer.join();
  EXPECT_EQ(waiting, "the program is ending");
  std::string later;
  std::thread(([&] { later = desktop->restart("/nonexistent/tarnel"); })).join();
  EXPECT_EQ(later, "the program is ending");
  EXPECT_FALSE(desktop->restart_requested());

}

TEST(Restart, NoOpenFilePassesToTheNewProgram) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // without O_CLOEXEC, as libraries open some
  close_files_on_exec();
  for (int fd : fds) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    ::close(fd);
  }
  // The standard streams stay as they are.
  EXPECT_FALSE(::fcntl(2, F_GETFD) & FD_CLOEXEC);
}
