// The update commands against a real HTTPS release server on loopback:
// manifests, channels, downloads, signatures made by the minisign tool, and
// the replacement of a temporary copy of an executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include "app/headless.hpp"
#include "app/updater.hpp"
#include "llm/http_client.hpp"
#include "updater/updater_fixture.hpp"

namespace tarnel {
namespace {

using namespace tarnel::testing;
namespace up = tarnel::updater;
using namespace std::chrono_literals;

// kStable and kBeta are the paths of the two channel feeds below the release page set in SetUp.
// They match the feeds chosen by update_endpoint_for_channel.
constexpr const char* kStable = "/tarnelstudio/tarnel/releases/latest/download/latest.json";
constexpr const char* kBeta = "/tarnelstudio/tarnel/releases/download/v0.1.0-alpha/latest.json";
// kPackage is the route of the Linux package that manifest() lists for linux-x86_64.
constexpr const char* kPackage = "/downloads/tarnel-linux-x86_64";
// These are the installed executable's bytes before any update; expect_old_program_intact compares
// against them.
const std::string kOldProgram = std::string("\x7f" "ELF") + " the installed build";

// FakeRestart records each executable the updater asks to restart and returns error text instead
// of replacing the process, so the install command comes back with an answer. The mutex guards
// calls because an install may run on another thread, as in OneInstallAtATime.
struct FakeRestart : up::RestartService {
  std::mutex mu;
  std::vector<fs::path> calls;
  std::string restart(const fs::path& executable) override {
    std::lock_guard lk(mu);
    calls.push_back(executable);
    return "simulated restart";
  }
};

// Each test gets a temp folder holding a test PKI, a signing key pair, a loopback HTTPS server
// double, and a fake installed executable in bin. It also gets updater settings aimed at all of
// these. Routes are written by the test thread and read by the server's request handler, so both
// sides take mu.
class ReleaseServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server double writes to connections the client may have closed.
    std::signal(SIGPIPE, SIG_IGN);
    pki = TestPki::make(dir.path());
    // The HTTP client must trust the test CA, or every TLS handshake with the double would fail.
    http::set_ca_file_for_tests(pki.ca_cert);
    key = make_key_pair(dir.path(), "release");
    // Each request the double receives is answered by route, so later serve calls change replies
    // without restarting the server.
    server = std::make_unique<HttpDouble>([this](const RawRequest& r) { return route(r); }, &pki);

    fs::create_directories(dir / "bin");
    exe = dir / "bin" / "tarnel";
    write_text(exe, kOldProgram);
    // The executable gets mode 0755 so the tests can check that an install keeps the mode.
    fs::permissions(exe, fs::perms(0755));
    // The default package starts like an ELF file and is 40004 bytes long. Its signature is stored
    // in signature for manifest() to embed.
    set_package(std::string("\x7f" "ELF") + std::string(40000, 'n'));

    // Starting from the project settings keeps the version at 0.2.0-1. Only the release page, key,
    // target executable and timeouts are pointed at the test doubles.
    settings = up::project_settings();
    settings.release_page = server->base_url() + "/tarnelstudio/tarnel";
    settings.pubkey = key.pubkey_setting;
    settings.executable = exe;
    settings.check_timeout = 10s;
    settings.download_timeout = 10s;
    settings.download_stall_timeout = 5s;
    // configure sets process-wide state, which is why TearDown restores the project settings and
    // clears the test CA file.
    up::configure(settings);
    // Without a RestartService, install_update refuses to start, as
    // WithoutAWindowNothingIsInstalled shows.
    h.app.provide<up::RestartService>(restart);
  }
  void TearDown() override {
    up::configure(up::project_settings());
    http::set_ca_file_for_tests(std::nullopt);
  }

