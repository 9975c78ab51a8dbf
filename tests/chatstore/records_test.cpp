// The records of "store.json": the exact bytes written, the reading rules and
// the text rules behind titles and previews.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "common/json.hpp"
#include "common/text.hpp"
#include "store/chat_history.hpp"
#include "support/support.hpp"

using namespace tarnel;
using namespace tarnel::chat;

namespace {

// Builds one store that reaches the writer's edge cases: a non-default version, updated_at at the
// u64 maximum, control characters and non-ASCII text, status_code at INT32_MIN, a command result
// with every optional field absent, and a second session with no messages.
ChatStore golden_store() {
  ChatStore st;
  st.version = 7;
  st.active_id = "chat-100";
  ChatSession a;
  a.id = "chat-100";
  a.title = "ls \"quoted\" \\ back";
  a.created_at = 100;
  a.updated_at = 18446744073709551615ull;
  a.messages = welcome_message();
  StoredChatMessage user;
  user.role = "user";
  user.text = "line1\r\nline2\ttab\b\f\x01\x1f caf\u00e9 \U0001F999 </script>";
  a.messages.push_back(user);
  StoredChatMessage ran;
  ran.role = "assistant";
  ran.text = "";
  ran.command_executed = "ls -la";
  StoredCommandResult full;
  full.success = true;
  full.stdout_ = "a\nb\n";
  full.stderr_ = "";
  // Spelled as -2147483647 - 1 because 2147483648 does not fit in int, so negating that literal
  // would not give an int; the value is INT32_MIN.
  full.status_code = -2147483647 - 1;
  full.cwd = "/home/u";
  full.state = "completed";
  full.message = "Command completed successfully.";
  full.duration_ms = 42;
  ran.command_result = full;
  a.messages.push_back(ran);
  StoredChatMessage bare;
  bare.role = "tool";
  bare.text = "x";
  // In kGolden a default result writes success false, empty stdout and stderr and an explicit null
  // status_code, while cwd, state, message and duration_ms are left out entirely.
  bare.command_result = StoredCommandResult{};  // every optional field absent
  a.messages.push_back(bare);
  ChatSession b;
  b.id = "chat-200";
  b.title = "New chat";
  b.created_at = 0;
  b.updated_at = 0;
  // Session b keeps its default empty messages, which the pretty writer prints as "[]" on one
  // line.
  st.sessions = {a, b};
  return st;
}

// The expected file: two-space indent, keys in declaration order, empty arrays as "[]", and no
// newline after the closing brace.
const char* kGolden = R"({
  "version": 7,
  "active_id": "chat-100",
  "sessions": [
    {
      "id": "chat-100",
      "title": "ls \"quoted\" \\ back",
      "created_at": 100,
      "updated_at": 18446744073709551615,
      "messages": [
        {
          "role": "assistant",
          "text": "Hey — I'm Tarnel 🦙 I watch your active window and clipboard, run safe shell commands, and help you automate. What's on your mind?"
        },
        {
          "role": "user",
          "text": "line1\r\nline2\ttab\b\f\u0001\u001f café 🦙 </script>"
        },
        {
          "role": "assistant",
          "text": "",
          "command_executed": "ls -la",
          "command_result": {
            "success": true,
            "stdout": "a\nb\n",
            "stderr": "",
            "status_code": -2147483648,
            "cwd": "/home/u",
            "state": "completed",
            "message": "Command completed successfully.",
            "duration_ms": 42
          }
        },
        {
          "role": "tool",
          "text": "x",
          "command_result": {
            "success": false,
            "stdout": "",
            "stderr": "",
            "status_code": null
          }
        }
      ]
    },
    {
      "id": "chat-200",
      "title": "New chat",
      "created_at": 0,
      "updated_at": 0,
      "messages": []
    }
  ]
})";

}  // namespace

