// Build step: turns the interface's static build (ui/build) into a C++ source holding every file as
// one brotli stream under its URL path, sorted by key, and the sorted "'sha256-...'" digests of its
// scripts, defining AssetTable::embedded().
//
//   velkor-embed-interface <interface build directory> <generated source>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <brotli/encode.h>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/files.h"

namespace {

namespace fs = std::filesystem;

// No interface file comes near this; a larger one is a mistake in the build, not something to carry.
constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;
// Characters a URL path carries as they are; a file named otherwise could never be requested by its key.
constexpr std::string_view kUrlPathCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/";

int fail(const std::string& message) {
  std::fprintf(stderr, "velkor-embed-interface: %s\n", message.c_str());
  return 1;
}

// Every byte as a three-digit octal escape, so that no following character can extend it.
void append_literal(std::string& out, std::string_view bytes) {
  constexpr std::size_t kBytesPerLine = 32;
  for (std::size_t i = 0; i < bytes.size(); i += kBytesPerLine) {
    out += "    \"";
    for (unsigned char c : bytes.substr(i, kBytesPerLine)) {
      out += '\\';
      out += static_cast<char>('0' + ((c >> 6) & 7));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
    out += "\"\n";
  }
  if (bytes.empty()) out += "    \"\"\n";
}

std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool compress(std::string_view bytes, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = 16;  // the bound is not defined for empty input
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: velkor-embed-interface <interface build directory> <generated source>");
  const fs::path root = argv[1];
  const fs::path output = argv[2];
  std::error_code error;
  if (!fs::is_directory(root, error) || !fs::is_regular_file(root / "index.html", error)) {
    return fail(root.string() + " holds no built interface; run `npm run build` in ui/ first");
  }

  // Keyed by URL path; std::map keeps them in ascending byte order, the table's lookup order.
  std::map<std::string, std::string> files;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (it->is_directory()) continue;
    const auto relative = fs::relative(it->path(), root).generic_string();
    if (relative.find_first_not_of(kUrlPathCharacters) != std::string::npos) {
      return fail("the file name of " + it->path().string() + " cannot be a URL path");
    }
    auto bytes = velkor::common::read_bounded_regular_file(it->path(), kMaxFileBytes);
    if (!bytes) return fail(bytes.error().message);
    files.emplace("/" + relative, std::move(*bytes));
  }
  if (error) return fail("cannot list " + root.string() + ": " + error.message());

  std::vector<std::string> script_hashes;
  std::string source =
      "// Generated from the interface's build by velkor-embed-interface; do not edit.\n\n"
      "#include \"shell/asset_table.h\"\n\nnamespace velkor::app {\n\nnamespace {\n\n";
  std::string entries = "constexpr AssetEntry kEntries[] = {\n";
  std::size_t index = 0;
  for (const auto& [key, bytes] : files) {
    if (key.ends_with(".js")) {
      auto digest = velkor::common::sha256(velkor::common::as_bytes(bytes));
      if (!digest) return fail("cannot hash " + key + ": " + digest.error().message);
      script_hashes.push_back("'sha256-" + velkor::common::encode_base64(*digest) + "'");
    }
    std::string compressed;
    if (!compress(bytes, compressed)) return fail("cannot compress " + key);
    const auto name = "kFile" + std::to_string(index++);
    source += "// " + key + "\nconstexpr char " + name + "[] =\n";
    append_literal(source, compressed);
    source += ";\n\n";
    entries += "    {" + cpp_literal(key) + ", {" + name + ", sizeof(" + name + ") - 1}},\n";
  }
  std::sort(script_hashes.begin(), script_hashes.end());
  source += entries + "};\n\n";
  if (script_hashes.empty()) {
    // An array may not be empty.
    source += "constexpr std::span<const std::string_view> kScriptHashes;\n";
  } else {
    source += "constexpr std::string_view kScriptHashes[] = {\n";
    for (const auto& hash : script_hashes) source += "    " + cpp_literal(hash) + ",\n";
    source += "};\n";
  }
  source += "\n}  // namespace\n\n";
  source +=
      "const AssetTable& AssetTable::embedded() {\n"
      "  static constexpr AssetTable table(kEntries, kScriptHashes);\n"
      "  return table;\n}\n\n}  // namespace velkor::app\n";

  if (auto written = velkor::common::write_file_atomic(output, source); !written)
    return fail(written.error().text());
  return 0;
}
