// The six chat-store commands, called by name through the dispatcher with a
// pinned clock.
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "fixture.hpp"

using namespace tarnel;
using namespace tarnel::testing;
using json::Json;

namespace {

// A store of sessions given as (id, updated_at); active_id as given.
std::string store_of(std::initializer_list<std::pair<const char*, int>> sessions, Json active) {
  // Each session gets the title "t ID", created_at 1 and one user message "about ID". The text
  // comes from dump_pretty, and tests compare store_text() with it byte for byte to show that a
  // command left the file untouched.
  Json s = Json::array();
  for (auto& [id, updated] : sessions)
    s.push_back({{"id", id}, {"title", std::string("t ") + id}, {"created_at", 1}, {"updated_at", updated},
                 {"messages", Json::array({{{"role", "user"}, {"text", std::string("about ") + id}}})}});
  return json::dump_pretty(json::OJson::parse(Json{{"version", 1}, {"active_id", active}, {"sessions", s}}.dump()));
}

std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s["id"].get<std::string>());
  return out;
}

// The error shape that fails() results are compared against: code internal, retryable true, and no
// detail or hint keys.
Json internal(const std::string& message) { return {{"code", "internal"}, {"message", message}, {"retryable", true}}; }

}  // namespace

using ChatCommands = ChatStoreTest;

TEST_F(ChatCommands, FirstGetCreatesTheDefaultSessionAndSavesIt) {
  Json view = ok("get_chat_store");
  // The default session's id is "chat-" plus the pinned clock's seconds. Its preview is the first
  // 60 characters of the welcome text followed by an ellipsis.
  std::string id = "chat-" + std::to_string(kT);
  EXPECT_EQ(view, (Json{{"active_id", id},
                        {"sessions", Json::array({{{"id", id},
                                                   {"title", "New chat"},
                                                   {"updated_at", kT},
                                                   {"preview", text::take_chars(chat::kWelcomeText, 60) + "\u2026"}}})}}));
  auto st = stored();
  ASSERT_EQ(st.sessions.size(), 1u);
  EXPECT_EQ(st.sessions[0].created_at, static_cast<std::uint64_t>(kT));
  EXPECT_EQ(st.sessions[0].messages.size(), 1u);
  EXPECT_EQ(st.sessions[0].messages[0].text, chat::kWelcomeText);
  // The welcome text stands in the file as raw UTF-8.
  EXPECT_NE(store_text().find("Hey \u2014 I'm Tarnel \U0001F999"), std::string::npos);

  // Again, later: same view, and the file is written again (here from a
  // compact copy of itself back to the same pretty bytes).
  std::string before = store_text();
  put_store(json::dump_compact(json::OJson::parse(before)));
  // Moving the clock does not change the view, so a plain get leaves updated_at alone.
  set_now(kT + 50);
  EXPECT_EQ(ok("get_chat_store"), view);
  EXPECT_EQ(store_text(), before);
}

TEST_F(ChatCommands, GetChatStoreActiveIdAndOrder) {
  // No active id: the first session in store order becomes active, in the file too.
  put_store(store_of({{"chat-1", 10}, {"chat-2", 30}, {"chat-3", 10}, {"chat-4", 20}}, nullptr));
  // Trace: updated_at values 10, 30, 10, 20 sort to chat-2 (30), then chat-4 (20), then chat-1 and
  // chat-3 (both 10) in file order.
  Json view = ok("get_chat_store");
  EXPECT_EQ(view["active_id"], "chat-1");
  EXPECT_EQ(stored().active_id, "chat-1");
  // Newest first; equal times keep store order.
  EXPECT_EQ(ids_of(view["sessions"]), (std::vector<std::string>{"chat-2", "chat-4", "chat-1", "chat-3"}));
  EXPECT_EQ(view["sessions"][0]["preview"], "about chat-2");

  // A save moves a session to the top of the list, not in the file.
  set_now(100);
  // Saving chat-3 at time 100 sets its updated_at to 100 and makes it active, so it leads the list
  // while the file keeps its order.
  ok("save_chat_session", {{"id", "chat-3"}, {"messages", Json::array({msg("user", "x")})}});
  view = ok("get_chat_store");
  EXPECT_EQ(ids_of(view["sessions"]), (std::vector<std::string>{"chat-3", "chat-2", "chat-4", "chat-1"}));
  EXPECT_EQ(view["active_id"], "chat-3");
  std::vector<std::string> file_order;
  for (auto& s : stored().sessions) file_order.push_back(s.id);
  EXPECT_EQ(file_order, (std::vector<std::string>{"chat-1", "chat-2", "chat-3", "chat-4"}));

  // An active id that names no session is returned as it is.
  put_store(store_of({{"chat-1", 10}}, "chat-gone"));
  EXPECT_EQ(ok("get_chat_store")["active_id"], "chat-gone");
}