// Pins the exact bytes, so any change to field order, escaping or indentation breaks this test.
TEST(ChatRecords, GoldenFileBytes) {
  std::string text = write_store_pretty(golden_store());
  EXPECT_EQ(text, kGolden);
  // The same bytes as a two-space JSON dump of the same tree, and the file
  // reads back into records that write the same bytes again.
  EXPECT_EQ(text, json::dump_pretty(json::OJson::parse(kGolden)));
  // Reading the text back and writing again must give the same bytes, so absent optionals and the
  // null status_code survive a round trip.
  auto back = read_chat_store(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(write_store_pretty(*back), text);
  EXPECT_EQ(text.back(), '}');
}

TEST(ChatRecords, DefaultStoreAndCompactForms) {
  // A default ChatStore has version 1 and no active_id, which is written as an explicit null
  // rather than left out.
  EXPECT_EQ(write_store_pretty(ChatStore{}), "{\n  \"version\": 1,\n  \"active_id\": null,\n  \"sessions\": []\n}");
  ChatStore st = golden_store();
  EXPECT_EQ(write_compact(st.sessions[1]),
            R"({"id":"chat-200","title":"New chat","created_at":0,"updated_at":0,"messages":[]})");
  // The summary escapes the quote in its title and keeps the ellipsis as raw UTF-8; its fields
  // come in the order id, title, updated_at, preview.
  EXPECT_EQ(write_compact(ChatSessionSummary{"chat-1", "t\"", 5, "p\u2026"}),
            "{\"id\":\"chat-1\",\"title\":\"t\\\"\",\"updated_at\":5,\"preview\":\"p\u2026\"}");
  EXPECT_EQ(write_compact(ChatStoreView{}), R"({"active_id":null,"sessions":[]})");
  std::string session = write_compact(st.sessions[0]);
  // The compact session must equal the golden tree dumped compactly, so the pretty and compact
  // writers agree on field order and escaping.
  EXPECT_EQ(session, json::dump_compact(json::OJson::parse(kGolden)["sessions"][0]));
}

TEST(ChatRecords, WelcomeMessage) {
  auto w = welcome_message();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].role, "assistant");
  // 129 characters in 134 bytes: count_chars counts characters rather than bytes, and the text
  // holds some characters wider than one byte.
  EXPECT_EQ(text::count_chars(w[0].text), 129u);
  EXPECT_EQ(w[0].text.size(), 134u);
  EXPECT_FALSE(w[0].command_executed);
  EXPECT_FALSE(w[0].command_result);
}

TEST(ChatRecords, ReadingKeepsDeclaredFieldsOnly) {
  // Unknown keys at every level are dropped; null optionals read as none;
  // a missing status_code comes back as null, other missing optionals stay out.
  const char* in = R"({"extra":{"deep":[1,{"x":1,"x":2}]},"version":3,"sessions":[
    {"id":"chat-1","pinned":true,"title":"t","created_at":1,"updated_at":2,"messages":[
      {"role":"system","text":"s","command_executed":null,"command_result":null,"ts":1},
      {"role":"assistant","text":"r","command_result":{"success":false,"stdout":"o","stderr":"e","tag":"x"}}]}]})";
  // The unknown "extra" key holds a repeated "x" and reading still succeeds, so duplicate checks
  // apply to declared fields only.
  auto st = read_chat_store(in);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->version, 3u);
  EXPECT_FALSE(st->active_id);
  // Comparing with the dumped expected tree shows that "pinned", "ts" and "tag" are gone, the null
  // command fields vanish, and status_code comes back as null.
  EXPECT_EQ(write_store_pretty(*st), json::dump_pretty(json::OJson::parse(R"({"version":3,"active_id":null,"sessions":[
    {"id":"chat-1","title":"t","created_at":1,"updated_at":2,"messages":[
      {"role":"system","text":"s"},
      {"role":"assistant","text":"r","command_result":{"success":false,"stdout":"o","stderr":"e","status_code":null}}]}]})")));
}

