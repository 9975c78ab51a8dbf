/*
 * Tests the shared file, path and strict JSON helpers: readable OS error texts, whole-file
 * replacement with mode 0600, keeping the old content when a write fails, bounded reads that
 * refuse non-regular files, and data and cache folders taken from a temporary home. The
 * failing-write test runs in a forked child, so its file-size limit and signal setting never reach
 * the test process.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "support/support.hpp"

using namespace tarnel;
using tarnel::testing::TempDir;

TEST(Files, OsErrorText) {
  EXPECT_EQ(files::os_error_text(ENOENT), "No such file or directory (os error 2)");
  auto r = files::read_file("/nonexistent/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().not_found());
}

TEST(Files, AtomicWriteReplacesWholeFileWithPrivateMode) {
  TempDir d;
  auto p = d / "f.json";
  ASSERT_TRUE(files::write_atomic(p, "one"));
  ASSERT_TRUE(files::write_atomic(p, "two"));
  EXPECT_EQ(tarnel::testing::read_text(p), "two");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly one entry is left in the folder, so the write leaves no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 1);
}

TEST(Files, FailedWriteLeavesTheOldFile) {
  TempDir d;
  auto p = d / "f.json";
  ASSERT_TRUE(files::write_atomic(p, "old content"));
  pid_t pid = fork();
  if (pid == 0) {
    // With SIGXFSZ ignored, going past the 4-byte limit makes the write fail instead of killing
    // the child; exit status 1 then means write_atomic reported failure.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {4, 4};
    setrlimit(RLIMIT_FSIZE, &rl);
    _exit(files::write_atomic(p, "a much longer new content") ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(tarnel::testing::read_text(p), "old content");
}

TEST(Files, BoundedReadStopsAtTheLimitAndRefusesNonRegular) {
  TempDir d;
  auto p = d / "big";
  tarnel::testing::write_text(p, std::string(100, 'x'));
  auto r = files::read_file_bounded(p, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes.size(), 10u);
  EXPECT_TRUE(r->truncated);
  auto fifo = d / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO is not a regular file, so it is refused, and the read does not wait for a writer.
  EXPECT_FALSE(files::read_file_bounded(fifo, 10));  // returns at once
  // A directory is refused in the same way.
  EXPECT_FALSE(files::read_file_bounded(d.path(), 10));
}

TEST(Paths, FollowXdgFolders) {
  tarnel::testing::TempHome home;
  EXPECT_EQ(*paths::data_dir(), home.data_dir());
  auto made = paths::ensure_data_dir();
  ASSERT_TRUE(made);
  struct stat st {};
  ASSERT_EQ(stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*paths::cache_dir(), home.home() / ".cache/com.tarnelstudio.tarnel");
}
