// "store.json" on disk: a missing file, files that cannot be read or parsed
// (reported by every command, never overwritten), and saves that fail or are
// cut short part-way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "fixture.hpp"

using namespace tarnel;
using namespace tarnel::testing;
using json::Json;

namespace {

std::set<std::string> folder_entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Every command that loads the store, with arguments that would otherwise
// make it write.
const std::pair<const char*, Json> kAllCommands[] = {
    {"get_chat_store", Json::object()},
    {"create_chat_session", Json::object()},
    {"load_chat_session", Json{{"id", "chat-1"}}},
    {"save_chat_session", Json{{"id", "chat-1"}, {"messages", Json::array({{{"role", "user"}, {"text", "hi"}}})}}},
    {"delete_chat_session", Json{{"id", "chat-1"}}},
    {"set_active_chat_session", Json{{"id", "chat-1"}}},
};

const char* kOneSession =
    R"({"version":1,"active_id":"chat-1","sessions":[{"id":"chat-1","title":"t","created_at":1,"updated_at":1,"messages":[]}]})";

}  // namespace

using ChatStoreFile = ChatStoreTest;

TEST_F(ChatStoreFile, MissingFileIsANewStoreAndNothingIsWrittenByLoading) {
  ASSERT_FALSE(fs::exists(home_.data_dir()));
  auto st = chat::load_chat_store(chats());
  ASSERT_TRUE(st.ok()) << st.error().to_json();
  EXPECT_EQ(st->version, 1u);
  EXPECT_FALSE(st->active_id);
  EXPECT_TRUE(st->sessions.empty());
  EXPECT_TRUE(fs::is_directory(chats()));
  EXPECT_TRUE(folder_entries(chats()).empty());
  // The folders made on the way are private, and so is the saved file.
  for (auto p : {home_.home() / ".local/share", home_.data_dir().parent_path(), home_.data_dir(), chats()})
    EXPECT_EQ(mode_of(p), 0700u) << p;
  ASSERT_FALSE(chat::save_chat_store(chats(), *st));
  EXPECT_EQ(mode_of(store_path()), 0600u);
  EXPECT_EQ(folder_entries(chats()), std::set<std::string>{"store.json"});
}

TEST_F(ChatStoreFile, ChatDirFollowsTheDataFolder) {
  auto d = chat::chat_dir();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, chats());
}

// Each broken file is reported by all six commands with the same error, and
// none of them touches the file or leaves anything beside it.
TEST_F(ChatStoreFile, CorruptFilesAreReportedAndNeverOverwritten) {
  struct Case {
    std::string content;
    const char* message;
    std::string detail;
  } cases[] = {
      {"", "Chat store file is corrupted.", "EOF while parsing a value at line 1 column 0"},
      {"{\"version\":1,\"sessions\":[", "Chat store file is corrupted.", "EOF while parsing a value at line 1 column 25"},
      {R"({"active_id":null,"sessions":[]})", "Chat store file is corrupted.", "missing field `version` at line 1 column 32"},
      {R"({"version":1,"sessions":[{"id":"chat-1","title":"t","created_at":1,"updated_at":1}]})",
       "Chat store file is corrupted.", "missing field `messages` at line 1 column 82"},
      {R"({"version":1,"version":1,"sessions":[]})", "Chat store file is corrupted.",
       "duplicate field `version` at line 1 column 24"},
      {R"({"version":1,"sessions":[{"id":"chat-1","title":"t","created_at":1.5,"updated_at":1,"messages":[]}]})",
       "Chat store file is corrupted.", "invalid type: floating point `1.5`, expected u64 at line 1 column 98"},
      {std::string(kOneSession) + "\n{}", "Chat store file is corrupted.", "trailing characters at line 2 column 1"},
      {"null", "Chat store file is corrupted.", "invalid type: null, expected struct ChatStore at line 1 column 4"},
      {std::string("{\"version\":1,\"sessions\":[],\"x\":\"\xC3\x28\"}"), "Could not read chat store.",
       "stream did not contain valid UTF-8"},
      {std::string("\xFF\xFE{\0\"\0", 6), "Could not read chat store.", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    put_store(c.content);
    for (const auto& [name, args] : kAllCommands) {
      Json e = fails(name, args);
      EXPECT_EQ(e, (Json{{"code", "fs"}, {"message", c.message}, {"detail", c.detail}, {"retryable", false}})) << name;
      EXPECT_EQ(store_text(), c.content) << name;
      EXPECT_EQ(folder_entries(chats()), std::set<std::string>{"store.json"}) << name;
    }
  }
}

// Only "not there" means a new store: a file that cannot be examined or read
// is reported, and the commands leave it in place.
TEST_F(ChatStoreFile, UnreadableFilesAreReportedNotReplaced) {
  fs::create_directories(chats());
  // A loop of links: examining the file fails, but not because it is missing.
  fs::create_symlink("store.json", store_path());
  for (const auto& [name, args] : kAllCommands) {
    Json e = fails(name, args);
    EXPECT_EQ(e["message"], "Could not read chat store.") << name;
    EXPECT_EQ(e["detail"], "Too many levels of symbolic links (os error 40)") << name;
  }
  EXPECT_TRUE(fs::is_symlink(store_path()));
  fs::remove(store_path());

  fs::create_directory(store_path());
  Json e = fails("get_chat_store");
  EXPECT_EQ(e["message"], "Could not read chat store.");
  EXPECT_EQ(e["detail"], "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(store_path()));
  fs::remove(store_path());

  // A link to a file that does not exist counts as no file.
  fs::create_symlink("elsewhere.json", store_path());
  EXPECT_TRUE(call("get_chat_store").ok);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(store_path())));
}

