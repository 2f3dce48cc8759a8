/*
 * Loads the provenance key from its text file, or makes one on first use, and keeps a marker file
 * beside it as proof that a key once existed. The marker is what separates a first start from a
 * lost key: without it a missing key is made, with it the load refuses. A new key is therefore
 * written first and its marker second. Errors come back as values of the result variants, and text
 * buffers that held the key are wiped after use.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/files.h"
#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"
#include "compute_core/container/provenance.h"
#include "container/private_files.h"
#include "container/text_checks.h"

namespace velkor::compute_core::docker {
namespace {

constexpr std::string_view kProvenanceTarget = "velkor_compute_core::docker::provenance";
constexpr std::string_view kKeyHeader = "velkor-provenance-key v1";
constexpr std::string_view kNotKeyFile = "not a provenance key file";
// A valid key file is under 200 bytes; anything past this is not one.
constexpr std::size_t kMaxKeyFileBytes = 4096;

std::string os_error(int code) {
  return std::strerror(code);
}

// Splits off one line; a carriage return right before the line feed belongs to the line end.
// Answers the line and whether a line end followed it.
std::pair<std::string_view, bool> next_line(std::string_view& rest) {
  // The last piece of text without a line feed is still handed out, and the false tells the caller
  // that the line may have been cut short.
  const auto lf = rest.find('\n');
  if (lf == std::string_view::npos) {
    const std::string_view line = rest;
    rest = {};
    return {line, false};
  }
  std::string_view line = rest.substr(0, lf);
  rest.remove_prefix(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {line, true};
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The magnitude is read unsigned so that the most negative value fits.
  const auto read = common::parse_decimal<std::uint64_t>(text);
  if (!read) return std::nullopt;
  const std::uint64_t magnitude = *read;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative range reaches one further than the positive: a magnitude of 9223372036854775808
    // is valid only with a minus sign. It is answered directly because it does not fit the signed
    // type, so it could not be cast and then negated.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::string key_file_text(const ProvenanceKey& key) {
  // parse_provenance_key_text reads these three lines in this order, so the two must change
  // together.
  return fmt::format("{}\ncreated_at={}\nkey={}\n", kKeyHeader, key.created_at, to_lower_hex(key.key));
}

// Makes the key file whole or not at all: the text goes to a private temporary file that is
// flushed, then linked in place. link(2) never replaces, so a key made meanwhile by another
// process wins and this one fails.
std::expected<void, std::string> create_key_file(const std::filesystem::path& key_path,
                                                 const ProvenanceKey& key) {
  // The temporary file sits in the key's own directory because a hard link cannot cross file
  // systems. The fresh UUID in its name keeps concurrent makers from colliding on it.
  const std::filesystem::path temp =
      key_path.parent_path() / fmt::format(".{}.{}", key_path.filename().string(), common::uuid_v7());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  std::string text = key_file_text(key);
  // From here `code` holds the first failure. Later steps run only while it is 0, but the wipe,
  // the close and the removal of the temporary name happen in either case.
  int code = write_all(fd.get(), text);
  common::secure_zero(text);
  if (code == 0 && ::fsync(fd.get()) != 0) code = errno;
  if (const int closed = fd.close(); code == 0) code = closed;
  // After the link both names refer to the same flushed file, so removing the temporary one leaves
  // the key in place.
  if (code == 0 && ::link(temp.c_str(), key_path.c_str()) != 0) code = errno;
  ::unlink(temp.c_str());
  if (code != 0) return std::unexpected(os_error(code));
  // Best effort: the key is whole either way; a lost directory entry makes the next load make a key
  // again, which the marker (written next, after this) then guards.
  (void)sync_directory(key_path.parent_path());
  return {};
}

std::string t4(const std::filesystem::path& key_path, std::string_view error) {
  return fmt::format(
      "the provenance key at {} is unreadable ({}); nothing is created or started until it is restored",
      key_path.string(), error);
}

}  // namespace

std::filesystem::path provenance_marker_path(const std::filesystem::path& key_path) {
  std::filesystem::path marker = key_path;
  // Only the last extension changes: "desk.provenance.key" gives "desk.provenance.made".
  marker.replace_extension("made");
  return marker;
}

std::variant<ProvenanceKey, ProvenanceKeyFileUnreadable> parse_provenance_key_text(std::string_view text) {
  if (!is_valid_utf8(text)) return ProvenanceKeyFileUnreadable{"stream did not contain valid UTF-8"};
  const auto refuse = [] { return ProvenanceKeyFileUnreadable{std::string(kNotKeyFile)}; };
  std::string_view rest = text;
  const auto [header, header_ended] = next_line(rest);
  // The header and the creation line must be terminated. The key line needs no line end, since its
  // decoded size already shows whether it is complete.
  if (header != kKeyHeader || !header_ended) return refuse();
  const auto [created_line, created_ended] = next_line(rest);
  constexpr std::string_view kCreated = "created_at=";
  if (!created_ended || !created_line.starts_with(kCreated)) return refuse();
  const auto created_at = parse_signed_decimal(created_line.substr(kCreated.size()));
  if (!created_at) return refuse();
  const auto [key_line, key_ended] = next_line(rest);
  constexpr std::string_view kKey = "key=";
  if (!key_line.starts_with(kKey)) return refuse();
  ProvenanceKey key;
  key.created_at = *created_at;
  auto bytes = decode_hex(key_line.substr(kKey.size()));
  // The size must match exactly, because the copy below fills a fixed array without any check of
  // its own.
  if (!bytes || bytes->size() != key.key.size()) return refuse();
  std::ranges::copy(*bytes, key.key.begin());
  common::secure_zero(*bytes);
  return key;
}

ProvenanceKeyFile parse_provenance_key_file(const std::filesystem::path& key_path) {
  auto text = common::read_bounded_regular_file(key_path, kMaxKeyFileBytes);
  if (!text) {
    // Only a file that is truly absent counts as missing. Every other read failure is reported as
    // unreadable, which keeps load_or_make_provenance_key from making a new key while an old one
    // may still be there.
    if (text.error().kind == common::FileReadErrorKind::kNotFound) return ProvenanceKeyFileMissing{};
    return ProvenanceKeyFileUnreadable{text.error().message};
  }
  auto parsed = parse_provenance_key_text(*text);
  common::secure_zero(*text);
  if (auto* unreadable = std::get_if<ProvenanceKeyFileUnreadable>(&parsed)) return std::move(*unreadable);
  return std::get<ProvenanceKey>(parsed);
}

std::string_view kind_text(ProvenanceMarkerErrorKind) {
  return {};
}

std::expected<void, ProvenanceMarkerError> write_provenance_marker(const std::filesystem::path& marker_path,
                                                                   std::int64_t created_at) {
  // An existing marker is never overwritten: the exclusive create then fails with EEXIST and its
  // recorded time stays.
  Fd fd(::open(marker_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return common::fail(ProvenanceMarkerErrorKind::kNotWritten, os_error(errno));
  int code = write_all(fd.get(), fmt::format("made {}\n", created_at));
  if (code == 0 && ::fsync(fd.get()) != 0) code = errno;
  if (const int closed = fd.close(); code == 0) code = closed;
  if (code != 0) return common::fail(ProvenanceMarkerErrorKind::kNotWritten, os_error(code));
  return {};
}

// The outcome depends on both files. A readable key is loaded with or without a marker, an
// unreadable one is refused, and a missing one is made only when there is no marker.
ProvenanceKeyState load_or_make_provenance_key(const std::filesystem::path& key_path) {
  const std::filesystem::path marker = provenance_marker_path(key_path);
  struct stat info {};
  bool marker_exists = true;
  // lstat also finds a link whose target is gone, so such a marker still counts as present.
  if (::lstat(marker.c_str(), &info) != 0) {
    const int code = errno;
    // An unknown answer must not pass for "no marker", since that could lead to a second key under
    // which earlier labels no longer verify.
    if (code != ENOENT) {
      return ProvenanceKeyUnavailable{fmt::format("cannot tell whether a provenance key was made ({}: {})",
                                                  marker.string(), os_error(code))};
    }
    marker_exists = false;
  }

  ProvenanceKeyFile file = parse_provenance_key_file(key_path);
  if (auto* unreadable = std::get_if<ProvenanceKeyFileUnreadable>(&file)) {
    return ProvenanceKeyUnavailable{t4(key_path, unreadable->error)};
  }
  if (auto* key = std::get_if<ProvenanceKey>(&file)) {
    if (!marker_exists) {
      // A key without a marker is left when a process stops between the two writes, so the marker
      // is made up for here. Failure only warns because the key itself is usable, and it also
      // occurs when another process wrote the marker after the check above.
      if (auto written = write_provenance_marker(marker, key->created_at); !written) {
        common::logger(kProvenanceTarget)
            ->warn(common::log_fields("cannot record the provenance key",
                                      {{"error", written.error().text()}, {"path", marker.string()}}));
      }
    }
    return ProvenanceKeyLoaded{*key};
  }
  if (marker_exists) {
    return ProvenanceKeyUnavailable{fmt::format(
        "the provenance key at {} is missing, and this Compute made one ({} says so); nothing is created or "
        "started until it is restored",
        key_path.string(), marker.string())};
  }

  const auto cannot_make = [&](std::string_view error) {
    return ProvenanceKeyUnavailable{
        fmt::format("cannot make the provenance key at {}: {}", key_path.string(), error)};
  };
  ProvenanceKey key;
  if (!common::random_bytes(key.key)) return cannot_make("no randomness for a provenance key");
  key.created_at =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The order matters. A crash after this step leaves a key without a marker, which the next load
  // repairs, while a marker written first could be left without a key and block every later load.
  if (auto created = create_key_file(key_path, key); !created) return cannot_make(created.error());
  // Here the failure refuses the key, unlike above, as losing a key with no marker would go
  // unnoticed. The key file stays, so the next load finds it.
  if (auto written = write_provenance_marker(marker, key.created_at); !written) {
    return ProvenanceKeyUnavailable{
        fmt::format("cannot record the provenance key at {}: {}", marker.string(), written.error().text())};
  }
  return ProvenanceKeyLoaded{key};
}

std::filesystem::path runtime_pins_path(const std::filesystem::path& key_path) {
  std::string name = key_path.filename().string();
  constexpr std::string_view kKeySuffix = ".provenance.key";
  // "desk.provenance.key" becomes "desk.runtime-pins"; a name without the suffix is kept whole and
  // extended.
  if (name.ends_with(kKeySuffix)) name.resize(name.size() - kKeySuffix.size());
  return key_path.parent_path() / (name + ".runtime-pins");
}

}  // namespace velkor::compute_core::docker
