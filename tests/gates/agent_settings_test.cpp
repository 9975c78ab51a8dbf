// Agent settings through the real dispatcher: the file after each change, the
// load rules for damaged files, and the rollback when a save fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/agent_settings.hpp"
#include "app/headless.hpp"
#include "common/json.hpp"
#include "support/support.hpp"

using namespace tarnel;
using namespace tarnel::testing;
namespace fs = std::filesystem;

namespace {

// home is declared before h, so the temporary home is built first and outlives the app.
struct SettingsFixture : ::testing::Test {
  TempHome home;
  HeadlessApp h;
  // The settings file lives in the temporary home's data folder.
  fs::path file() const { return home.data_dir() / "agent-settings.json"; }
  std::string home_text() const { return home.home().string(); }

  Json call_ok(std::string_view name, const Json& args = Json::object()) {
    Outcome o = h.call(name, args);
    EXPECT_TRUE(o.ok) << name << ": " << o.text;
    return o.ok ? Json::parse(o.text) : Json();
  }
  // The file text the settings give, for byte-for-byte comparison.
  std::string expected_file(const std::string& root, const std::string& mode, bool planner, const std::string& model,
                            bool use_chat, const std::string& gguf, bool use_gguf, bool sandbox) const {
    // Pretty-printed with a two-space indent, a fixed key order and no trailing newline;
    // sandboxLevel is always "workspace" here.
    return "{\n"
           "  \"workspaceRoot\": " + json::quote(root) + ",\n"
           "  \"trustMode\": \"" + mode + "\",\n"
           "  \"homeDir\": " + json::quote(home_text()) + ",\n"
           "  \"commandPlannerEnabled\": " + (planner ? "true" : "false") + ",\n"
           "  \"commandPlannerModel\": " + json::quote(model) + ",\n"
           "  \"commandPlannerUseChatLocalModel\": " + (use_chat ? "true" : "false") + ",\n"
           "  \"commandPlannerGgufPath\": " + json::quote(gguf) + ",\n"
           "  \"useGgufForLocalChat\": " + (use_gguf ? "true" : "false") + ",\n"
           "  \"sandboxShellInYolo\": " + (sandbox ? "true" : "false") + ",\n"
           "  \"sandboxLevel\": \"workspace\"\n"
           "}";
  }
};

}  // namespace

TEST_F(SettingsFixture, DefaultsWithoutFileAndCompactAnswer) {
  Outcome o = h.call("get_agent_settings");
  ASSERT_TRUE(o.ok) << o.text;
  // The command's answer is compact JSON in the file's key order; both workspaceRoot and homeDir
  // default to the home folder.
  EXPECT_EQ(o.text, "{\"workspaceRoot\":" + json::quote(home_text()) + ",\"trustMode\":\"standard\",\"homeDir\":" +
                        json::quote(home_text()) +
                        ",\"commandPlannerEnabled\":false,\"commandPlannerModel\":\"llama3.2:1b\","
                        "\"commandPlannerUseChatLocalModel\":false,\"commandPlannerGgufPath\":\"\","
                        "\"useGgufForLocalChat\":false,\"sandboxShellInYolo\":false,\"sandboxLevel\":\"workspace\"}");
  EXPECT_FALSE(fs::exists(file())) << "reading must not create the file";
}

