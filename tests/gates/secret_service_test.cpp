// Approval tokens with the program's own credential store (the Secret Service
// under the test session), each command in a fresh process as the page would
// meet them across restarts. Skipped where no credential store is reachable.
#include <gtest/gtest.h>

#include "agent/hitl_token.hpp"
#include "agent/path_token.hpp"
#include "app/credentials.hpp"
#include "common/json.hpp"
#include "support/support.hpp"

using namespace tarnel;
using namespace tarnel::testing;
namespace fs = std::filesystem;

namespace {
std::optional<std::string> store_unavailable() {
  credentials::set_backend(nullptr);
  auto r = credentials::read_credential(agent::kHitlSecretAccount);
  if (!r) return r.error();
  return std::nullopt;
}
}  // namespace

TEST(GatesWithCredentialStore, TokensSignedWithStoredSecrets) {
  if (auto why = store_unavailable()) GTEST_SKIP() << "no credential store: " << *why;
  TempHome home;

  InvokeResult issued = invoke_tool("issue_hitl_approval_token", R"({"command":"sudo ls","scope":"elevated"})");
  ASSERT_EQ(issued.exit_code, 0) << issued.out;
  const std::string token = Json::parse(issued.out).get<std::string>();
  const std::string secret = credentials::read_credential(agent::kHitlSecretAccount).value();
  EXPECT_EQ(secret.size(), 64u);

  // Another process verifies the signature with the stored secret.
  InvokeResult run = invoke_tool("execute_elevated_command",
                                 Json{{"command", "sudo ls"}, {"approvalToken", token}}.dump());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find("\"code\":\"elevation_unsupported\""), std::string::npos) << run.out;

  // A tampered signature is refused.
  std::string bad = token;
  bad.back() = bad.back() == '0' ? '1' : '0';
  run = invoke_tool("execute_elevated_command", Json{{"command", "sudo ls"}, {"approvalToken", bad}}.dump());
  EXPECT_NE(run.out.find("Approval token signature mismatch."), std::string::npos) << run.out;

  // Path tokens use their own secret.
  fs::create_directories(home.home() / "ws");
  ASSERT_EQ(invoke_tool("set_workspace_root", Json{{"path", (home.home() / "ws").string()}}.dump()).exit_code, 0);
  InvokeResult path = invoke_tool("issue_path_gate_token", R"({"path":"/etc/hostname","scope":"read"})");
  ASSERT_EQ(path.exit_code, 0) << path.out;
  const std::string path_secret = credentials::read_credential(agent::kPathSecretAccount).value();
  EXPECT_EQ(path_secret.size(), 64u);
  EXPECT_NE(path_secret, secret);
  agent::PathTokenState state;
  auto ok = agent::verify_path_token("/etc/hostname", home.home() / "ws", false, state, false,
                                     Json::parse(path.out).get<std::string>(), false);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error());
}
