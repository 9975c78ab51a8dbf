// The elevated command: approval first, then the form checks, then the refusal.
#include "agent/hitl_token.hpp"
#include "gate_support.hpp"

using namespace tarnel;
using namespace tarnel::gates_test;

namespace {

// The answer once approval and every form check pass: elevation is refused outright.
const std::string kUnsupported =
    R"({"code":"elevation_unsupported","message":"Administrative elevation is not supported on Linux.","hint":"Run the command in an elevated shell or Terminal window.","retryable":false})";

// Builds a form-check refusal that carries the raw command as quoted detail.
std::string form(const std::string& message, const std::string& detail) {
  return R"({"code":"safety_blocked","message":")" + message + R"(","detail":)" + json::quote(detail) +
         R"(,"hint":"Prefer fs_write in the agent, or run elevated commands manually in Terminal.","retryable":false})";
}

struct Elevated : GateFixture {
  std::string run(const Json& args) {
    Outcome o = h->call("execute_elevated_command", args);
    // Every call is expected to fail, even one that passes all the checks.
    EXPECT_FALSE(o.ok) << "the elevated command never succeeds";
    return o.text;
  }
};

}  // namespace

TEST_F(Elevated, FormChecksAndRefusal) {
  const std::string chain = "Elevated commands cannot chain operators (;, &&, ||, |). Run one command at a time.";
  const std::string subst = "Elevated commands cannot contain command substitution.";
  // "echo " plus 3,995 characters is 4,000; one more is over the limit.
  const std::string at_limit = "echo " + std::string(3995, 'x');
  const std::string too_long = "echo " + std::string(3996, 'x');
  struct Case {
    std::string command, answer;
  };
  // A single & is allowed, while ;, &&, || and | are refused, as are $( ), backticks, <( ) and ${
  // }; a NUL gets the newline message. The blank row's detail keeps its untrimmed text, padding
  // around a command at the limit is trimmed before the length check, and a too-long command's
  // detail is cut to its first 200 characters.
  const std::vector<Case> cases = {
      {"echo Success", kUnsupported},
      {"a & b", kUnsupported},
      {"  \t", form("Command cannot be empty.", "  \t")},
      {"ls | grep x", form(chain, "ls | grep x")},
      {"a && b", form(chain, "a && b")},
      {"a; b", form(chain, "a; b")},
      {"echo $(id); ls", form(subst, "echo $(id); ls")},
      {"echo `id`", form(subst, "echo `id`")},
      {"cat <(ls)", form(subst, "cat <(ls)")},
      {"echo ${HOME}", form(subst, "echo ${HOME}")},
      {"echo a\nb", form("Elevated commands cannot contain newlines.", "echo a\nb")},
      {std::string("echo a\0b", 8), form("Elevated commands cannot contain newlines.", std::string("echo a\0b", 8))},
      {"  " + at_limit + "  ", kUnsupported},
      {too_long, form("Command is too long for elevated execution.", too_long.substr(0, 200))},
  };
  for (const auto& c : cases) EXPECT_EQ(run({{"command", c.command}}), c.answer) << c.command.substr(0, 40);
}

TEST_F(Elevated, ApprovalComesFirst) {
  // A flagged command without a token is refused by the gate, before the form checks.
  EXPECT_EQ(run({{"command", "sudo a; b"}}),
            R"({"code":"safety_blocked","message":"Administrative privilege escalation requested.","detail":"sudo a; b","hint":"Review and approve in Vara Zodi.","retryable":false})");
  // A bare hitlApproved flag is not accepted in place of a signed token.
  EXPECT_EQ(run({{"command", "sudo ls"}, {"hitlApproved", true}}),
            R"({"code":"safety_blocked","message":"Unsigned HITL approval is not accepted.","detail":"sudo ls","hint":"Approve via Vara Zodi in the app UI to obtain a signed approval token.","retryable":false})");

  // A shell_run token does not serve the elevated command.
  Outcome shell = h->call("issue_hitl_approval_token", {{"command", "sudo ls"}, {"scope", "shell_run"}});
  ASSERT_TRUE(shell.ok) << shell.text;
  EXPECT_EQ(run({{"command", "sudo ls"}, {"approvalToken", Json::parse(shell.text)}}),
            refusal("safety_blocked", "Approval token scope mismatch.", "Approve the command again in Vara Zodi."));

  // A valid elevated token passes the gate and is spent, and the command is still refused.
  Outcome elev = h->call("issue_hitl_approval_token", {{"command", "sudo ls"}, {"scope", "elevate"}});
  ASSERT_TRUE(elev.ok) << elev.text;
  const Json token = Json::parse(elev.text);
  // A token issued for "sudo ls" matches the padded " sudo ls ", and it is spent even though the
  // command is then refused.
  EXPECT_EQ(run({{"command", " sudo ls "}, {"approvalToken", token}}), kUnsupported);
  // Reusing the same token is refused as already used.
  EXPECT_EQ(run({{"command", "sudo ls"}, {"approvalToken", token}}),
            refusal("safety_blocked", "Approval token was already used.", "Approve the command again in Vara Zodi."));
}
