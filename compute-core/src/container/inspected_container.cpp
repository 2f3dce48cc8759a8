/*
 * Turns the text of an engine inspection answer into an InspectedInstanceContainer, or into one
 * error text at the first field that does not fit. parse_container_inspect parses the whole body,
 * reads the top-level fields, hands `Config`, `State` and `HostConfig` to one reader each and
 * walks the networks itself. The readers fetch members through small helpers that check the type
 * and know the JSON path, and VELKOR_TRY passes a helper's error up unchanged. A caller therefore
 * gets a completely read container or none.
 */
#include "container/inspected_container.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.h"

namespace velkor::compute_core::container {
namespace {

using nlohmann::json;

// The member, or nullptr when absent or null.
const json* member(const json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  // The pointer leads into the parsed document, so it holds only while that document lives; the
  // readers copy or build what they keep from it.
  return &*found;
}

// Callers pass fixed paths and reasons for map and list errors, so a label with a number as its
// value is reported as `Config.Labels`, without the label's key.
std::string refused(std::string_view path, std::string_view error) {
  return fmt::format("unreadable container inspection: `{}`: {}", path, error);
}

// `key` is what gets looked up, `path` serves only the error text, so the two must be changed
// together. The outer layer of the result tells failure from success, the inner optional tells
// present from absent.
template <class T>
std::expected<std::optional<T>, std::string> field(const json& object, std::string_view key,
                                                   std::string_view path) {
  auto value = common::optional_field<T>(object, key);
  if (!value) return std::unexpected(refused(path, value.error().text()));
  return std::move(*value);
}

// Has three outcomes: an error for a wrong type, nullptr for an absent or null member, and
// otherwise a pointer to an object. A caller that got past the error must still test the pointer.
std::expected<const json*, std::string> object_member(const json& object, std::string_view key,
                                                      std::string_view path) {
  const json* value = member(object, key);
  if (value != nullptr && !value->is_object()) return std::unexpected(refused(path, "expected a map"));
  return value;
}

// Checks the list itself only; the type of each element is left to the loop that walks it.
std::expected<const json*, std::string> array_member(const json& object, std::string_view key,
                                                     std::string_view path) {
  const json* value = member(object, key);
  if (value != nullptr && !value->is_array()) return std::unexpected(refused(path, "expected a sequence"));
  return value;
}

// `object` must already be known to be a JSON object, since items() would also walk an array with
// its indexes as keys. A null value is refused here, unlike a null field: {"a":"1","b":null} fails
// as a whole.
std::expected<std::map<std::string, std::string>, std::string> string_map(const json& object,
                                                                          std::string_view path) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : object.items()) {
    if (!value.is_string()) return std::unexpected(refused(path, "expected a map of strings"));
    out.emplace(key, value.get<std::string>());
  }
  return out;
}