TEST_F(ChatCommands, SaveDerivesTitlePreviewAndTime) {
  ok("get_chat_store");
  std::string id = "chat-" + std::to_string(kT);
  // The title is the trimmed first line of the first non-blank message whose role is exactly
  // "user". The preview is the trimmed first line of the last non-blank user or assistant message.
  // Roles such as "User", "tool" and "system" count for neither. A 49-character line is cut with
  // an ellipsis in the title but kept whole in the preview.
  struct Case {
    Json messages;
    const char* title;
    const char* preview;
  } cases[] = {
      {Json::array(), "New chat", ""},
      {Json::array({msg("assistant", "only me\nand more"), msg("assistant", "last reply")}), "New chat", "last reply"},
      {Json::array({msg("User", "caps"), msg("tool", "t"), msg("system", "s")}), "New chat", ""},
      {Json::array({msg("user", "  \t"), msg("user", " Deploy the app\r\nto staging "), msg("assistant", "Done.\r\nok"),
                    msg("assistant", " \n ")}),
       "Deploy the app", "Done."},
      {Json::array({msg("user", std::string(49, 'q'))}), "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq\u2026",
       "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"},
  };
  std::int64_t t = kT;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages.dump());
    // Each save runs one second later, so updated_at follows the clock while created_at stays at
    // kT.
    set_now(++t);
    Json summary = ok("save_chat_session", {{"id", id}, {"messages", c.messages}});
    EXPECT_EQ(summary, (Json{{"id", id}, {"title", c.title}, {"updated_at", t}, {"preview", c.preview}}));
    auto st = stored();
    EXPECT_EQ(st.sessions[0].title, c.title);
    EXPECT_EQ(st.sessions[0].created_at, static_cast<std::uint64_t>(kT));
    EXPECT_EQ(st.sessions[0].messages.size(), c.messages.size());
  }
}

TEST_F(ChatCommands, MessagesWithCommandsComeBackUnchanged) {
  // On load, a null command_executed is dropped, unknown command_result keys are dropped, and a
  // missing status_code comes back as null. The first assistant message, which has every field
  // set, returns unchanged.
  Json created = ok("create_chat_session");
  Json messages = Json::array({
      msg("user", "list files"),
      {{"role", "assistant"},
       {"text", ""},
       {"command_executed", "ls -la"},
       {"command_result",
        {{"success", false}, {"stdout", "x\n"}, {"stderr", ""}, {"status_code", 2}, {"cwd", "/tmp"}, {"state", "failed"},
         {"message", "Command failed with exit code 2."}, {"duration_ms", 15}}}},
      {{"role", "assistant"}, {"text", "t"}, {"command_executed", nullptr},
       {"command_result", {{"success", true}, {"stdout", ""}, {"stderr", ""}, {"ignored", 1}}}},
  });
  ok("save_chat_session", {{"id", created["id"]}, {"messages", messages}});
  Json loaded = ok("load_chat_session", {{"id", created["id"]}});
  messages[2].erase("command_executed");
  messages[2]["command_result"] = {{"success", true}, {"stdout", ""}, {"stderr", ""}, {"status_code", nullptr}};
  EXPECT_EQ(loaded["messages"], messages);
  // Keys in declared order, status_code null kept, other absent fields left out.
  Outcome raw = call("load_chat_session", {{"id", created["id"]}});
  EXPECT_NE(raw.text.find(R"({"role":"assistant","text":"t","command_result":{"success":true,"stdout":"","stderr":"","status_code":null}})"),
            std::string::npos)
      << raw.text;
}