// Each text must fail to read with exactly this reader text.
TEST(ChatRecords, ReadingRulesRefuse) {
  // Positions count lines from 1 and give the column of the last character read, or 0 when nothing
  // on that line was read; for {"version":1,"sessions":[]} x the object ends at column 27, so the
  // stray x is at column 29.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n", "EOF while parsing a value at line 2 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"version":1,"sessions":[]} x)", "trailing characters at line 1 column 29"},
      {R"({"version":1,"sessions":[]}{})", "trailing characters at line 1 column 28"},
      {"[]", "invalid type: sequence, expected struct ChatStore at line 1 column 2"},
      {"{}", "missing field `version` at line 1 column 2"},
      {R"({"sessions":[]})", "missing field `version` at line 1 column 15"},
      {R"({"version":1})", "missing field `sessions` at line 1 column 13"},
      {R"({"version":1,"version":2,"sessions":[]})", "duplicate field `version` at line 1 column 24"},
      {R"({"version":1,"sessions":[],"active_id":"a","active_id":null})",
       "duplicate field `active_id` at line 1 column 59"},
      {R"({"version":-1,"sessions":[]})", "invalid value: integer `-1`, expected u32 at line 1 column 28"},
      {R"({"version":4294967296,"sessions":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
      {R"({"version":1.0,"sessions":[]})", "invalid type: floating point `1.0`, expected u32 at line 1 column 29"},
      {R"({"version":"1","sessions":[]})", "invalid type: string \"1\", expected u32 at line 1 column 29"},
      {R"({"version":1,"active_id":5,"sessions":[]})", "invalid type: integer `5`, expected a string at line 1 column 41"},
      {R"({"version":1,"sessions":{}})", "invalid type: map, expected a sequence at line 1 column 26"},
      {R"({"version":1,"sessions":null})", "invalid type: null, expected a sequence at line 1 column 29"},
      {R"({"version":1,"sessions":["x"]})",
       "invalid type: string \"x\", expected struct ChatSession at line 1 column 29"},
      {R"({"version":1,"sessions":[{"id":"a","title":"t","created_at":1,"updated_at":1}]})",
       "missing field `messages` at line 1 column 77"},
      {R"({"version":1,"sessions":[{"messages":[],"updated_at":1,"created_at":1,"title":"t"}]})",
       "missing field `id` at line 1 column 82"},
      {R"({"version":1,"sessions":[{"id":"a","title":"t","created_at":-5,"updated_at":1,"messages":[]}]})",
       "invalid value: integer `-5`, expected u64 at line 1 column 92"},
      {R"({"version":1,"sessions":[{"id":"a","title":"t","created_at":1,"updated_at":1e3,"messages":[]}]})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 93"},
      {R"({"version":1,"sessions":[{"id":"a","title":null,"created_at":1,"updated_at":1,"messages":[]}]})",
       "invalid type: null, expected a string at line 1 column 92"},
      {R"({"version":1,"sessions":[{"id":"a","title":"t","created_at":1,"updated_at":1,"messages":[{"role":"user"}]}]})",
       "missing field `text` at line 1 column 104"},
      {R"({"version":1,"sessions":[{"id":"a","title":"t","created_at":1,"updated_at":1,"messages":[[]]}]})",
       "invalid type: sequence, expected struct StoredChatMessage at line 1 column 91"},
      {R"({"version":1,"sessions":[{"id":"a","title":"t","created_at":1,"updated_at":1,"messages":[{"role":"user","text":"x","text":"y"}]}]})",
       "duplicate field `text` at line 1 column 125"},
      {R"({"version":1,"sessions":[{"id":"a","title":"t","created_at":1,"updated_at":1,"messages":[{"role":"user","text":"x","command_result":{"success":true,"stdout":"","stderr":"","duration_ms":-1}}]}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 189"},
      {R"({"version":1,"sessions":[{"id":"a","title":"t","created_at":1,"updated_at":1,"messages":[{"role":"user","text":"x","command_result":{"success":true,"stdout":"","stderr":"","duration_ms":1.5}}]}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 190"},
      {R"({"version":1,"sessions":[{"id":"a","title":"t","created_at":1,"updated_at":1,"messages":[{"role":"user","text":"x","command_result":{"success":true,"stdout":"","stderr":"","status_code":2147483648}}]}]})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 197"},
      {R"({"version":1,"sessions":[{"id":"a","title":"t","created_at":1,"updated_at":1,"messages":[{"role":"user","text":"x","command_result":{"success":true,"stdout":"","stderr":"","status_code":-2147483649}}]}]})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 198"},
      {R"({"version":1,"sessions":[{"id":"a","title":"t","created_at":1,"updated_at":1,"messages":[{"role":"user","text":"x","command_result":{"stdout":"","stderr":""}}]}]})",
       "missing field `success` at line 1 column 157"},
      {R"({"version":1,"sessions":[{"id":"a","title":"t","created_at":1,"updated_at":1,"messages":[{"role":"user","text":"x","command_result":"ok"}]}]})",
       "invalid type: string \"ok\", expected struct StoredCommandResult at line 1 column 137"},
  };
  // ASSERT_FALSE stops the test at the first case that reads successfully, so error() is never
  // called on a success.
  for (const auto& c : cases) {
    auto r = read_chat_store(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // Nesting deeper than the limit, even inside a key nobody reads.
  std::string deep = R"({"version":1,"sessions":[],"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // 200 nested brackets go past the depth limit even though the key is never read; json_test shows
  // that 100 levels still parse.
  auto r = read_chat_store(deep);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 is a starts-with check; only the message prefix is fixed and the column
  // is left free.
  EXPECT_EQ(r.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << r.error();
}

// The window's toolkit adopts the user's locale at start; numbers in the file
// are still read with a full stop as decimal mark.
TEST(ChatRecords, NumbersReadTheSameUnderACommaLocale) {
  // Builds a locale with a decimal comma inside a temporary folder that LOCPATH points at, so the
  // test does not rely on locales installed on the machine.
  tarnel::testing::TempDir locales;
  std::string build = "localedef -i de_DE -f UTF-8 '" + locales.path().string() + "/de_DE.UTF-8' >/dev/null 2>&1";
  tarnel::testing::ScopedEnv locpath("LOCPATH", locales.path().string());
  // If localedef fails or setlocale refuses the new locale, the test is skipped rather than
  // failed.
  if (std::system(build.c_str()) != 0 || !std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
    GTEST_SKIP() << "no locale with a decimal comma could be built here";
  // 2.5 must still be read as one float and refused as u64; a locale-aware C conversion would stop
  // at the full stop under this locale and report something else.
  auto r = read_chat_store(
      R"({"version":1,"sessions":[{"id":"a","title":"t","created_at":2.5,"updated_at":1,"messages":[]}]})");
  // Put back before the assertions, so a failing check cannot leave the comma locale set for later
  // tests.
  std::setlocale(LC_NUMERIC, "C");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid type: floating point `2.5`, expected u64 at line 1 column 93");
}

TEST(ChatRecords, MessageArgumentReader) {
  using json::Json;
  // The message reader takes an already parsed Json value rather than text, so its errors carry no
  // line and column, unlike the file reader's errors.
  auto ok = read_stored_messages(Json::parse(
      R"([{"role":"user","text":"hi","command_executed":null,"x":1},
          {"role":"assistant","text":"","command_result":{"success":true,"stdout":"s","stderr":"","status_code":null,"duration_ms":0}}])"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  // A null command_executed reads as none, and the unknown key "x" is dropped without error.
  EXPECT_FALSE((*ok)[0].command_executed);
  // A duration_ms of 0 is kept as a present value, not treated as absent.
  EXPECT_EQ((*ok)[1].command_result->duration_ms, 0u);
  struct Case {
    const char* value;
    const char* error;
  } cases[] = {
      {R"({"role":"user"})", "missing field `text`"},
      {R"({"text":"x"})", "missing field `role`"},
      {R"("hi")", "invalid type: string \"hi\", expected struct StoredChatMessage"},
      {R"({"role":1,"text":"x"})", "invalid type: integer `1`, expected a string"},
      {R"({"role":"user","text":"x","command_result":{"success":1,"stdout":"","stderr":""}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"role":"user","text":"x","command_result":{"success":true,"stdout":"","stderr":"","status_code":1.5}})",
       "invalid type: floating point `1.5`, expected i32"},
  };
  for (const auto& c : cases) {
    // Each case goes through read_stored_message, which reads a single message and reports only
    // the field error text.
    auto r = read_stored_message(Json::parse(c.value));
    ASSERT_FALSE(r.ok()) << c.value;
    EXPECT_EQ(r.error(), c.error) << c.value;
  }
}

TEST(ChatRecords, FirstLineAndCut) {
  // The whole text is trimmed first and then cut at the first \n, dropping one \r before it; so "a
  // \nb" gives "a ", and leading blank lines disappear in the trim.
  EXPECT_EQ(first_line("  hello\r\nworld "), "hello");
  EXPECT_EQ(first_line("\u3000 one line \u2003"), "one line");
  EXPECT_EQ(first_line("a \nb"), "a ");  // the line itself is not trimmed again
  EXPECT_EQ(first_line("a\r\r\nb"), "a\r");
  // A lone \r does not end a line.
  EXPECT_EQ(first_line("x\ry"), "x\ry");
  EXPECT_EQ(first_line("\n\nfirst\nsecond"), "first");
  // 58 ASCII letters plus two non-ASCII characters make 60 characters in more than 60 bytes, so
  // the limit must count characters.
  std::string sixty = std::string(58, 'a') + "\U0001F999\u00e9";
  ASSERT_EQ(text::count_chars(sixty), 60u);
  EXPECT_EQ(cut_line(sixty, 60), sixty);
  // One character over the limit keeps the first 60 and adds an ellipsis, giving 61 characters in
  // all.
  EXPECT_EQ(cut_line(sixty + "z", 60), sixty + "\u2026");
  // Empty text stays empty and gets no ellipsis.
  EXPECT_EQ(cut_line("", 48), "");
}

TEST(ChatRecords, TitleAndPreviewRules) {
  auto m = [](std::string role, std::string text) { return StoredChatMessage{std::move(role), std::move(text), {}, {}}; };
  // With no messages the title falls back to "New chat".
  EXPECT_EQ(derive_title({}), "New chat");
  // Only the exact role "user" counts, so "User" and messages from the other roles leave the
  // default title.
  EXPECT_EQ(derive_title({m("assistant", "hello"), m("User", "caps"), m("tool", "t")}), "New chat");
  // The first user message is blank and is skipped; the second user message gives its first line,
  // and the later user message is ignored.
  EXPECT_EQ(derive_title({m("user", " \n\t"), m("assistant", "a"), m("user", "  Fix the build\r\nplease"), m("user", "later")}),
            "Fix the build");
  std::string t48(48, 'x');
  EXPECT_EQ(derive_title({m("user", t48)}), t48);
  // 49 characters go over the 48-character title limit, so the first 48 are kept with an ellipsis.
  EXPECT_EQ(derive_title({m("user", t48 + "\U0001F999")}), t48 + "\u2026");

  ChatSession s{"chat-9", "T", 1, 77, {}};
  // A session with no messages has an empty preview.
  EXPECT_EQ(write_compact(session_preview(s)), R"({"id":"chat-9","title":"T","updated_at":77,"preview":""})");
  s.messages = {m("user", "question\nmore"), m("assistant", "answer one\r\nline two"), m("assistant", "  \n "),
                m("tool", "tool output"), m("system", "sys")};
  // The user, tool and system messages and the blank assistant message are passed over; the
  // preview is the first line of the one assistant message with text.
  EXPECT_EQ(session_preview(s).preview, "answer one");
  s.messages = {m("assistant", std::string(61, 'b'))};
  // Previews are cut at 60 characters, so 61 'b's become 60 plus an ellipsis.
  EXPECT_EQ(session_preview(s).preview, std::string(60, 'b') + "\u2026");
  s.messages = welcome_message();
  // The welcome text is longer than 60 characters, so a new session's preview is its first 60
  // characters plus an ellipsis.
  EXPECT_EQ(session_preview(s).preview, text::take_chars(kWelcomeText, 60) + "\u2026");
}

TEST(ChatRecords, SessionIdsNeverCollide) {
  ChatStore st;
  // With no sessions the id is "chat-" followed by the given time.
  EXPECT_EQ(new_session_id(st, 0), "chat-0");
  EXPECT_EQ(new_session_id(st, 1700000000), "chat-1700000000");
  st.sessions.push_back(ChatSession{"chat-5", "", 0, 0, {}});
  st.sessions.push_back(ChatSession{"chat-5-2", "", 0, 0, {}});
  st.sessions.push_back(ChatSession{"chat-5-4", "", 0, 0, {}});
  // chat-5 and chat-5-2 are taken, so the suffix count reaches 3 and stops at the first free id;
  // the existing chat-5-4 plays no part.
  EXPECT_EQ(new_session_id(st, 5), "chat-5-3");
  EXPECT_EQ(new_session_id(st, 6), "chat-6");
}