  // An unknown target gets a 404 reply. A copy of the stored Action is returned while the lock is
  // held.
  Action route(const RawRequest& r) {
    std::lock_guard lk(mu);
    auto it = routes.find(r.target);
    if (it == routes.end()) return Action::text(404, "Not Found");
    return it->second;
  }
  void serve(const std::string& target, Action a) {
    std::lock_guard lk(mu);
    routes[target] = std::move(a);
  }
  // Serves `bytes` as the package and signs them with the release key.
  void set_package(const std::string& bytes, bool legacy = false) {
    write_text(dir / "package", bytes);
    // manifest() reads this signature, so set_package must run before offer for the manifest to
    // carry the new signature.
    signature = sign_file(dir / "package", key, legacy);
    serve(kPackage, Action{Action::Reply, 200, "application/octet-stream", {}, bytes});
  }
  // Only the linux-x86_64 entry points at the package route. The windows-x86_64 entry is a decoy
  // with a placeholder signature.
  Json manifest(const std::string& version) const {
    return Json{{"version", version},
                {"notes", "Faster start-up."},
                {"pub_date", "2025-01-15T08:30:00Z"},
                {"platforms",
                 {{"windows-x86_64", {{"url", server->base_url() + "/downloads/setup.exe"}, {"signature", "eA=="}}},
                  {"linux-x86_64", {{"url", server->base_url() + kPackage}, {"signature", signature}}}}}};
  }
  void offer(const Json& m, const char* feed = kStable) { serve(feed, Action::json(200, m.dump())); }
  // The changes are applied to a copy of the SetUp settings, so successive reconfigure calls do
  // not build on one another.
  void reconfigure(const std::function<void(up::Settings&)>& change) {
    up::Settings s = settings;
    change(s);
    up::configure(s);
  }

  Outcome check(const Json& args = Json::object()) { return h.call("check_for_updates", args); }
  Outcome install(const Json& args = Json::object()) { return h.call("install_update", args); }

  bool requested(const std::string& target) const {
    for (const auto& r : server->requests())
      if (r.target == target) return true;
    return false;
  }
  void expect_old_program_intact() {
    EXPECT_EQ(read_text(exe), kOldProgram);
    EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0755));
    // No temporary file was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "bin"), fs::directory_iterator()), 1);
    std::lock_guard lk(restart->mu);
    EXPECT_TRUE(restart->calls.empty());
  }

  TempDir dir;
  TestPki pki;
  KeyPair key;
  std::unique_ptr<HttpDouble> server;
  std::mutex mu;
  std::map<std::string, Action> routes;
  fs::path exe;
  std::string signature;
  up::Settings settings;
  std::shared_ptr<FakeRestart> restart = std::make_shared<FakeRestart>();
  HeadlessApp h;
};

// These versions are equal to or older than 0.2.0-1, and the linux entry is removed. The check
// still succeeds, so the platform is only looked up when a newer release is offered.
TEST_F(ReleaseServer, NoNewerReleaseIsNoUpdate) {
  // The same version and older ones, whatever else the manifest holds.
  for (const char* version : {"0.2.0-1", "0.2.0-0", "0.1.9", "v0.1.0"}) {
    SCOPED_TRACE(version);
    Json m = manifest(version);
    m["platforms"].erase("linux-x86_64");
    offer(m);
    auto r = check();
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text,
              R"({"available":false,"currentVersion":"0.2.0-1","version":null,"notes":null,"date":null,"channel":"stable"})");
    auto i = install();
    EXPECT_FALSE(i.ok);
    EXPECT_EQ(i.text, "No update available.");
  }
  EXPECT_FALSE(requested(kPackage));
  // The first recorded request is a feed fetch, and its headers are checked.
  auto feed = server->requests().front();
  EXPECT_EQ(feed.method, "GET");
  EXPECT_EQ(feed.header("Accept"), "application/json");
  EXPECT_EQ(feed.header("User-Agent"), "tarnel-updater/0.2.0-1");
  expect_old_program_intact();
}

