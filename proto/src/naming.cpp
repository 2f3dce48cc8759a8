/*
 * Derives readable names from schema identifiers. An enum value loses the prefix built from its
 * type name, is lowered, and then gets its capitals back from upper_camel, so CODEC_AV1 of Codec
 * goes through "AV1" and "av1" to "Av1".
 */
#include "naming.h"

#include <cctype>

namespace velkor::proto {
namespace {

// "SessionCreateError" -> "SESSION_CREATE_ERROR_", the prefix the schema gives its values.
std::string value_prefix(std::string_view type_name) {
  std::string prefix;
  for (std::size_t i = 0; i < type_name.size(); ++i) {
    const auto c = static_cast<unsigned char>(type_name[i]);
    // Only a lower-case letter followed by a capital starts a new word, so a run of capitals stays
    // whole.
    if (i > 0 && std::isupper(c) && std::islower(static_cast<unsigned char>(type_name[i - 1]))) prefix += '_';
    prefix += static_cast<char>(std::toupper(c));
  }
  return prefix + "_";
}

}  // namespace

std::string upper_camel(std::string_view snake_name) {
  std::string name;
  bool word_start = true;
  for (const char c : snake_name) {
    if (c == '_') {
      word_start = true;
      continue;
    }
    name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    word_start = false;
  }
  return name;
}

std::string enum_value_name(const google::protobuf::EnumDescriptor& type, int number) {
  const auto* value = type.FindValueByNumber(number);
  if (value == nullptr) return std::to_string(number);
  std::string_view name = value->name();
  const std::string prefix = value_prefix(type.name());
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  std::string lower;
  // upper_camel never lowers a letter: without this step "NO_RESPONSE" would become "NORESPONSE".
  for (const char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return upper_camel(lower);
}

}  // namespace velkor::proto