TEST_F(SettingsFixture, FileAfterEachSetIsExact) {
  const std::string h0 = home_text();
  // Mixed case "YoLo" is stored as yolo.
  call_ok("set_trust_mode", {{"mode", "YoLo"}});
  EXPECT_EQ(read_text(file()), expected_file(h0, "yolo", false, "llama3.2:1b", false, "", false, false));

  call_ok("set_trust_mode", {{"mode", " yolo"}});  // not trimmed: anything but "yolo" is standard
  EXPECT_EQ(read_text(file()), expected_file(h0, "standard", false, "llama3.2:1b", false, "", false, false));

  // Model and GGUF path are trimmed of spaces and tabs before saving.
  call_ok("set_command_planner",
          {{"enabled", true}, {"model", "  qwen2.5:3b \t"}, {"useChatLocalModel", true}, {"ggufPath", " /m/é.gguf "}});
  EXPECT_EQ(read_text(file()), expected_file(h0, "standard", true, "qwen2.5:3b", true, "/m/é.gguf", false, false));

  // A blank model falls back to the default "llama3.2:1b".
  call_ok("set_command_planner", {{"enabled", false}, {"model", "   "}, {"useChatLocalModel", false}, {"ggufPath", ""}});
  EXPECT_EQ(read_text(file()), expected_file(h0, "standard", false, "llama3.2:1b", false, "", false, false));

  call_ok("set_agent_experimental_flags", {{"useGgufForLocalChat", true}, {"sandboxShellInYolo", true}});
  EXPECT_EQ(read_text(file()), expected_file(h0, "standard", false, "llama3.2:1b", false, "", true, true));

  fs::create_directories(home.home() / "proj" / "sub");
  // The path is trimmed, taken relative to home and made canonical, so " proj/sub/.. " becomes
  // home/proj.
  Json r = call_ok("set_workspace_root", {{"path", " proj/sub/.. "}});  // relative to home, canonical
  const std::string root = (home.home() / "proj").string();
  EXPECT_EQ(r["workspaceRoot"], root);
  EXPECT_EQ(read_text(file()), expected_file(root, "standard", false, "llama3.2:1b", false, "", true, true));

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The saved file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsFixture, WorkspaceRootCases) {
  fs::create_directories(home.home() / "real");
  fs::create_directory_symlink(home.home() / "real", home.home() / "link");
  write_text(home.home() / "a-file", "x");

  // A symlinked folder is stored as its resolved target.
  EXPECT_EQ(call_ok("set_workspace_root", {{"path", (home.home() / "link").string()}})["workspaceRoot"],
            (home.home() / "real").string());
  // A blank path resets the root to the home folder.
  EXPECT_EQ(call_ok("set_workspace_root", {{"path", "  "}})["workspaceRoot"], home_text());

  Outcome o = h.call("set_workspace_root", {{"path", "a-file"}});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "Workspace path must be an existing directory.");
  // A missing folder reports the operating system's error text.
  o = h.call("set_workspace_root", {{"path", "/no/such/folder"}});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "Invalid workspace path: No such file or directory (os error 2)");
  EXPECT_EQ(call_ok("get_agent_settings")["workspaceRoot"], home_text()) << "a refused root changes nothing";
}

