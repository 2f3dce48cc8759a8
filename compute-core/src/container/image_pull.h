// The parts of an image pull that need no engine: the classes of a failed pull, the registry credential
// header, the reading of the engine's progress stream into start progress and the pulled digest, and
// the comparison of image references.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compute_core/executor/start_progress.h"
#include "engine/image_pull.h"

namespace velkor::compute_core::container {

// Why a pull failed, in the order the classification tries them.
enum class PullErrorClass {
  kRefused,        // credentials missing, wrong or not sufficient
  kNotOnRegistry,  // the reference names nothing on the registry
  kUnanswered,     // network, TLS or registry-side trouble
  kFailed,         // anything else
};

struct PullError {
  PullErrorClass kind = PullErrorClass::kFailed;
  // The engine's or the client's text, unchanged.
  std::string message;

  // "the registry refused the pull: {}", "the image is not on the registry: {}", "the registry did not
  // answer: {}", "pull failed: {}".
  std::string text() const;
  bool operator==(const PullError&) const = default;
};

// Decides the class from an ASCII lower-cased copy of `message` (and the HTTP status of an error answer
// before the stream started): refusal words first, then 404 or not-found words, then network words.
PullError classify_pull_error(std::string_view message, std::optional<std::uint16_t> status);

// The `X-Registry-Auth` value for a registry token (the engine's pull sends it).
using engine::registry_auth_header;

// The repository of a reference: cut at the tag's ":" (one after the last "/"), the default public
// registry's host prefix dropped, and a lone "library/" dropped. Compared byte for byte.
std::string normalize_image_ref(std::string_view reference);

// The digest behind the "@" of the first repository digest whose repository equals the reference's.
std::optional<std::string> repo_digest_for(std::string_view reference,
                                           std::span<const std::string> repo_digests);

// The form of a digest the pull keeps: "sha256:" and 64 lower-case hex digits.
bool is_image_digest(std::string_view text);

// Reads the engine's pull progress stream: JSON messages one per line (a line of white space is
// skipped). Feed it the bytes as they arrive; it keeps the layer accounting of this one pull and
// answers, per message, the progress to record (only when something changed) or the failure that ends
// the pull. A line longer than kMaxPullMessageBytes or one that is not a JSON object ends the pull as
// `Failed`.
class PullStreamReader {
 public:
  // Far above any progress message the engine writes; a longer line is not a progress message.
  static constexpr std::size_t kMaxPullMessageBytes = 64 * 1024;

  struct Step {
    std::vector<StartProgress> reports;
    std::optional<PullError> failure;
  };

  // Reads every complete line of `bytes` (with what was held back from earlier calls). After a failure
  // the reader takes nothing more.
  Step feed(std::string_view bytes);
  // The end of the stream: a last line without its newline is read; then the pulled digest, if a valid
  // one came.
  Step finish();

  const std::optional<std::string>& pulled_digest() const { return digest_; }

 private:
  void read_line(std::string_view line, Step& step);
  StartProgress progress() const;

  std::string pending_;
  bool failed_ = false;
  std::set<std::string> seen_;
  std::set<std::string> done_;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> bytes_;
  std::optional<std::string> digest_;
};

}  // namespace velkor::compute_core::container