TEST_F(ChatCommands, SessionsCreatedInTheSameSecondKeepBothChats) {
  // The first id in a given second is "chat-" plus the seconds; later ones in the same second take
  // "-2", "-3", and so on.
  Json a = ok("create_chat_session");
  Json b = ok("create_chat_session");
  Json c = ok("create_chat_session");
  std::string t = std::to_string(kT);
  EXPECT_EQ(a["id"], "chat-" + t);
  EXPECT_EQ(b["id"], "chat-" + t + "-2");
  EXPECT_EQ(c["id"], "chat-" + t + "-3");
  EXPECT_EQ(b["title"], "New chat");
  EXPECT_EQ(b["created_at"], kT);
  // Each title comes from that session's own saved message, which shows that the suffixed ids name
  // separate sessions.
  ok("save_chat_session", {{"id", a["id"]}, {"messages", Json::array({msg("user", "first chat")})}});
  ok("save_chat_session", {{"id", b["id"]}, {"messages", Json::array({msg("user", "second chat")})}});
  EXPECT_EQ(ok("load_chat_session", {{"id", a["id"]}})["title"], "first chat");
  EXPECT_EQ(ok("load_chat_session", {{"id", b["id"]}})["title"], "second chat");
  EXPECT_EQ(ok("load_chat_session", {{"id", c["id"]}})["title"], "New chat");

  // After the clock stepped back to an earlier second that already has a chat.
  set_now(kT + 10);
  EXPECT_EQ(ok("create_chat_session")["id"], "chat-" + std::to_string(kT + 10));
  set_now(kT);
  // Back at kT, the next free suffix after -3 is -4. That makes five sessions: four created at kT
  // and one at kT+10.
  EXPECT_EQ(ok("create_chat_session")["id"], "chat-" + t + "-4");
  EXPECT_EQ(stored().sessions.size(), 5u);
}

TEST_F(ChatCommands, ClockBefore1970GivesZero) {
  // A time one day before 1970 clamps to zero seconds, giving the id "chat-0" and zero timestamps.
  set_now(-86400);
  Json s = ok("create_chat_session");
  EXPECT_EQ(s["id"], "chat-0");
  EXPECT_EQ(s["created_at"], 0);
  EXPECT_EQ(s["updated_at"], 0);
}

TEST_F(ChatCommands, LoadAndSetActive) {
  // chat-2 appears twice, with updated_at 2 and 3, so the test can see which duplicate each
  // command picks.
  put_store(store_of({{"chat-1", 1}, {"chat-2", 2}, {"chat-2", 3}}, "chat-1"));
  // Load never changes the active session and never writes.
  std::string before = store_text();
  EXPECT_EQ(ok("load_chat_session", {{"id", "chat-2"}})["updated_at"], 2);  // the first of equal ids
  EXPECT_EQ(store_text(), before);

  // set_active_chat_session replies with the JSON text null.
  EXPECT_EQ(call("set_active_chat_session", {{"id", "chat-2"}}).text, "null");
  EXPECT_EQ(stored().active_id, "chat-2");

  // Ids match exactly: no case folding, no trimming.
  before = store_text();
  // Each miss fails with the same internal error for all four commands, and the file is left
  // byte-identical.
  for (const char* id : {"Chat-1", "chat-1 ", "", "chat-"}) {
    for (const char* name : {"load_chat_session", "set_active_chat_session", "delete_chat_session"})
      EXPECT_EQ(fails(name, {{"id", id}}), internal(std::string("Chat session not found: ") + id)) << name;
    EXPECT_EQ(fails("save_chat_session", {{"id", id}, {"messages", Json::array({msg("user", "lost")})}}),
              internal(std::string("Chat session not found: ") + id));
  }
  EXPECT_EQ(store_text(), before);
}

TEST_F(ChatCommands, DeleteRules) {
  // The only session: a new default session takes its place.
  ok("get_chat_store");
  set_now(kT + 5);
  // Deleting the only session at kT+5 creates a default session stamped with that time, holding
  // only the welcome message, and returns it as the active one.
  Json active = ok("delete_chat_session", {{"id", "chat-" + std::to_string(kT)}});
  std::string fresh = "chat-" + std::to_string(kT + 5);
  EXPECT_EQ(active["id"], fresh);
  EXPECT_EQ(active["title"], "New chat");
  EXPECT_EQ(active["messages"], Json::array({msg("assistant", chat::kWelcomeText)}));
  auto st = stored();
  ASSERT_EQ(st.sessions.size(), 1u);
  EXPECT_EQ(st.active_id, fresh);

  // Not the active one: the active one is returned and stays.
  put_store(store_of({{"chat-1", 1}, {"chat-2", 9}, {"chat-3", 2}}, "chat-2"));
  // The reply is the session that is active after the deletion.
  EXPECT_EQ(ok("delete_chat_session", {{"id", "chat-3"}})["id"], "chat-2");
  EXPECT_EQ(stored().active_id, "chat-2");

  // The active one of three: the last in store order (not the newest) takes over.
  put_store(store_of({{"chat-1", 1}, {"chat-2", 9}, {"chat-3", 2}}, "chat-1"));
  // After chat-1 is removed, the last session left in file order is chat-3 (updated 2); it is
  // chosen over the newer chat-2 (updated 9).
  EXPECT_EQ(ok("delete_chat_session", {{"id", "chat-1"}})["id"], "chat-3");
  st = stored();
  EXPECT_EQ(st.active_id, "chat-3");
  ASSERT_EQ(st.sessions.size(), 2u);
  EXPECT_EQ(st.sessions[0].id, "chat-2");

  // Two sessions share an id: only the first goes.
  put_store(store_of({{"chat-1", 1}, {"chat-1", 2}, {"chat-3", 3}}, "chat-3"));
  // Only the first chat-1 (updated 1) is removed; the second chat-1, updated 2, moves to the
  // front.
  ok("delete_chat_session", {{"id", "chat-1"}});
  st = stored();
  ASSERT_EQ(st.sessions.size(), 2u);
  EXPECT_EQ(st.sessions[0].updated_at, 2u);
}

