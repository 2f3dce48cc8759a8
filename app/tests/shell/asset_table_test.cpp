/*
 * Compares the asset table built into the program with the interface build on disk, then checks
 * lookup and serving on small tables made here. The disk is the reference: files_on_disk() reads
 * each file of the build directory, and the tests compare keys, decompressed bytes and script
 * hashes with it. The tables made here hold strings compressed by brotli(), so each case controls
 * which streams are whole and which paths exist. Nothing is shared between tests except the
 * embedded table, which they only read.
 */
#include "shell/asset_table.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/files.h"
#include "shell/serve_interface.h"

namespace velkor::app {
namespace {

constexpr std::size_t kMaxFile = 64 * 1024 * 1024;

std::string brotli(std::string_view bytes) {
  // `size` is the room on the way in and the number of bytes written on the way out, which is why
  // the string is cut to it afterwards.
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// The interface's build as the table should hold it: URL path to bytes.
std::map<std::string, std::string> files_on_disk() {
  std::map<std::string, std::string> files;
  const std::filesystem::path root = VELKOR_UI_BUILD_DIR;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_directory()) continue;
    auto bytes = common::read_bounded_regular_file(entry.path(), kMaxFile);
    // A fatal ASSERT cannot be used in a function that returns a value, so an unreadable file
    // fails the test here and goes on as empty bytes.
    EXPECT_TRUE(bytes) << entry.path();
    // The generic form has forward slashes on every platform, so `_app/a.js` under the root
    // becomes the key `/_app/a.js`.
    files["/" + std::filesystem::relative(entry.path(), root).generic_string()] = bytes.value_or("");
  }
  return files;
}

// The map iterates in byte order, so comparing the two key lists in sequence catches a missing,
// extra, repeated or misplaced entry at once.
TEST(AssetTable, HoldsExactlyTheInterfaceBuild) {
  const auto files = files_on_disk();
  ASSERT_TRUE(files.contains("/index.html"));
  const auto& table = AssetTable::embedded();
  std::vector<std::string> keys;
  for (const auto& entry : table.entries()) keys.emplace_back(entry.key);
  std::vector<std::string> disk_keys;
  for (const auto& [key, bytes] : files) disk_keys.push_back(key);
  // Same keys, in ascending byte order.
  EXPECT_EQ(keys, disk_keys);
  for (const auto& [key, bytes] : files) {
    auto found = table.lookup(key);
    ASSERT_TRUE(found) << key;
    // Compared inside EXPECT_TRUE so that a mismatch prints the key and not the contents of both
    // files.
    EXPECT_TRUE(*found == bytes) << key;
  }
  // Lookup is exact: the default page, a missing slash, a prefix, a trailing slash, other case and
  // a directory all find nothing. Falling back is left to serve_interface().
  for (const auto* absent : {"", "/", "index.html", "/index.htm", "/index.html/", "/INDEX.HTML", "/_app"}) {
    EXPECT_FALSE(table.lookup(absent)) << absent;
  }
}

TEST(AssetTable, ScriptHashesAreTheSortedDigestsOfEveryScript) {
  std::vector<std::string> expected;
  for (const auto& [key, bytes] : files_on_disk()) {
    if (!key.ends_with(".js")) continue;
    expected.push_back("'sha256-" + common::encode_base64(common::sha256(common::as_bytes(bytes)).value()) +
                       "'");
  }
  // Without this, a build with no scripts would let two empty lists compare equal.
  ASSERT_FALSE(expected.empty());
  // The loop above runs in path order, while the table gives its hashes in the order of their
  // text.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> hashes;
  for (auto hash : AssetTable::embedded().script_hashes("/index.html")) hashes.emplace_back(hash);
  EXPECT_EQ(hashes, expected);
  // A 32-byte digest is 44 characters of base64; with `sha256-` (7) and the two quotes that makes
  // 53.
  for (const auto& hash : hashes) EXPECT_EQ(hash.size(), 53u) << hash;
}

TEST(AssetTable, AStreamThatDoesNotDecompressWholeGivesNothing) {
  const std::string page = "<!doctype html><title>Velkor</title>" + std::string(10000, 'x');
  const std::string good = brotli(page);
  // Shows that the whole stream decompresses, so the failures below come from the damage done to
  // it.
  ASSERT_EQ(decompress_brotli(good), page);
  const std::string empty = brotli("");
  const std::string truncated = good.substr(0, good.size() / 2);
  const std::string trailing = good + "x";
  const std::string garbage = "\xff\xff\xff\xff not a brotli stream";
  const AssetEntry entries[] = {
      {"/empty", empty},       {"/garbage", garbage},     {"/good", good},
      {"/trailing", trailing}, {"/truncated", truncated},
  };
  const AssetTable table(entries, {});
  // An empty file is a valid result and must stay distinct from a failed lookup: its stream
  // decompresses to no bytes, whereas a zero-length input, checked last, is no stream at all.
  EXPECT_EQ(table.lookup("/empty"), std::string());
  EXPECT_EQ(table.lookup("/good"), page);
  EXPECT_FALSE(table.lookup("/garbage"));
  EXPECT_FALSE(table.lookup("/trailing"));
  EXPECT_FALSE(table.lookup("/truncated"));
  EXPECT_FALSE(decompress_brotli(""));
}

TEST(ServeInterface, FallsBackToThePageForRoutesAndUnknownPaths) {
  const std::string page = brotli("page"), about = brotli("about"), docs = brotli("docs"),
                    script = brotli("js"), styles = brotli("css");
  const AssetEntry entries[] = {
      {"/_app/a.js", script}, {"/about.html", about}, {"/docs/index.html", docs},
      {"/index.html", page},  {"/s.css", styles},
  };
  const AssetTable table(entries, {});
  struct Case {
    const char* path;
    const char* bytes;
    const char* type;
  };
  // Query and fragment are dropped and a missing leading slash is added. `/about` finds
  // `/about.html` and `/docs` finds `/docs/index.html`; whatever is still unknown gets the page as
  // text/html, even `/missing.js`.
  const std::vector<Case> cases = {
      {"", "page", "text/html"},
      {"/", "page", "text/html"},
      {"/index.html", "page", "text/html"},
      {"/indicator", "page", "text/html"},
      {"/settings", "page", "text/html"},
      {"/settings?tab=1#top", "page", "text/html"},
      {"/_app/a.js", "js", "text/javascript"},
      {"/_app/a.js?v=2", "js", "text/javascript"},
      {"_app/a.js", "js", "text/javascript"},
      {"/s.css#x", "css", "text/css"},
      {"/about", "about", "text/html"},
      {"/docs", "docs", "text/html"},
      {"/missing.js", "page", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = serve_interface(table, c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->bytes, c.bytes) << c.path;
    EXPECT_EQ(served->mime_type, c.type) << c.path;
  }
  // With no `/index.html` to fall back on, even the root gives nothing.
  EXPECT_FALSE(serve_interface(AssetTable({}, {}), "/"));

  // The real build: its routes are the page.
  const auto& embedded = AssetTable::embedded();
  for (const auto* route : {"/indicator", "/settings"}) {
    auto served = serve_interface(embedded, route);
    ASSERT_TRUE(served) << route;
    EXPECT_EQ(served->bytes, embedded.lookup("/index.html")) << route;
  }
}

TEST(ServeInterface, ContentTypesFollowTheExtension) {
  // Only an extension of the last path component counts: `/js` has none, `/.js` is a bare dot
  // name, and in `/dir.js/file` the extension belongs to the directory.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/index.html", "text/html"},
      {"/_app/immutable/entry/app.D4-eEBgW.js", "text/javascript"},
      {"/_app/immutable/assets/0.CvPzpw3L.css", "text/css"},
      {"/_app/immutable/assets/geist-latin-wght-normal.BgDaEnEv.woff2", "font/woff2"},
      {"/favicon.svg", "image/svg+xml"},
      {"/_app/version.json", "application/json"},
      {"/icon.png", "image/png"},
      {"/robots.txt", "text/plain"},
      {"/archive.tar", "application/octet-stream"},
      {"/js", "application/octet-stream"},
      {"/.js", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(interface_content_type(key), type) << key;
}

}  // namespace
}  // namespace velkor::app