TEST_F(ChatStoreFile, ChatsFolderThatCannotBeCreated) {
  write_text(chats(), "not a folder");
  for (const auto& [name, args] : kAllCommands) {
    Json e = fails(name, args);
    EXPECT_EQ(e, (Json{{"code", "fs"},
                       {"message", "Could not create chat storage directory."},
                       {"detail", "Not a directory (os error 20)"},
                       {"retryable", false}}))
        << name;
  }
  EXPECT_EQ(read_text(chats()), "not a folder");
}

namespace {

// A store big enough that writing it crosses a small file-size limit.
chat::ChatStore big_store(const std::string& marker) {
  chat::ChatStore st;
  st.active_id = "chat-1";
  for (int i = 0; i < 50; ++i) {
    chat::ChatSession s{"chat-" + std::to_string(i + 1), marker, 1, 2, chat::welcome_message()};
    for (int k = 0; k < 20; ++k) s.messages.push_back({"user", std::string(100, 'a' + k % 26), {}, {}});
    st.sessions.push_back(std::move(s));
  }
  return st;
}

// Runs a save in a child process whose files may not grow beyond 4 KiB.
// With SIGXFSZ ignored the write fails with EFBIG; with its default action
// the child is killed part-way through the write, like a crash.
int save_under_size_limit(const fs::path& dir, const chat::ChatStore& st, bool ignore_signal, int result_fd) {
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit lim {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    signal(SIGXFSZ, ignore_signal ? SIG_IGN : SIG_DFL);
    auto e = chat::save_chat_store(dir, st);
    std::string out = e ? e->to_json() : "saved";
    (void)!write(result_fd, out.data(), out.size());
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace

TEST_F(ChatStoreFile, SaveThatFailsPartWayLeavesTheOldFileWhole) {
  ASSERT_FALSE(chat::save_chat_store(chats(), big_store("old")));
  const std::string before = store_text();
  ASSERT_GT(before.size(), 50'000u);

  for (bool ignore_signal : {true, false}) {
    SCOPED_TRACE(ignore_signal ? "write fails with EFBIG" : "process killed during the write");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int status = save_under_size_limit(chats(), big_store("new"), ignore_signal, fds[1]);
    close(fds[1]);
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    std::string reported(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (ignore_signal) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(Json::parse(reported),
                (Json{{"code", "fs"}, {"message", "Could not save chat store."}, {"detail", "File too large (os error 27)"}, {"retryable", false}}));
      // Nothing is left beside the store.
      EXPECT_EQ(folder_entries(chats()), std::set<std::string>{"store.json"});
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
      EXPECT_EQ(reported, "");
    }
    EXPECT_EQ(store_text(), before);
    auto st = chat::load_chat_store(chats());
    ASSERT_TRUE(st.ok()) << st.error().to_json();
    EXPECT_EQ(st->sessions.front().title, "old");
  }
  // The commands go on working with the old store.
  Json view = ok("get_chat_store");
  EXPECT_EQ(view["sessions"].size(), 50u);
}
