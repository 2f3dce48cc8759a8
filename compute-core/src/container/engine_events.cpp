/*
 * Builds the filter for container deaths and counts the complete JSON messages in a stream that
 * arrives in arbitrary pieces. The reader carries an unended line from one `feed` to the next, and
 * its first failure is final.
 */
#include "container/engine_events.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.h"

namespace velkor::compute_core::container {
namespace {

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

std::string container_death_filter() {
  nlohmann::json filter = nlohmann::json::object();
  filter["type"] = nlohmann::json::array({"container"});
  filter["event"] = nlohmann::json::array({"die"});
  filter["label"] = nlohmann::json::array({"velkor.managed=true"});
  return filter.dump();
}

// Feeding `{"a":1}`, a newline and `{"b"` returns one event and keeps the rest for the next call.
// Events counted before a failure are still reported beside the error.
EngineEventPiece EngineEventReader::feed(std::string_view bytes) {
  EngineEventPiece out;
  if (failed_) {
    out.error = "the event stream already failed";
    return out;
  }
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    const std::string_view line = bytes.substr(0, end);
    // Checked before appending, so the buffer never outgrows the limit even if no newline ever
    // comes.
    if (partial_.size() + line.size() > kMaxMessageBytes) {
      failed_ = true;
      out.error = fmt::format("an event message is longer than {} bytes", kMaxMessageBytes);
      return out;
    }
    partial_.append(line);
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
    if (blank(partial_)) {
      partial_.clear();
      continue;
    }
    auto message = common::parse_json_strict(partial_, kMaxMessageBytes);
    partial_.clear();
    if (!message || !message->is_object()) {
      failed_ = true;
      out.error = message ? std::string("an event message is no JSON object")
                          : fmt::format("an event message is not JSON: {}", message.error().to_string());
      return out;
    }
    ++out.events;
  }
  return out;
}

// True once the stream has closed means that the last message was cut off.
bool EngineEventReader::unfinished() const {
  return !blank(partial_);
}

}  // namespace velkor::compute_core::container
