#pragma once
// A temporary workspace set as the agent's workspace root, a temporary home
// (data folder and audit log), a credential store in memory for the path
// tokens, and the headless application that calls commands by name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/credentials.hpp"
#include "app/headless.hpp"
#include "support/support.hpp"

namespace tarnel::fstools_test {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

struct Workspace : ::testing::Test {
  testing::TempHome home;
  std::shared_ptr<credentials::MemoryBackend> store = std::make_shared<credentials::MemoryBackend>();
  std::unique_ptr<HeadlessApp> h;
  fs::path ws, out;  // the workspace, and a folder beside it

  void SetUp() override {
    credentials::set_backend(store);
    h = std::make_unique<HeadlessApp>();
    ws = fs::canonical(home.home()) / "ws";
    out = fs::canonical(home.home()) / "out";
    fs::create_directories(ws);
    fs::create_directories(out);
    Outcome o = h->call("set_workspace_root", {{"path", ws.string()}});
    ASSERT_TRUE(o.ok) << o.text;
  }
  void TearDown() override {
    h.reset();
    credentials::set_backend(nullptr);
  }

  // The parsed result of a call expected to succeed.
  Json ok(std::string_view command, const Json& args) {
    Outcome o = h->call(command, args);
    EXPECT_TRUE(o.ok) << command << " " << args.dump() << ": " << o.text;
    return o.ok ? Json::parse(o.text) : Json();
  }
  // The error text of a call expected to fail.
  std::string fails(std::string_view command, const Json& args) {
    Outcome o = h->call(command, args);
    EXPECT_FALSE(o.ok) << command << " " << args.dump() << ": " << o.text;
    return o.text;
  }
  // A tool call through the executor.
  Outcome tool(const std::string& name, const std::string& arguments, Json extra = Json::object()) {
    extra["name"] = name;
    extra["arguments"] = arguments;
    return h->call("agent_execute_tool", extra);
  }
  std::string issue(const fs::path& p, const std::string& scope) {
    Outcome o = h->call("issue_path_gate_token", {{"path", p.string()}, {"scope", scope}});
    EXPECT_TRUE(o.ok) << o.text;
    return o.ok ? Json::parse(o.text).get<std::string>() : std::string();
  }
  // The audit log's entries, parsed.
  std::vector<Json> audit() {
    std::vector<Json> out;
    fs::path log = home.data_dir() / "agent-audit.jsonl";
    if (!fs::exists(log)) return out;
    std::string text = read_text(log), line;
    for (char c : text) {
      if (c == '\n') {
        out.push_back(Json::parse(line));
        line.clear();
      } else {
        line += c;
      }
    }
    EXPECT_TRUE(line.empty()) << "last line without a line feed";
    return out;
  }

  static std::string fs_error(const std::string& message, const std::string& detail = {}) {
    std::string s = R"({"code":"fs","message":)" + json::quote(message);
    if (!detail.empty()) s += R"(,"detail":)" + json::quote(detail);
    return s + R"(,"retryable":false})";
  }
};

// Runs fn on another thread and waits at most `limit`. When it has not
// returned by then, `unblock` runs (so the thread can end) and the test fails.
inline Outcome within(std::chrono::seconds limit, std::function<Outcome()> fn, std::function<void()> unblock) {
  auto fut = std::async(std::launch::async, std::move(fn));
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return within " << limit.count() << " s";
    unblock();
  }
  return fut.get();
}

// Opening a FIFO at both ends releases anything blocked opening one end.
inline void release_fifo(const fs::path& fifo) {
  int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  if (fd >= 0) {
    (void)!::write(fd, "x", 1);
    ::usleep(200000);
    ::close(fd);
  }
}

}  // namespace tarnel::fstools_test
