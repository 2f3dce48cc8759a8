/*
 * Answers the registry queries from values held in memory, so code that asks which elements exist
 * can be tested whatever plug-ins or devices the machine has.
 */
#pragma once

// An element registry whose factories, version and VA-API device a test chooses.

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/element_registry.h"

namespace velkor::server::testing {

class FakeElementRegistry final : public platform::ElementRegistry {
 public:
  FakeElementRegistry(std::set<std::string, std::less<>> factories, platform::MediaRuntimeVersion version,
                      bool va_device = false)
      : factories_(std::move(factories)), version_(version), va_device_(va_device) {}

  bool has_factory(std::string_view name) const override { return factories_.contains(name); }
  platform::MediaRuntimeVersion runtime_version() const override { return version_; }
  bool has_va_device() const override { return va_device_; }

  // Replaces the whole set, so names from the earlier one are no longer found; version and device
  // stay as constructed.
  void set_factories(std::set<std::string, std::less<>> factories) { factories_ = std::move(factories); }

 private:
  // The transparent comparator lets has_factory search with a string_view directly.
  std::set<std::string, std::less<>> factories_;
  platform::MediaRuntimeVersion version_;
  bool va_device_;
};

}  // namespace velkor::server::testing