TEST_F(ReleaseServer, NewerReleaseWithNotesAndDate) {
  offer(manifest("0.2.0"));
  auto r = check();
  ASSERT_TRUE(r.ok) << r.text;
  // The date is the manifest's pub_date as written by format_release_date.
  EXPECT_EQ(r.text,
            R"({"available":true,"currentVersion":"0.2.0-1","version":"0.2.0","notes":"Faster start-up.",)"
            R"("date":"2025-01-15 8:30:00.0 +00:00:00","channel":"stable"})");

  // Notes and date are optional; a leading "v" is not part of the version.
  Json m = manifest("v0.3.0");
  m.erase("pub_date");
  m["notes"] = nullptr;
  offer(m);
  r = check();
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text,
            R"({"available":true,"currentVersion":"0.2.0-1","version":"0.3.0","notes":null,"date":null,"channel":"stable"})");
  EXPECT_FALSE(requested(kPackage));  // a check downloads nothing
}

TEST_F(ReleaseServer, ChannelsReadTheirOwnFeed) {
  offer(manifest("0.3.0"), kStable);
  offer(manifest("0.2.0-2"), kBeta);
  struct Case {
    Json args;
    const char* feed;
    const char* channel;
    const char* version;
  } cases[] = {
      {Json::object(), kStable, "stable", "0.3.0"},
      {{{"channel", nullptr}}, kStable, "stable", "0.3.0"},
      {{{"channel", "stable"}}, kStable, "stable", "0.3.0"},
      {{{"channel", "beta"}}, kBeta, "beta", "0.2.0-2"},
      {{{"channel", "BETA"}}, kBeta, "BETA", "0.2.0-2"},
      {{{"channel", "beta "}}, kStable, "beta ", "0.3.0"},
      {{{"channel", "nightly"}}, kStable, "nightly", "0.3.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = check(c.args);
    ASSERT_TRUE(r.ok) << r.text;
    Json got = Json::parse(r.text);
    EXPECT_EQ(got["channel"], c.channel);
    EXPECT_EQ(got["version"], c.version);
    // The last request must be the chosen feed, which proves each check fetched a feed of its own.
    EXPECT_EQ(server->requests().back().target, c.feed);
  }
}

TEST_F(ReleaseServer, ManifestWithoutThisPlatform) {
  Json m = manifest("0.3.0");
  m["platforms"].erase("linux-x86_64");
  offer(m);
  // Check and install give identical text for a release without this platform.
  const std::string text = "Update check failed: the release 0.3.0 offers no package for platform `linux-x86_64`";
  auto r = check();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, text);
  r = install();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, text);
  expect_old_program_intact();
}

TEST_F(ReleaseServer, BrokenFeedsFailTheCheck) {
  struct Case {
    Action reply;
    std::string expected_prefix;
  } cases[] = {
      {Action::text(404, "Not Found"), "Update check failed: the release feed answered `404 Not Found`"},
      {Action::text(200, "<html>"), "Update check failed: the release manifest is not valid JSON: "},
      {Action::json(200, R"({"version":3})"), "Update check failed: the release manifest has no version text"},
      {Action::json(200, R"({"version":"0.3"})"),
       "Update check failed: the release manifest has a version `0.3` that is not a semantic version"},
      {Action::json(200, Json{{"version", "0.3.0"}, {"pub_date", "yesterday"}}.dump()),
       "Update check failed: the release manifest has a publication date `yesterday` that is not an RFC 3339 date-time"},
      {Action::json(200, std::string(2u << 20, ' ')), "Update check failed: the release feed could not be fetched: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_prefix);
    serve(kStable, c.reply);
    auto r = check();
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.text.starts_with(c.expected_prefix)) << r.text;
  }
}