// `target` names the variable it declares, so it cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VELKOR_TRY(target, expression)                                              \
  auto target##_result = (expression);                                              \
  if (!target##_result) return std::unexpected(std::move(target##_result.error())); \
  auto target = std::move(*target##_result)
// NOLINTEND(bugprone-macro-parentheses)

std::expected<InspectedConfig, std::string> read_config(const json& object) {
  InspectedConfig config;
  // VELKOR_TRY expands to several statements and declares both `image` and `image_result` in this
  // scope. It therefore needs braces under an `if`, and a target name can be used once per scope.
  VELKOR_TRY(image, field<std::string>(object, "Image", "Config.Image"));
  config.image = std::move(image);
  VELKOR_TRY(labels, object_member(object, "Labels", "Config.Labels"));
  // Labels that are absent stay nullopt, while an empty `Labels` object becomes a present, empty
  // map.
  if (labels != nullptr) {
    VELKOR_TRY(map, string_map(*labels, "Config.Labels"));
    config.labels = std::move(map);
  }
  VELKOR_TRY(env, field<std::vector<std::string>>(object, "Env", "Config.Env"));
  // The field is a plain vector, so an absent `Env` and an empty one end up the same.
  if (env) config.env = std::move(*env);
  return config;
}

std::expected<InspectedState, std::string> read_state(const json& object) {
  InspectedState state;
  VELKOR_TRY(running, field<bool>(object, "Running", "State.Running"));
  // A state that does not say whether it runs counts as not running; the status text stays
  // optional, so its absence remains visible.
  state.running = running.value_or(false);
  VELKOR_TRY(status, field<std::string>(object, "Status", "State.Status"));
  state.status = std::move(status);
  VELKOR_TRY(health, object_member(object, "Health", "State.Health"));
  // A `Health` object without `Status` gives the same result as no `Health` at all: none.
  if (health != nullptr) {
    VELKOR_TRY(health_status, field<std::string>(*health, "Status", "State.Health.Status"));
    state.health = std::move(health_status);
  }
  return state;
}

std::expected<InspectedHostConfig, std::string> read_host_config(const json& object) {
  InspectedHostConfig config;
  VELKOR_TRY(cap_drop, field<std::vector<std::string>>(object, "CapDrop", "HostConfig.CapDrop"));
  if (cap_drop) config.cap_drop = std::move(*cap_drop);
  VELKOR_TRY(security_opt, field<std::vector<std::string>>(object, "SecurityOpt", "HostConfig.SecurityOpt"));
  if (security_opt) config.security_opt = std::move(*security_opt);
  VELKOR_TRY(sysctls, object_member(object, "Sysctls", "HostConfig.Sysctls"));
  if (sysctls != nullptr) {
    VELKOR_TRY(map, string_map(*sysctls, "HostConfig.Sysctls"));
    config.sysctls = std::move(map);
  }
  VELKOR_TRY(bindings, object_member(object, "PortBindings", "HostConfig.PortBindings"));
  if (bindings != nullptr) {
    // For example, {"80/tcp":[{"HostPort":"8080"},{}],"81/tcp":null} becomes "80/tcp" with the one
    // text "8080" and "81/tcp" with an empty list.
    for (const auto& [key, list] : bindings->items()) {
      std::vector<std::string> ports;
      if (!list.is_null()) {
        if (!list.is_array())
          return std::unexpected(refused("HostConfig.PortBindings", "expected a sequence"));
        for (const auto& binding : list) {
          // Null is accepted in place of the list but not as an element of it.
          if (!binding.is_object())
            return std::unexpected(refused("HostConfig.PortBindings", "expected a map"));
          VELKOR_TRY(port, field<std::string>(binding, "HostPort", "HostConfig.PortBindings.HostPort"));
          // A binding without `HostPort` adds nothing, so the list can be shorter than the number
          // of bindings.
          if (port) ports.push_back(std::move(*port));
        }
      }
      config.port_bindings.emplace(key, std::move(ports));
    }
  }
  VELKOR_TRY(mounts, array_member(object, "Mounts", "HostConfig.Mounts"));
  if (mounts != nullptr) {
    for (const auto& mount : *mounts) {
      if (!mount.is_object()) return std::unexpected(refused("HostConfig.Mounts", "expected a map"));
      VELKOR_TRY(type, field<std::string>(mount, "Type", "HostConfig.Mounts.Type"));
      VELKOR_TRY(source, field<std::string>(mount, "Source", "HostConfig.Mounts.Source"));
      VELKOR_TRY(target, field<std::string>(mount, "Target", "HostConfig.Mounts.Target"));
      // The braces fill InspectedMount by position and all three members are strings, so a swapped
      // order would still compile. A missing text becomes empty, and the mount is kept even then.
      config.mounts.push_back({type.value_or(""), source.value_or(""), target.value_or("")});
    }
  }
  VELKOR_TRY(devices, array_member(object, "Devices", "HostConfig.Devices"));
  if (devices != nullptr) {
    for (const auto& device : *devices) {
      if (!device.is_object()) return std::unexpected(refused("HostConfig.Devices", "expected a map"));
      VELKOR_TRY(path, field<std::string>(device, "PathOnHost", "HostConfig.Devices.PathOnHost"));
      // Devices without a host path are left out, so an index here need not match the index in
      // `Devices`.
      if (path) config.device_host_paths.push_back(std::move(*path));
    }
  }
  VELKOR_TRY(requests, array_member(object, "DeviceRequests", "HostConfig.DeviceRequests"));
  if (requests != nullptr) {
    for (const auto& request : *requests) {
      if (!request.is_object())
        return std::unexpected(refused("HostConfig.DeviceRequests", "expected a map"));
      VELKOR_TRY(driver, field<std::string>(request, "Driver", "HostConfig.DeviceRequests.Driver"));
      // A request that names no driver leaves no trace in the result.
      if (driver) config.device_request_drivers.push_back(std::move(*driver));
    }
  }
  VELKOR_TRY(shm, field<std::int64_t>(object, "ShmSize", "HostConfig.ShmSize"));
  // 67108864 is stored as it is, while 0 leaves the field none, so that both ways of asking for
  // the default compare equal.
  if (shm && *shm != 0) config.shm_size = *shm;
  return config;
}

}  // namespace

// The pointer leads into this object and ends with it or with a change of `config`. An empty label
// map still gives a pointer, not nullptr.
const std::map<std::string, std::string>* InspectedInstanceContainer::labels() const {
  if (!config || !config->labels) return nullptr;
  return &*config->labels;
}

docker::InspectedContainer InspectedInstanceContainer::provenance_view() const {
  docker::InspectedContainer view;
  view.name = name;
  view.created = created;
  if (config) view.labels = config->labels;
  // This is the top-level image ID, not the image text in `config->image`.
  view.image = image;
  if (state) view.state_status = state->status;
  return view;
}

std::expected<InspectedInstanceContainer, std::string> parse_container_inspect(std::string_view body) {
  // The limit is 4 * 1024 * 1024 = 4194304 bytes for the whole body. `parsed` owns the document
  // that every pointer below leads into, so it must stay alive to the end of the function.
  auto parsed = common::parse_json_strict(body, kMaxInspectBytes);
  if (!parsed) return std::unexpected("unreadable container inspection: " + parsed.error().to_string());
  const json& root = *parsed;
  if (!root.is_object()) return std::unexpected(refused("", "expected a map"));

  InspectedInstanceContainer container;
  VELKOR_TRY(id, field<std::string>(root, "Id", "Id"));
  container.id = std::move(id);
  VELKOR_TRY(name, field<std::string>(root, "Name", "Name"));
  container.name = std::move(name);
  VELKOR_TRY(created, field<std::string>(root, "Created", "Created"));
  container.created = std::move(created);
  // The top level and `Config` both have an `Image`; they are kept apart as `container.image` and
  // `config.image`.
  VELKOR_TRY(image, field<std::string>(root, "Image", "Image"));
  container.image = std::move(image);

  VELKOR_TRY(config, object_member(root, "Config", "Config"));
  if (config != nullptr) {
    // An empty `Config` object still yields a present configuration with empty fields, whereas an
    // absent one stays nullopt. The same holds for `State` and `HostConfig`.
    VELKOR_TRY(read, read_config(*config));
    container.config = std::move(read);
  }
  VELKOR_TRY(state, object_member(root, "State", "State"));
  if (state != nullptr) {
    VELKOR_TRY(read, read_state(*state));
    container.state = std::move(read);
  }
  VELKOR_TRY(host_config, object_member(root, "HostConfig", "HostConfig"));
  if (host_config != nullptr) {
    VELKOR_TRY(read, read_host_config(*host_config));
    container.host_config = std::move(read);
  }
  VELKOR_TRY(settings, object_member(root, "NetworkSettings", "NetworkSettings"));
  if (settings != nullptr) {
    VELKOR_TRY(networks, object_member(*settings, "Networks", "NetworkSettings.Networks"));
    if (networks != nullptr) {
      for (const auto& [network, endpoint] : networks->items()) {
        std::string network_id;
        // The network name is kept even when its endpoint says nothing:
        // {"a":{"NetworkID":"n1"},"b":null,"c":{}} gives "n1" for a and an empty text for b and c.
        if (!endpoint.is_null()) {
          if (!endpoint.is_object())
            return std::unexpected(refused("NetworkSettings.Networks", "expected a map"));
          VELKOR_TRY(read, field<std::string>(endpoint, "NetworkID", "NetworkSettings.Networks.NetworkID"));
          network_id = read.value_or("");
        }
        container.networks.emplace(network, std::move(network_id));
      }
    }
  }
  return container;
}

#undef VELKOR_TRY

}  // namespace velkor::compute_core::container
