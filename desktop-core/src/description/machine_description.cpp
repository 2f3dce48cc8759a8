/*
 * Asks the platform which compute, organization, workspace and owner this machine has, and keeps
 * the answer in a watch. A new API token notes the handle's generation and spawns the request,
 * which runs under the handle's lock and is published only if that generation still stands.
 * Clearing raises the generation first and then empties the watch under the same lock, so an
 * answer from before a clear does not outlast it. One strict reader decodes the answer for both
 * the request and the public parser, and a separate writer turns a description back into JSON.
 */
#include "desktop_core/machine_description.h"

#include <string_view>
#include <utility>

#include "client_core/platform_request.h"
#include "common/json.h"
#include "common/log.h"

namespace velkor::desktop_core {

namespace {

constexpr std::string_view kDescriptionLogTarget = "velkor_desktop_core::description";
constexpr std::string_view kMachineIdentityRoute = "/api/compute/identity";

// A member that must be there; null counts as a value, refused by its reader.
std::expected<const nlohmann::json*, std::string> required_description_member(const nlohmann::json& object,
                                                                              std::string_view key) {
  // The lookup has three outcomes: an error, a null pointer for an absent key, and a pointer to
  // the value. A JSON null comes back as a real pointer and so passes this function.
  auto member = common::json_detail::find_member(object, key);
  if (!member) return std::unexpected(member.error().text());
  if (*member == nullptr) return std::unexpected(common::json_detail::missing_field(key).text());
  return *member;
}

std::expected<NamedRef, std::string> parse_named_ref(const nlohmann::json& object, std::string_view key) {
  auto member = required_description_member(object, key);
  if (!member) return std::unexpected(std::move(member.error()));
  auto id = common::required_field<std::string>(**member, "id");
  // The outer key goes in front, so that a bad "id" under compute can be told from one under
  // workspace.
  if (!id) return std::unexpected(std::string(key) + ": " + id.error().text());
  auto name = common::required_field<std::string>(**member, "name");
  if (!name) return std::unexpected(std::string(key) + ": " + name.error().text());
  return NamedRef{std::move(*id), std::move(*name)};
}

std::expected<std::optional<MachineOwner>, std::string> parse_owner(const nlohmann::json& object) {
  auto member = common::json_detail::find_member(object, "owner");
  if (!member) return std::unexpected(member.error().text());
  // An absent owner and a null one both succeed with an empty optional; the error side is kept for
  // an owner that is present but malformed.
  if (*member == nullptr || (*member)->is_null()) return std::optional<MachineOwner>{};
  MachineOwner owner;
  // All three strings are required once an owner is present: the first one that fails refuses the
  // whole answer, so a half-filled owner is not returned.
  for (auto [field, key] :
       {std::pair{&owner.user_id, "userId"}, std::pair{&owner.display_name, "displayName"},
        std::pair{&owner.email, "email"}}) {
    auto value = common::required_field<std::string>(**member, key);
    if (!value) return std::unexpected("owner: " + value.error().text());
    *field = std::move(*value);
  }
  return std::optional<MachineOwner>{std::move(owner)};
}

nlohmann::ordered_json named_ref_value(const NamedRef& ref) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["id"] = ref.id;
  value["name"] = ref.name;
  return value;
}

// Takes the answer into the watch unless a clear has ended the task's generation. Holds the lock.
void publish_description(runtime::WatchSender<std::optional<MachineDescription>>& sender,
                         const std::atomic<MachineDescriptionHandle::Generation>& current,
                         MachineDescriptionHandle::Generation generation, MachineDescription description) {
  // A clear that raises the generation just after this check must still wait for the lock held
  // here, so its empty value is sent later and replaces this one.
  if (current.load() != generation) {
    common::logger(kDescriptionLogTarget)
        ->debug("dropping this machine's description: it belongs to an earlier run or identity");
    return;
  }
  sender.send(std::move(description));
}

std::expected<MachineDescription, std::string> read_machine_description(const nlohmann::json& answer) {
  if (auto is_object = common::expect_json_object(answer); !is_object)
    return std::unexpected(is_object.error().text());
  MachineDescription description;
  // Read in this order, so when several references are bad the error names the first of them.
  for (auto [ref, key] :
       {std::pair{&description.compute, "compute"}, std::pair{&description.organization, "organization"},
        std::pair{&description.workspace, "workspace"}}) {
    auto parsed = parse_named_ref(answer, key);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    *ref = std::move(*parsed);
  }
  auto owner = parse_owner(answer);
  if (!owner) return std::unexpected(std::move(owner.error()));
  description.owner = std::move(*owner);
  return description;
}

}  // namespace