TEST_F(ReleaseServer, InstallReplacesTheExecutableAndRestarts) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    // The executable is reset on each pass because the previous pass replaced it.
    write_text(exe, kOldProgram);
    fs::permissions(exe, fs::perms(0755));
    std::string package = std::string("\x7f" "ELF") + (legacy ? " legacy" : " prehashed") + std::string(100000, 'x');
    set_package(package, legacy);
    offer(manifest("0.3.0"));
    auto r = install({{"channel", "stable"}});
    // Only a restart that returns (as this double does) lets the command answer.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Update install failed: the update is installed, but the program could not restart: simulated restart");
    EXPECT_EQ(read_text(exe), package);
    EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0755));
    // No temporary file may be left beside the replaced executable.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "bin"), fs::directory_iterator()), 1);
    std::lock_guard lk(restart->mu);
    ASSERT_FALSE(restart->calls.empty());
    // The restart is asked for the canonical path of the executable.
    EXPECT_EQ(restart->calls.back(), fs::canonical(exe));
  }
  auto reqs = server->requests();
  auto download = std::find_if(reqs.begin(), reqs.end(), [](const RawRequest& r) { return r.target == kPackage; });
  ASSERT_NE(download, reqs.end());
  EXPECT_EQ(download->method, "GET");
  EXPECT_EQ(download->header("Accept"), "application/octet-stream");
  EXPECT_EQ(download->header("User-Agent"), "tarnel-updater/0.2.0-1");
}