TEST_F(ChatCommands, DeleteRefusalsStoreNothing) {
  struct Case {
    std::string store;
    const char* id;
    const char* message;
  } cases[] = {
      {store_of({{"chat-1", 1}, {"chat-2", 2}}, nullptr), "chat-2", "No active chat session."},
      {store_of({{"chat-1", 1}, {"chat-2", 2}}, "chat-gone"), "chat-2", "Active chat session is missing from store."},
      {store_of({{"chat-1", 1}}, "chat-1"), "chat-9", "Chat session not found: chat-9"},
  };
  // Each refusal happens before anything is written, so the file text still equals what was put.
  for (const auto& c : cases) {
    put_store(c.store);
    EXPECT_EQ(fails("delete_chat_session", {{"id", c.id}}), internal(c.message));
    EXPECT_EQ(store_text(), c.store);
  }
  // A store with one session and no active id: the default session that
  // replaces it is active, so that deletion goes through.
  put_store(store_of({{"chat-1", 1}}, nullptr));
  // The replacement takes the fixture's clock, kT, so its id is "chat-" plus kT.
  EXPECT_EQ(ok("delete_chat_session", {{"id", "chat-1"}})["id"], "chat-" + std::to_string(kT));
}

TEST_F(ChatCommands, IllFormedMessagesAreRefusedBeforeTheStoreIsTouched) {
  ok("get_chat_store");
  std::string id = "chat-" + std::to_string(kT);
  std::string before = store_text();
  struct Case {
    Json messages;
    const char* error;
  } cases[] = {
      {Json::array({{{"role", "user"}}}), "missing field `text`"},
      {Json::array({msg("user", "ok"), "text"}), "invalid type: string \"text\", expected struct StoredChatMessage"},
      {Json::array({{{"role", "user"}, {"text", "x"}, {"command_result", {{"success", true}, {"stdout", ""}}}}}),
       "missing field `stderr`"},
      {Json::array({{{"role", "user"}, {"text", "x"},
                     {"command_result", {{"success", true}, {"stdout", ""}, {"stderr", ""}, {"duration_ms", -1}}}}}),
       "invalid value: integer `-1`, expected u64"},
      {Json::object(), "invalid type: map, expected a sequence"},
  };
  // Messages are validated while the arguments are read, so each error carries the "invalid args
  // `messages`" prefix and the store text stays unchanged. The detail names the problem: a missing
  // field, an element of the wrong type, a negative duration_ms where a u64 is expected, or an
  // object where an array belongs.
  for (const auto& c : cases) {
    Outcome o = call("save_chat_session", {{"id", id}, {"messages", c.messages}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, std::string("invalid args `messages` for command `save_chat_session`: ") + c.error);
  }
  EXPECT_EQ(store_text(), before);
}

TEST_F(ChatCommands, ThroughTheInvokeTool) {
  // Each invoke_tool call is a separate run of tarnel-invoke. The save finds the session the first
  // run created, and stored() then sees the result, so the tool and the fixture use the same
  // store.
  auto r = invoke_tool("create_chat_session");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  Json s = Json::parse(r.out);
  r = invoke_tool("save_chat_session", Json{{"id", s["id"]}, {"messages", Json::array({msg("user", "héllo 🦙\nworld")})}}.dump());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The title keeps only the first line, with é and the emoji intact, while the stored text keeps
  // the newline.
  EXPECT_EQ(Json::parse(r.out)["title"], "héllo 🦙");
  EXPECT_EQ(stored().sessions.back().messages[0].text, "héllo 🦙\nworld");
}
