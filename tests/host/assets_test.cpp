#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "host/asset_scope.hpp"
#include "host/assets.hpp"
#include "support/support.hpp"

using namespace tarnel::host;
using tarnel::testing::TempDir;
using tarnel::testing::read_text;
using tarnel::testing::write_text;
namespace fs = std::filesystem;

// There must be one table entry per regular file under TARNEL_UI_DIST, and each must decompress to
// that file's bytes. Entry paths begin with '/', which substr(1) drops before joining them to the
// folder.
TEST(PageAssets, EveryEmbeddedFileDecompressesToTheBuiltPage) {
  auto table = embedded_assets();
  ASSERT_FALSE(table.empty());
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(TARNEL_UI_DIST))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(table.size(), files);
  for (const auto& a : table) {
    auto bytes = decompress_asset(a);
    ASSERT_TRUE(bytes) << a.path;
    EXPECT_EQ(*bytes, read_text(fs::path(TARNEL_UI_DIST) / std::string(a.path).substr(1))) << a.path;
    EXPECT_LT(a.size, a.original_size + 16) << a.path;
  }
}

// Exact, case-sensitive matches return their own entry. Anything else, including "/" and "", falls
// back to /index.html. A table without /index.html gives null.
TEST(PageAssets, UnknownPathsGiveTheEntryDocument) {
  static const unsigned char x[] = {0};
  EmbeddedAsset table[] = {{"/assets/app.js", x, 1, 1}, {"/index.html", x, 1, 1}, {"/icon.svg", x, 1, 1}};
  EXPECT_STREQ(resolve_page_asset(table, "/assets/app.js")->path, "/assets/app.js");
  EXPECT_STREQ(resolve_page_asset(table, "/icon.svg")->path, "/icon.svg");
  for (const char* p : {"/", "", "/settings", "/assets/missing.js", "/ICON.SVG", "/index.html"})
    EXPECT_STREQ(resolve_page_asset(table, p)->path, "/index.html") << p;
  EmbeddedAsset no_index[] = {{"/a.js", x, 1, 1}};
  EXPECT_EQ(resolve_page_asset(no_index, "/b"), nullptr);
}

// Bytes that are not a valid compressed stream must give an empty result rather than partial data.
TEST(PageAssets, DamagedDataIsReportedNotServed) {
  static const unsigned char junk[] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(decompress_asset({"/x", junk, sizeof junk, 10}));
}

// The extension is matched case-insensitively, and only the last one counts. /x.tar.gz is typed by
// .gz. The dot in /dir.d/file sits in a folder name, so the file has no extension. Both fall to
// the octet-stream default.
TEST(PageAssets, MimeTypes) {
  std::map<std::string, std::string> cases = {
      {"/index.html", "text/html"},          {"/assets/index-Ab1.js", "text/javascript"},
      {"/a.MJS", "text/javascript"},         {"/assets/x.css", "text/css"},
      {"/icon.svg", "image/svg+xml"},        {"/f/inter.woff2", "font/woff2"},
      {"/p.PNG", "image/png"},               {"/home/u/photo.jpeg", "image/jpeg"},
      {"/noext", "application/octet-stream"}, {"/dir.d/file", "application/octet-stream"},
      {"/x.tar.gz", "application/octet-stream"}};
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

TEST(AssetAddress, DecodesThePathOfAnAssetAddress) {
  EXPECT_EQ(asset_address_path("asset://localhost/%2Fhome%2Fu%2Fa%20b%23.png"), "/home/u/a b#.png");
  EXPECT_EQ(asset_address_path("asset://localhost//tmp/x.png"), "/tmp/x.png");
  EXPECT_EQ(asset_address_path("asset://localhost/%2Ftmp%2Fx.png?v=1"), "/tmp/x.png");
  EXPECT_EQ(asset_address_path("asset://localhost/%2F%C3%BCber.png"), "/\xC3\xBC" "ber.png");
  for (const char* bad : {"asset://localhost/", "asset://localhost/rel%2Fx", "asset://other/%2Ftmp%2Fx",
                          "tarnel://localhost/%2Ftmp", "asset://localhost/%2Ftmp%2", "asset://localhost/%2Ftmp%zz",
                          "asset://localhost/%2Ftmp%00x"})
    EXPECT_FALSE(asset_address_path(bad)) << bad;
}

class AssetScopeTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path home = dir / "home", outside = dir / "outside";
  AssetScope scope;
  void SetUp() override {
    fs::create_directories(home / "sub");
    fs::create_directories(outside);
    write_text(home / "sub" / "pic.png", "png");
    write_text(outside / "secret.txt", "secret");
    fs::create_symlink(outside / "secret.txt", home / "out-link");
    fs::create_symlink(home / "sub" / "pic.png", home / "in-link.png");
    fs::create_directory_symlink(outside, home / "out-dir");
    ::mkfifo((home / "fifo").c_str(), 0600);
    scope.roots = {home};
  }
  // Closes any descriptor the open produced, so repeated probes don't leak file handles.
  int status(const fs::path& p) {
    AssetFile f = open_asset_file(scope, p.string());
    if (f.fd >= 0) ::close(f.fd);
    return f.status;
  }
};

TEST_F(AssetScopeTest, ServesRegularFilesInsideOnly) {
  AssetFile f = open_asset_file(scope, (home / "sub" / "pic.png").string());
  ASSERT_EQ(f.status, 200);
  EXPECT_EQ(f.size, 3u);
  EXPECT_EQ(f.mime, "image/png");
  ::close(f.fd);

  // Links are judged by their targets. in-link.png resolves inside and is served, while out-link
  // and out-dir resolve outside and are refused. A missing file inside a root gives 404, but a
  // missing file outside gives 403. Directories, the pipe, / and relative paths all give 403.
  struct Case {
    fs::path path;
    int status;
  } cases[] = {
      {home / "in-link.png", 200},
      {home / "sub" / ".." / "sub" / "pic.png", 200},
      {outside / "secret.txt", 403},
      {home / ".." / "outside" / "secret.txt", 403},
      {home / "out-link", 403},
      {home / "out-dir" / "secret.txt", 403},
      {home / "sub", 403},
      {home / "fifo", 403},
      {home, 403},
      {home / "missing.png", 404},
      {home / "sub" / "pic.png" / "x", 404},
      {outside / "missing.png", 403},
      {"/", 403},
      {"relative/pic.png", 403},
  };
  for (const auto& c : cases) EXPECT_EQ(status(c.path), c.status) << c.path;
}

// TempHome redirects the home folder. The first root is then the app's data folder under
// .local/share, and the third is home itself, both lexically normalized.
TEST_F(AssetScopeTest, DefaultScopeCoversAppDataTempAndHome) {
  tarnel::testing::TempHome th;
  AssetScope s = default_asset_scope();
  ASSERT_EQ(s.roots.size(), 3u);
  EXPECT_EQ(s.roots[0], (th.home() / ".local/share/com.tarnelstudio.tarnel").lexically_normal());
  EXPECT_EQ(s.roots[2], th.home().lexically_normal());
}