TEST_F(ReleaseServer, RefusedPackagesLeaveTheProgramAlone) {
  const std::string good = std::string("\x7f" "ELF") + std::string(40000, 'n');
  auto serve_bytes = [&](const std::string& bytes) {
    serve(kPackage, Action{Action::Reply, 200, "application/octet-stream", {}, bytes});
  };
  struct Case {
    const char* name;
    // Each case begins from the SetUp settings and a good package with a matching signature, and
    // arrange then breaks one thing.
    std::function<void()> arrange;  // runs after the good package is served and signed
    std::string expected;           // the whole text, or its start when it ends in "..."
  } cases[] = {
      {"signed with another key",
       [&] {
         auto other = make_key_pair(dir.path(), "other");
         // Only the signature is replaced. The package bytes stay the same, but they are now
         // signed with a different key pair.
         signature = sign_file(dir / "package", other);
       },
       "Update install failed: the package's signature was made with another key (key id ..."},
      {"changed after signing",
       [&] {
         std::string changed = good;
         // Byte 100 lies inside the 40004-byte package, so the content no longer matches its
         // signature.
         changed[100] = 'X';
         serve_bytes(changed);
       },
       "Update install failed: the package's signature does not match the package"},
      {"signature of another package",
       [&] {
         // The signature is genuine but covers good + "old", while the route serves good.
         set_package(good + "old");
         serve_bytes(good);
       },
       "Update install failed: the package's signature does not match the package"},
      {"not a signature", [&] { signature = up::base64_encode("not a signature"); },
       "Update install failed: the package's signature is not a minisign signature"},
      {"not an executable", [&] { set_package("#!/bin/sh\necho hello\n"); },
       "Update install failed: the package is not a Linux executable"},
      {"missing", [&] { serve(kPackage, Action::text(404, "Not Found")); },
       "Update install failed: `Download request failed with status: 404 Not Found`"},
      {"truncated", [&] { serve(kPackage, Action{Action::Cut, 200, "application/octet-stream", {}, good}); },
       "Update install failed: the package could not be downloaded: ..."},
      {"larger than the cap", [&] { reconfigure([](up::Settings& s) { s.max_package_bytes = 1000; }); },
       "Update install failed: the package could not be downloaded: the reply body is larger than 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings are restored first, because a previous case may have lowered max_package_bytes.
    up::configure(settings);
    set_package(good);
    c.arrange();
    offer(manifest("0.3.0"));
    auto r = install();
    EXPECT_FALSE(r.ok);
    if (c.expected.ends_with("...")) {
      EXPECT_TRUE(r.text.starts_with(c.expected.substr(0, c.expected.size() - 3))) << r.text;
    } else {
      EXPECT_EQ(r.text, c.expected);
    }
    expect_old_program_intact();
  }

  // A package address that is not https is not fetched.
  up::configure(settings);
  set_package(good);
  Json m = manifest("0.3.0");
  // The plain http address targets the same server. A request count of before + 1 shows that only
  // the feed was fetched.
  std::string plain = "http://127.0.0.1:" + std::to_string(server->port()) + kPackage;
  m["platforms"]["linux-x86_64"]["url"] = plain;
  offer(m);
  size_t before = server->requests().size();
  auto r = install();
  EXPECT_EQ(r.text, "Update install failed: the package address must be an https address, not " + plain);
  EXPECT_EQ(server->requests().size(), before + 1);  // the feed only
  expect_old_program_intact();
}

TEST_F(ReleaseServer, RedirectsOfTheReleasePageAreFollowedToHttpsOnly) {
  // The release page sends the feed and the package on to where they are
  // stored, relative or absolute.
  auto redirect = [](int status, const std::string& to) {
    return Action{Action::Reply, status, "text/html", {{"Location", to}}, ""};
  };
  const std::string stored_feed = "/storage/feed/latest.json";
  const std::string stored_package = "/storage/package";
  Json m = manifest("0.3.0");
  // The feed is redirected with a relative target, and the package with an absolute https target.
  serve(kStable, redirect(302, stored_feed));
  serve(stored_feed, Action::json(200, m.dump()));
  serve(kPackage, redirect(301, server->base_url() + stored_package));
  serve(stored_package, Action{Action::Reply, 200, "application/octet-stream", {}, read_text(dir / "package")});
  auto r = check();
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(Json::parse(r.text)["version"], "0.3.0");
  r = install();
  EXPECT_EQ(r.text, "Update install failed: the update is installed, but the program could not restart: simulated restart");
  EXPECT_EQ(read_text(exe), read_text(dir / "package"));

  // Away from https, or round in circles: refused.
  write_text(exe, kOldProgram);
  fs::permissions(exe, fs::perms(0755));
  // Clearing the recorded restarts lets the final expect_old_program_intact check only the refused
  // cases below.
  restart->calls.clear();
  const std::string plain = "http://127.0.0.1:" + std::to_string(server->port()) + stored_feed;
  serve(kStable, redirect(307, plain));
  r = check();
  EXPECT_EQ(r.text, "Update check failed: the release feed is redirected to " + plain + ", which is not an https address");
  // A feed that redirects to itself is followed until the 10-redirect limit ends the fetch.
  serve(kStable, redirect(302, kStable));
  r = check();
  EXPECT_EQ(r.text, "Update check failed: the release feed could not be fetched: more than 10 redirects");
  serve(kStable, Action::json(200, m.dump()));
  // The package route now redirects to plain http, and the install must refuse before any bytes
  // are written.
  serve(kPackage, redirect(308, "http://127.0.0.1:" + std::to_string(server->port()) + stored_package));
  r = install();
  EXPECT_TRUE(r.text.starts_with("Update install failed: the package is redirected to http://")) << r.text;
  expect_old_program_intact();
}

TEST_F(ReleaseServer, ServerThatNeverAnswersEndsInTheTimeOut) {
  // The feed never answers.
  reconfigure([](up::Settings& s) { s.check_timeout = 300ms; });
  serve(kStable, Action::of(Action::Hang));
  auto r = check();
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.starts_with("Update check failed: the release feed could not be fetched: Operation timed out"))
      << r.text;

  // The package never answers.
  reconfigure([](up::Settings& s) { s.download_timeout = 500ms; });
  offer(manifest("0.3.0"));
  serve(kPackage, Action::of(Action::Hang));
  r = install();
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.starts_with("Update install failed: the package could not be downloaded: Operation timed out"))
      << r.text;
  expect_old_program_intact();

  // The package stops arriving after its first bytes: the stall limit ends
  // the download long before the total time limit.
  reconfigure([](up::Settings& s) {
    s.download_timeout = 120s;
    s.download_stall_timeout = 1s;
  });
  serve(kPackage, Action{Action::HangAfterHeaders, 200, "application/octet-stream", {}, "\x7f" "ELF"});
  r = install();
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.starts_with("Update install failed: the package could not be downloaded: Operation too slow"))
      << r.text;
  expect_old_program_intact();
}