std::expected<MachineDescription, common::JsonFieldError> parse_machine_description(
    const nlohmann::json& answer) {
  auto description = read_machine_description(answer);
  // The reader reports plain text, as the platform request takes it; here that text is wrapped
  // into the typed error that callers of the public parser get.
  if (!description)
    return common::fail(common::JsonFieldErrorKind::kUndecodable, std::move(description.error()));
  return std::move(*description);
}

std::string machine_description_interface_json(const std::optional<MachineDescription>& description) {
  // No description at all is the bare JSON null, while a description without an owner is an object
  // whose "owner" is null.
  if (!description) return "null";
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["compute"] = named_ref_value(description->compute);
  value["organization"] = named_ref_value(description->organization);
  value["workspace"] = named_ref_value(description->workspace);
  if (description->owner) {
    nlohmann::ordered_json owner = nlohmann::ordered_json::object();
    owner["userId"] = description->owner->user_id;
    owner["displayName"] = description->owner->display_name;
    owner["email"] = description->owner->email;
    value["owner"] = std::move(owner);
  } else {
    value["owner"] = nullptr;
  }
  return common::to_compact_json(value);
}

// Only the sending half is kept; the current value can be read back through it, which is how a
// request sees whether a description is already there.
MachineDescriptionHandle::MachineDescriptionHandle()
    : sender_(runtime::make_watch<std::optional<MachineDescription>>(std::nullopt).first) {}

boost::asio::awaitable<void> MachineDescriptionHandle::clear() {
  // Raised before the wait, so a request in flight under the lock is not published when it ends.
  generation_.fetch_add(1);
  // A running request keeps this lock until its answer is in, so a clear can wait that long.
  auto held = co_await lock_.lock();
  sender_.send(std::nullopt);
}

boost::asio::awaitable<void> describe_machine(client_core::ApiClient api,
                                              std::shared_ptr<MachineDescriptionHandle> handle,
                                              std::string api_token,
                                              MachineDescriptionHandle::Generation generation) {
  // Held across the whole request, so two tokens arriving together make one request at a time: the
  // second waits, then finds the first one's description and returns.
  auto held = co_await handle->lock_.lock();
  // With generation 4 noted at the spawn and a clear since then, the handle is at 5 and the task
  // ends without asking.
  if (handle->generation_.load() != generation || handle->sender_.borrow()) co_return;

  client_core::PlatformCall call;
  call.path = std::string(kMachineIdentityRoute);
  call.bearer_token = std::move(api_token);
  auto answer =
      co_await client_core::platform_request(std::move(api), std::move(call), &read_machine_description);
  // The watch stays empty after a failure, and that is what lets the next token's task past the
  // check above.
  if (!answer) {
    common::logger(kDescriptionLogTarget)
        ->debug(common::log_fields("could not read this machine's name; retrying on the next token",
                                   {{"error", answer.error().text()}}));
    co_return;
  }
  publish_description(handle->sender_, handle->generation_, generation, std::move(*answer));
}

MachineDescriber::MachineDescriber(client_core::ApiClient api,
                                   std::shared_ptr<MachineDescriptionHandle> handle)
    : api_(std::move(api)), handle_(std::move(handle)) {}

runtime::JoinHandle<void> MachineDescriber::on_api_token(const boost::asio::any_io_executor& executor,
                                                         std::string api_token) const {
  // The generation is taken now, not when the task runs: a clear between the two ends the task.
  const auto generation = handle_->generation();
  // The task gets its own copies of the client and the shared handle, so the describer may be
  // destroyed while it runs.
  return runtime::spawn(executor, describe_machine(api_, handle_, std::move(api_token), generation));
}

}  // namespace velkor::desktop_core