TEST_F(SettingsFixture, FileContentsOnLoad) {
  fs::create_directories(home.data_dir());
  const std::string h0 = home_text();
  fs::create_directories(home.home() / "ws");
  write_text(home.home() / "plain", "x");
  const std::string ws = (home.home() / "ws").string();
  // homeDir in the file is never used: every row below still expects the real home.
  const std::string full_tail =
      R"("homeDir":"ignored","commandPlannerEnabled":true,"commandPlannerModel":"m","commandPlannerUseChatLocalModel":true,"commandPlannerGgufPath":"g")";
  // Builds a file with all required keys, then appends optional extra members before the closing
  // brace.
  auto doc = [&](const std::string& root, const std::string& mode, const std::string& extra = "") {
    return "{\"workspaceRoot\":" + json::quote(root) + ",\"trustMode\":" + json::quote(mode) + "," + full_tail + extra +
           "}";
  };
  // defaults marks a file that is rejected whole, so every setting goes back to its default.
  struct Case {
    std::string name, content;
    bool defaults;
    std::string root, mode;
  };
  // Accepted files keep their values, with the trust mode read case-insensitively but otherwise
  // exactly; a relative or missing root falls back to home, while a root naming a file is kept.
  // Any structural flaw rejects the whole file: a missing required key, a null, a wrong type, a
  // duplicate key, trailing text, a byte-order mark, invalid UTF-8, an array, or an empty file.
  const std::vector<Case> cases = {
      {"minimal valid file", doc(ws, "YOLO"), false, ws, "yolo"},
      {"trust mode with a blank", doc(ws, " yolo"), false, ws, "standard"},
      {"trust mode with a bang", doc(ws, "YOLO!"), false, ws, "standard"},
      {"empty trust mode", doc(ws, ""), false, ws, "standard"},
      {"extra key", doc(ws, "yolo", R"(,"other":[1,{"a":null}])"), false, ws, "yolo"},
      {"optional keys given", doc(ws, "yolo", R"(,"useGgufForLocalChat":true,"sandboxShellInYolo":true,"sandboxLevel":"x")"),
       false, ws, "yolo"},
      {"white space after", doc(ws, "yolo") + " \r\n\t", false, ws, "yolo"},
      {"relative root", doc("ws", "yolo"), false, h0, "yolo"},
      {"root naming nothing", doc(ws + "/gone", "yolo"), false, h0, "yolo"},
      {"root naming a file", doc(home.home().string() + "/plain", "yolo"), false, home.home().string() + "/plain", "yolo"},
      {"missing required key", R"({"workspaceRoot":"/","trustMode":"yolo","homeDir":"","commandPlannerEnabled":true,"commandPlannerModel":"m","commandPlannerUseChatLocalModel":true})",
       true, h0, "standard"},
      {"null value", doc(ws, "yolo", R"(,"sandboxShellInYolo":null)"), true, h0, "standard"},
      {"wrong type", R"({"workspaceRoot":"/","trustMode":"yolo","homeDir":"","commandPlannerEnabled":"true","commandPlannerModel":"m","commandPlannerUseChatLocalModel":true,"commandPlannerGgufPath":""})",
       true, h0, "standard"},
      {"duplicate key", doc(ws, "yolo", R"(,"trustMode":"yolo")"), true, h0, "standard"},
      {"text after the object", doc(ws, "yolo") + " x", true, h0, "standard"},
      {"byte-order mark", "\xEF\xBB\xBF" + doc(ws, "yolo"), true, h0, "standard"},
      {"not UTF-8", doc(ws, "yolo", ",\"x\":\"\xff\""), true, h0, "standard"},
      {"an array", "[]", true, h0, "standard"},
      {"empty file", "", true, h0, "standard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from non-default memory, so a reset to the defaults shows.
    call_ok("set_command_planner", {{"enabled", true}, {"model", "x"}, {"useChatLocalModel", false}, {"ggufPath", ""}});
    // The next read reloads the file from disk, so each row tests the load alone.
    write_text(file(), c.content);
    Json r = call_ok("get_agent_settings");
    EXPECT_EQ(r["workspaceRoot"], c.root);
    EXPECT_EQ(r["trustMode"], c.mode);
    EXPECT_EQ(r["homeDir"], h0);
    EXPECT_EQ(r["sandboxLevel"], "workspace");
    // In rejected rows the planner switch set just above reads false, showing that memory was
    // reset and not kept.
    EXPECT_EQ(r["commandPlannerEnabled"], !c.defaults);
    EXPECT_EQ(r["commandPlannerModel"], c.defaults ? "llama3.2:1b" : "m");
  }
}

TEST_F(SettingsFixture, PlannerModelBlankOnLoadButPaddedKept) {
  fs::create_directories(home.data_dir());
  auto with_model = [&](const std::string& m) {
    return R"({"workspaceRoot":"/","trustMode":"standard","homeDir":"","commandPlannerEnabled":false,"commandPlannerModel":)" +
           json::quote(m) + R"(,"commandPlannerUseChatLocalModel":false,"commandPlannerGgufPath":""})";
  };
  write_text(file(), with_model(" \u3000 "));
  // A model of only white space, including a non-ASCII space, loads as the default.
  EXPECT_EQ(call_ok("get_agent_settings")["commandPlannerModel"], "llama3.2:1b");
  write_text(file(), with_model(" m1 "));
  // A padded model from the file is kept verbatim, unlike set_command_planner, which trims.
  EXPECT_EQ(call_ok("get_agent_settings")["commandPlannerModel"], " m1 ");
}

TEST_F(SettingsFixture, DeletedFileResetsMemory) {
  call_ok("set_trust_mode", {{"mode", "yolo"}});
  fs::remove(file());
  EXPECT_EQ(call_ok("get_agent_settings")["trustMode"], "standard");
  // The in-memory state is reset too, not only the answer.
  EXPECT_EQ(agent::agent_settings_snapshot(h.states.get<agent::AgentSettingsState>().operator*()).trust_mode,
            agent::TrustMode::Standard);
}

TEST_F(SettingsFixture, FailedSaveLeavesMemoryAndFileUnchanged) {
  call_ok("set_trust_mode", {{"mode", "standard"}});
  const std::string before = read_text(file());
  // A file where the data folder's parent should be: the save cannot create its folder.
  const fs::path app = home.home() / ".local/share/com.tarnelstudio.tarnel";
  fs::remove_all(app);
  // A plain file now sits where the save expects a folder.
  write_text(app, "not a folder");

  Outcome o = h.call("set_trust_mode", {{"mode", "yolo"}});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "Not a directory (os error 20)");
  auto& state = *h.states.get<agent::AgentSettingsState>();
  // The setting is rolled back in memory after the failed save.
  EXPECT_EQ(agent::agent_settings_snapshot(state).trust_mode, agent::TrustMode::Standard)
      << "a failed save must not leave yolo in force";

  // The other setters roll back in the same way.
  o = h.call("set_agent_experimental_flags", {{"useGgufForLocalChat", true}, {"sandboxShellInYolo", true}});
  EXPECT_FALSE(o.ok);
  EXPECT_FALSE(agent::agent_settings_snapshot(state).use_gguf_for_local_chat);

  // Restoring the folder and file lets reads succeed again.
  fs::remove(app);
  fs::create_directories(home.data_dir());
  write_text(file(), before);
  EXPECT_EQ(call_ok("get_agent_settings")["trustMode"], "standard");
}

