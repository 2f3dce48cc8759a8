/*
 * Starts from the built-in endpoint and key and passes each through read_setting with its variable
 * and a parser that returns the text or a reason to refuse it.
 */
#include "updater/updater_settings.h"

#include <expected>

#include "common/settings.h"
#include "common/url.h"
#include "updater/update_package.h"

namespace velkor::app::updater {

UpdaterSettings read_updater_settings() {
  UpdaterSettings settings;
  settings.endpoint = common::read_setting(
      kEndpointVariable, settings.endpoint,
      [](std::string_view text) -> std::expected<std::string, std::string> {
        // The address is still unexpanded here; request_release parses it again with the target
        // filled in.
        if (!common::parse_url(text)) return std::unexpected("not an absolute URL");
        return std::string(text);
      },
      kUpdaterLogTarget);
  settings.public_key = common::read_setting(
      kPublicKeyVariable, settings.public_key,
      [](std::string_view text) -> std::expected<std::string, std::string> {
        // The parsed key is dropped, since verify_package expects base64.
        if (auto key = read_public_key(text); !key) return std::unexpected(std::move(key.error().text));
        return std::string(text);
      },
      kUpdaterLogTarget);
  return settings;
}

}  // namespace velkor::app::updater
