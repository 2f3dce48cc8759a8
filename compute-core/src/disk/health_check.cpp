#include "disk/health_check.h"

namespace velkor::compute_core {

std::string cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  // Step back over continuation bytes (10xxxxxx) so the cut falls before the character they belong to.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

HealthCheck health_check(HealthStatus status, std::string_view code, std::string_view detail,
                         HealthCheckKind kind) {
  return HealthCheck{kind, status, std::string(code), cut_utf8(detail, kMaxHealthDetailBytes)};
}

}  // namespace velkor::compute_core
