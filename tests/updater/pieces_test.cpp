// The updater's pieces without a network: versions, dates, channel
// addresses, keys and signatures made by the minisign tool.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/updater.hpp"
#include "support/support.hpp"
#include "updater/updater_fixture.hpp"

namespace tarnel {
namespace {

using namespace tarnel::testing;
namespace up = tarnel::updater;

// Each adjacent pair is checked in both directions, which catches a comparator that gives the same
// sign either way. The list covers numeric rather than text order (0.1.9 before 0.1.10), numeric
// pre-release parts before alphanumeric ones, a shorter pre-release before a longer one with the
// same prefix, pre-releases before their release, and an accepted leading v.
TEST(UpdaterVersion, OrdersBySemanticVersionRules) {
  // Each version orders strictly before the next one.
  const char* ordered[] = {"0.1.0",       "0.1.9",       "0.1.10",     "0.2.0-1",     "0.2.0-2",     "0.2.0-10",
                           "0.2.0-alpha", "0.2.0-alpha.1", "0.2.0-alpha.beta", "0.2.0-beta", "0.2.0", "v0.2.1",
                           "1.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = up::parse_version(ordered[i]);
    auto b = up::parse_version(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(up::compare_versions(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(up::compare_versions(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  auto x = up::parse_version("1.2.3+build.5"), y = up::parse_version("1.2.3");
  ASSERT_TRUE(x && y);
  EXPECT_EQ(up::compare_versions(*x, *y), 0);  // build metadata does not order
  // The parsed text keeps the version without the leading v, which is the form the update check
  // reports.
  EXPECT_EQ(up::parse_version("v0.3.0")->text, "0.3.0");
  // Refused inputs include too few or too many parts, leading zeros in numeric parts, empty
  // pre-release or build parts, surrounding spaces, and a twenty-digit major number.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "x.y.z",
                          "1.2.3 ", " 1.2.3", "99999999999999999999.0.0"})
    EXPECT_FALSE(up::parse_version(bad)) << '"' << bad << '"';
}

// The cases show the accepted forms and how they are written. A T, t or space may separate date
// and time, and Z may be lower case. The hour loses its leading zero. Trailing zeros of the
// fraction are trimmed, but at least one digit is kept, so .120 becomes .12 and no fraction
// becomes .0. The fraction is cut to nine digits. The offset gains seconds, and -00:00 is written
// +00:00:00.
TEST(UpdaterDate, WrittenWithOffsetAndTrimmedFraction) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2025-01-15T08:30:00Z", "2025-01-15 8:30:00.0 +00:00:00"},
      {"2025-01-15t08:30:00z", "2025-01-15 8:30:00.0 +00:00:00"},
      {"2025-01-15 08:30:00Z", "2025-01-15 8:30:00.0 +00:00:00"},
      {"2024-02-29T23:05:09.120+02:00", "2024-02-29 23:05:09.12 +02:00:00"},
      {"2025-06-01T00:00:07.000000001-05:30", "2025-06-01 0:00:07.000000001 -05:30:00"},
      {"2025-06-01T10:00:00.1234567891234Z", "2025-06-01 10:00:00.123456789 +00:00:00"},
      {"2025-06-01T10:00:00-00:00", "2025-06-01 10:00:00.0 +00:00:00"},
  };
  for (const auto& c : cases) {
    auto got = up::format_release_date(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
  // Refused inputs include a missing time or offset, month 13, February 29 in the non-leap year
  // 2025, hour 24, an empty fraction, a one-digit offset hour, a trailing space and prose.
  for (const char* bad : {"", "2025-01-15", "2025-01-15T08:30:00", "2025-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                          "2025-01-15T24:00:00Z", "2025-01-15T08:30:00.Z", "2025-01-15T08:30:00+2:00",
                          "2025-01-15T08:30:00Z ", "15 January 2025"})
    EXPECT_FALSE(up::format_release_date(bad)) << bad;
}

TEST(UpdaterEndpoint, ChannelChoosesTheFeed) {
  const std::string page = "https://github.com/tarnelstudio/tarnel";
  const std::string stable = page + "/releases/latest/download/latest.json";
  const std::string beta = page + "/releases/download/v0.1.0-alpha/latest.json";
  struct Case {
    const char* channel;
    const std::string& feed;
  } cases[] = {{"stable", stable}, {"beta", beta},  {"Beta", beta},      {"BETA", beta},
               {"beta ", stable},  {" beta", stable}, {"betas", stable}, {"", stable}, {"nightly", stable}};
  for (const auto& c : cases) {
    auto got = up::update_endpoint_for_channel(c.channel, page);
    ASSERT_TRUE(got) << c.channel;
    EXPECT_EQ(*got, c.feed) << '"' << c.channel << '"';
  }
  // The project's own configuration names the stable feed as its endpoint.
  auto project = up::project_settings();
  EXPECT_EQ(project.release_page, page);
  EXPECT_EQ(project.endpoints, std::vector<std::string>{stable});
  // This version, 0.2.0-1, is the currentVersion and User-Agent version that the release-server
  // tests expect.
  EXPECT_EQ(project.version, "0.2.0-1");

  // An empty release page cannot yield an endpoint, and the error names the problem.
  auto bad = up::update_endpoint_for_channel("stable", "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid updater endpoint: ")) << bad.error();
}

TEST(UpdaterKey, ProjectKeyIsTheCommittedMinisignKey) {
  std::string pub = read_text(fs::path(TARNEL_SOURCE_DIR) / "resources/updater/tarnel-updates.pub");
  std::string configured = up::project_settings().pubkey;
  // The setting is the Base64 text of the whole committed .pub file, and pubkey.txt must hold that
  // same text.
  EXPECT_EQ(configured.size(), 152u);
  EXPECT_EQ(configured, up::base64_encode(pub));
  EXPECT_EQ(read_text(fs::path(TARNEL_SOURCE_DIR) / "resources/updater/pubkey.txt"), configured);
  EXPECT_TRUE(up::decode_public_key(configured));
  // Refused keys are empty text, text that is not Base64, and valid Base64 whose content is not a
  // key.
  for (const char* bad : {"", "not base64!", "aGVsbG8=" /* "hello" */})
    EXPECT_FALSE(up::decode_public_key(bad)) << bad;
}

TEST(UpdaterSignature, ChecksMinisignSignatures) {
  TempDir dir;
  auto mine = make_key_pair(dir.path(), "mine");
  auto other = make_key_pair(dir.path(), "other");
  auto key = up::decode_public_key(mine.pubkey_setting);
  ASSERT_TRUE(key) << key.error();
  write_text(dir / "pkg", "package bytes");
  write_text(dir / "pkg2", "other bytes");

  // Both signature forms that minisign writes must verify. Changing only the last byte of the
  // content must then fail with the mismatch text.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    std::string sig = sign_file(dir / "pkg", mine, legacy);
    EXPECT_TRUE(up::verify_signature(*key, sig, "package bytes"));
    auto tampered = up::verify_signature(*key, sig, "package bytez");
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error(), "the package's signature does not match the package");
  }
  // A signature from a different key pair is reported as made with another key, not as a content
  // mismatch.
  auto foreign = up::verify_signature(*key, sign_file(dir / "pkg", other), "package bytes");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().starts_with("the package's signature was made with another key")) << foreign.error();

  // A trusted comment changed after signing is refused.
  std::string text = *up::base64_decode(sign_file(dir / "pkg", mine));
  auto at = text.find("\ntrusted comment: ") + 1;
  std::string forged = text.substr(0, at) + "trusted comment: forged\n" + text.substr(text.find('\n', at) + 1);
  auto r = up::verify_signature(*key, up::base64_encode(forged), "package bytes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the package's signature has a trusted comment that was not signed");

  // Empty text, text that is not Base64, and Base64 of a comment plus one short line are all
  // refused.
  EXPECT_FALSE(up::verify_signature(*key, "", "package bytes"));
  EXPECT_FALSE(up::verify_signature(*key, "%%%", "package bytes"));
  EXPECT_FALSE(up::verify_signature(*key, up::base64_encode("untrusted comment: x\nabc\n"), "package bytes"));
}

TEST(UpdaterRestart, ExecKeepsTheArgumentsAndNamesItsFailure) {
  TempDir dir;
  // The executable path must name the same file as /proc/self/exe, though the two paths may be
  // written differently.
  auto self = up::current_executable();
  ASSERT_TRUE(self) << self.error();
  EXPECT_TRUE(fs::equivalent(*self, "/proc/self/exe"));

  fs::path script = dir / "next";
  fs::path out = dir / "args";
  // The script writes each argument it receives on its own line into the args file.
  write_text(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  // exec_program runs in a child because on success it replaces the process. _exit(99) is reached
  // only if it returns, so exit status 0 proves the script ran.
  pid_t pid = fork();
  if (pid == 0) {
    up::exec_program(script);
    _exit(99);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // This process's own arguments (after the program name) reached the new program.
  std::string cmdline = read_text("/proc/self/cmdline"), expected;
  for (size_t start = cmdline.find('\0') + 1; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    expected += cmdline.substr(start, end - start) + "\n";
    start = end + 1;
  }
  EXPECT_EQ(read_text(out), expected);

  // For a missing file, exec_program returns instead of replacing the process, with text that
  // names the OS error and its number.
  std::string why = up::exec_program(dir / "missing");
  EXPECT_NE(why.find("cannot be started: No such file or directory (os error 2)"), std::string::npos) << why;
}

}  // namespace
}  // namespace tarnel