TEST_F(SettingsFixture, UnreadableFileIsReportedNotOverwritten) {
  // A folder in place of the file: reading fails with something other than "not found".
  call_ok("set_trust_mode", {{"mode", "standard"}});  // memory holds known values
  fs::remove(file());
  fs::create_directories(file());
  // A read error other than "not found" is reported as a failure, not replaced by defaults.
  Outcome o = h.call("get_agent_settings");
  EXPECT_FALSE(o.ok);
  o = h.call("set_trust_mode", {{"mode", "yolo"}});
  EXPECT_FALSE(o.ok);
  // The failed set leaves the folder where the file should be.
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(agent::agent_settings_snapshot(*h.states.get<agent::AgentSettingsState>()).trust_mode,
            agent::TrustMode::Standard);
}

TEST(AgentSettings, HomeDirFallbacks) {
  {
    ScopedEnv home("HOME", ""), profile("USERPROFILE", "/elsewhere");
    // HOME wins even when set to an empty value.
    EXPECT_EQ(agent::home_dir(), fs::path(""));  // set but empty still counts
  }
  {
    ScopedEnv home("HOME", std::nullopt), profile("USERPROFILE", "/elsewhere");
    // USERPROFILE is used only when HOME is absent.
    EXPECT_EQ(agent::home_dir(), fs::path("/elsewhere"));
  }
  {
    ScopedEnv home("HOME", std::nullopt), profile("USERPROFILE", std::nullopt);
    // With neither variable set, the current directory is used.
    EXPECT_EQ(agent::home_dir(), fs::current_path());
  }
}

TEST(AgentSettings, LocalChatGgufPath) {
  TempDir d;
  write_text(d / "model.gguf", "GGUF");
  fs::create_directory(d / "folder.gguf");
  agent::AgentSettings s;
  s.use_gguf_for_local_chat = true;
  // Surrounding blanks are trimmed from the stored path.
  s.command_planner_gguf_path = "  " + (d / "model.gguf").string() + " ";
  EXPECT_EQ(agent::local_chat_gguf_path(s), d / "model.gguf");
  fs::create_symlink(d / "model.gguf", d / "link.gguf");
  s.command_planner_gguf_path = (d / "link.gguf").string();
  // A symlink is returned as given, not resolved to its target.
  EXPECT_EQ(agent::local_chat_gguf_path(s), d / "link.gguf");
  for (std::string p : {std::string(" "), (d / "folder.gguf").string(), (d / "none.gguf").string()}) {
    s.command_planner_gguf_path = p;
    // A blank path, a folder and a missing file all give no path.
    EXPECT_EQ(agent::local_chat_gguf_path(s), std::nullopt) << p;
  }
  s.command_planner_gguf_path = (d / "model.gguf").string();
  s.use_gguf_for_local_chat = false;
  // With the flag off there is no path, even when the file exists.
  EXPECT_EQ(agent::local_chat_gguf_path(s), std::nullopt);
}

TEST(AgentSettings, ThroughTarnelInvoke) {
  TempHome home;
  // A separate invocation writes into the temporary home, and the next one reads the saved mode
  // back.
  InvokeResult r = invoke_tool("set_trust_mode", R"({"mode":"yolo"})");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("\"trustMode\":\"yolo\""), std::string::npos) << r.out;
  r = invoke_tool("get_agent_settings");
  EXPECT_NE(r.out.find("\"trustMode\":\"yolo\""), std::string::npos) << r.out;
}