TEST_F(ReleaseServer, OneInstallAtATime) {
  // A 3 s timeout bounds how long the first install keeps its claim on installing.
  reconfigure([](up::Settings& s) { s.download_timeout = 3s; });
  offer(manifest("0.3.0"));
  serve(kPackage, Action::of(Action::Hang));
  auto first = std::async(std::launch::async, [&] { return install(); });
  // The loop polls for up to 500 × 10 ms = 5 s, until the first install has reached the download.
  // This ensures the second call overlaps it.
  for (int i = 0; i < 500 && !requested(kPackage); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(requested(kPackage));

  auto second = install();
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.text, "Update install failed: another update is being installed.");
  // The first install ends in its own download timeout, unaffected by the refused second call.
  auto r = first.get();
  EXPECT_TRUE(r.text.starts_with("Update install failed: the package could not be downloaded: Operation timed out"))
      << r.text;
  expect_old_program_intact();

  // Once it has ended, the next install goes ahead.
  set_package(std::string("\x7f" "ELF") + " next");
  offer(manifest("0.3.0"));
  r = install();
  EXPECT_EQ(r.text, "Update install failed: the update is installed, but the program could not restart: simulated restart");
  EXPECT_EQ(read_text(exe), std::string("\x7f" "ELF") + " next");
}

TEST_F(ReleaseServer, WithoutAWindowNothingIsInstalled) {
  offer(manifest("0.3.0"));
  // This app has no RestartService, so the install is refused before any package is requested.
  HeadlessApp bare;  // like tarnel-invoke: no host restart service
  auto r = bare.call("install_update", Json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Update install failed: this program cannot restart itself; install the update from the Tarnel window.");
  EXPECT_FALSE(requested(kPackage));
  expect_old_program_intact();
}

// Each misconfiguration must fail both commands with the same prefix. The empty request list at
// the end shows that settings are checked before any network access, even though a manifest is
// offered.
TEST_F(ReleaseServer, MisconfiguredUpdater) {
  struct Case {
    std::function<void(up::Settings&)> change;
    std::string expected_prefix;
  } cases[] = {
      {[&](up::Settings& s) { s.release_page = "http://127.0.0.1:" + std::to_string(server->port()) + "/a/b"; },
       "Updater misconfigured: the update feed must be an https address, not http://127.0.0.1:"},
      {[](up::Settings& s) { s.release_page = ""; }, "Invalid updater endpoint: "},
      {[](up::Settings& s) { s.pubkey = ""; },
       "Updater build failed: the configured public key cannot be used: no public key is configured"},
      {[](up::Settings& s) { s.pubkey = "not a key"; },
       "Updater build failed: the configured public key cannot be used: it is not Base64 text"},
      {[](up::Settings& s) { s.pubkey = up::base64_encode("untrusted comment: x\nRWQ=\n"); },
       "Updater build failed: the configured public key cannot be used: it is not a minisign public key"},
      {[](up::Settings& s) { s.version = "0.2"; }, "Updater build failed: the program's version `0.2` is not a semantic version"},
  };
  offer(manifest("0.3.0"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_prefix);
    reconfigure(c.change);
    for (const char* command : {"check_for_updates", "install_update"}) {
      auto r = h.call(command, Json::object());
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(r.text.starts_with(c.expected_prefix)) << r.text;
    }
  }
  EXPECT_TRUE(server->requests().empty());
  expect_old_program_intact();
}

}  // namespace
}  // namespace tarnel
