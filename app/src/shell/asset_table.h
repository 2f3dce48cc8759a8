#pragma once

// The web interface carried in the executable: every file of the interface's static build, stored as
// one brotli stream under its URL path ("/index.html", "/_app/immutable/..."), and the digests of its
// scripts. The embedded table is generated from the build when the program is built and only read.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::app {

struct AssetEntry {
  std::string_view key;         // the URL path, beginning with "/"
  std::string_view compressed;  // the file's bytes as one brotli stream
};

class AssetTable {
 public:
  // `entries` sorted by key in ascending byte order, no key twice; `script_hashes` ("'sha256-...'",
  // one per script, sorted). Both must outlive the table.
  constexpr AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes)
      : entries_(entries), script_hashes_(script_hashes) {}

  // The interface this program was built with (defined by the generated source).
  static const AssetTable& embedded();

  // The decompressed file of exactly this key; nothing for another key or a stream that does not
  // decompress whole.
  std::optional<std::string> lookup(std::string_view key) const;

  // Every entry, in table order.
  std::span<const AssetEntry> entries() const { return entries_; }

  // The page's own script hashes (no page has any) followed by the global ones.
  std::vector<std::string_view> script_hashes(std::string_view page_key) const;

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> script_hashes_;
};

// One whole brotli stream, decoded; nothing for a stream that is malformed, ends early or has bytes
// after its end.
std::optional<std::string> decompress_brotli(std::string_view stream);

}  // namespace velkor::app
