// The strict JSON reader and the typed field helpers on any text. Beyond "no crash, no leak, no
// undefined behaviour": whatever the reader accepts, the writers write as text it accepts again, to
// the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace {

using velkor::common::decode_json_value;
using velkor::common::parse_json_strict;

// Large enough for the documents the agent reads, small enough to keep each run fast.
constexpr std::size_t kMaxBytes = 64 * 1024;

void decode_every_way(const nlohmann::json& value) {
  (void)velkor::common::json_type_name(value);
  (void)decode_json_value<std::string>(value);
  (void)decode_json_value<bool>(value);
  (void)decode_json_value<std::int64_t>(value);
  (void)decode_json_value<std::uint64_t>(value);
  (void)decode_json_value<std::uint32_t>(value);
  (void)decode_json_value<std::vector<std::string>>(value);
}

void check_written_form(const nlohmann::json& value, const std::string& text) {
  auto again = parse_json_strict(text, text.size());
  if (!again || *again != value) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_json_strict(text, kMaxBytes);
  if (!parsed) {
    (void)parsed.error().to_string();
    return 0;
  }
  const nlohmann::json& value = *parsed;
  check_written_form(value, velkor::common::to_compact_json(value));
  check_written_form(value, velkor::common::to_pretty_json(value));

  decode_every_way(value);
  (void)velkor::common::expect_json_object(value);
  (void)velkor::common::reject_unknown_fields(value, {"computeId", "sessionId"});
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      decode_every_way(member);
      (void)velkor::common::required_field<std::string>(value, key);
      (void)velkor::common::optional_field<std::uint64_t>(value, key);
    }
  }
  return 0;
}
