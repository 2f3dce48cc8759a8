// The engine's event stream as it arrives: JSON event messages one after another, each ended by a
// newline, split into messages wherever the transfer cut the bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::compute_core::container {

// The events filter of the change stream: "die" events of containers labelled `velkor.managed=true`,
// as compact JSON.
std::string container_death_filter();

// What one piece of the stream held: the messages it completed, then, when the data stopped being an
// event stream, why (a message that is no JSON object, or one too long).
struct EngineEventPiece {
  std::size_t events = 0;
  std::optional<std::string> error;
};

class EngineEventReader {
 public:
  // A message longer than this is no event of the engine's; it ends the stream.
  static constexpr std::size_t kMaxMessageBytes = 1 << 20;

  // Takes the next bytes. After a failure it takes no more.
  EngineEventPiece feed(std::string_view bytes);

  // Bytes of a message that has not ended yet.
  bool unfinished() const;

 private:
  std::string partial_;
  bool failed_ = false;
};

}  // namespace velkor::compute_core::container
