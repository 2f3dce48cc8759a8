#include "client_core/sign_in/sign_in_directory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "client_core/platform_request.h"
#include "common/json.h"
#include "sign_in/answer_body.h"

namespace velkor::client_core {

namespace {

namespace asio = boost::asio;
using sign_in_detail::expect_record;

struct Item {
  std::string id;
  std::string name;
};

struct Page {
  std::vector<Item> items;
  std::int64_t total = 0;

  // Signed: a negative total, or one below the count, never claims more.
  bool has_more() const { return total > static_cast<std::int64_t>(items.size()); }
};

std::expected<SignInDirectory, std::string> decode_user(const nlohmann::json& json) {
  if (auto record = expect_record(json, "SignedInUser"); !record) return std::unexpected(record.error());
  auto display_name = common::required_field<std::string>(json, "display_name");
  if (!display_name) return std::unexpected(display_name.error().text());
  auto email = common::optional_field<std::string>(json, "email");
  if (!email) return std::unexpected(email.error().text());
  SignInDirectory user;
  user.display_name = std::move(*display_name);
  user.email = std::move(*email);
  return user;
}

// A page of `item_record` entries (organizations or workspaces, both an id and a name).
std::expected<Page, std::string> decode_page(const nlohmann::json& json, std::string_view item_record) {
  if (auto record = expect_record(json, "Page"); !record) return std::unexpected(record.error());
  const auto items = json.find("items");
  if (items == json.end()) return std::unexpected(std::string("missing field `items`"));
  if (!items->is_array()) return std::unexpected(std::string("invalid type: items, expected a sequence"));
  Page page;
  page.items.reserve(items->size());
  for (const auto& entry : *items) {
    if (auto record = expect_record(entry, item_record); !record) return std::unexpected(record.error());
    auto id = common::required_field<std::string>(entry, "id");
    if (!id) return std::unexpected(id.error().text());
    auto name = common::required_field<std::string>(entry, "name");
    if (!name) return std::unexpected(name.error().text());
    page.items.push_back({std::move(*id), std::move(*name)});
  }
  auto total = common::required_field<std::int64_t>(json, "total");
  if (!total) return std::unexpected(total.error().text());
  page.total = *total;
  return page;
}

// Raised by a branch after it has recorded its failure, so that the group abandons the others.
struct BranchFailed : std::exception {
  const char* what() const noexcept override { return "directory request failed"; }
};

// What the branches of one load write; they all run on one strand.
struct Load {
  ApiClient platform;
  std::string access_token;
  std::optional<PlatformRequestError> failure;
  SignInDirectory user;
  Page organizations;
  std::vector<Page> workspace_pages;
  std::size_t next_workspace_page = 0;  // the next organization whose workspaces nobody asked for yet

  // Fires at the first failure or when the load itself is cancelled: every request still in flight
  // is abandoned. The spawned branches are never cancelled through Asio: Boost 1.81's spawn entry
  // point can throw out of a thread cancelled before its body starts, which ends the process.
  runtime::CancellationToken abandon;

  PlatformCall call(std::string path) const {
    return PlatformCall{"GET", std::move(path), access_token, {}, abandon};
  }

  // The first failure decides; the requests abandoned after it report nothing.
  [[noreturn]] void fail(PlatformRequestError error) {
    if (!failure) failure = std::move(error);
    abandon.cancel();
    throw BranchFailed{};
  }
};

// After a group: a recorded failure wins (the branches it abandoned end with cancellation);
// without one, an exception is the load's own cancellation or a fault and goes on up.
template <class Errors>
void settle(const Load& load, const Errors& errors) {
  if (load.failure) throw BranchFailed{};
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

asio::awaitable<void> user_branch(Load& load) {
  auto user = co_await sign_in_request(load.platform, load.call("/api/users/me"), decode_user);
  if (!user) load.fail(std::move(user.error()));
  load.user = std::move(*user);
}

asio::awaitable<void> workspaces_request(Load& load, std::size_t index) {
  // The organization id comes from the platform: one path segment, whatever it holds.
  const std::string path = "/api/organizations/" + encode_path_segment(load.organizations.items[index].id) +
                           "/workspaces?limit=" + std::to_string(kDirectoryPageSize);
  auto page = co_await sign_in_request(load.platform, load.call(path), [](const nlohmann::json& json) {
    return decode_page(json, "WorkspaceItem");
  });
  if (!page) load.fail(std::move(page.error()));
  load.workspace_pages[index] = std::move(*page);
}

// One of the workspace readers: takes the next organization until none is left.
asio::awaitable<void> workspaces_branch(Load& load) {
  while (load.next_workspace_page < load.organizations.items.size()) {
    const std::size_t index = load.next_workspace_page++;
    co_await workspaces_request(load, index);
  }
}

asio::awaitable<void> listings_branch(Load& load) {
  auto organizations = co_await sign_in_request(
      load.platform, load.call("/api/organizations?limit=" + std::to_string(kDirectoryPageSize)),
      [](const nlohmann::json& json) { return decode_page(json, "OrganizationItem"); });
  if (!organizations) load.fail(std::move(organizations.error()));
  load.organizations = std::move(*organizations);

  const std::size_t count = load.organizations.items.size();
  if (count == 0) co_return;
  load.workspace_pages.resize(count);
  const auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  const std::size_t readers = std::min(count, kMaxWorkspaceRequestsInFlight);
  std::vector<Op> ops;
  ops.reserve(readers);
  for (std::size_t i = 0; i < readers; ++i)
    ops.push_back(asio::co_spawn(executor, workspaces_branch(load), asio::deferred));
  auto [order, errors] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(),
                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  settle(load, errors);
}

}  // namespace

asio::awaitable<std::expected<SignInDirectory, PlatformRequestError>> load_sign_in_directory(
    ApiClient platform, std::string access_token) {
  Load load{std::move(platform), std::move(access_token), std::nullopt, {}, {}, {}, {}};
  // Cancelling the load abandons its requests; the branches then end on their own.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([abandon = load.abandon, cancelled](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      cancelled->store(true);
      abandon.cancel();
    });
  }
  // One strand for every branch: they share `load`.
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto [order, user_error, listings_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(strand, user_branch(load), asio::deferred),
          asio::co_spawn(strand, listings_branch(load), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(),
                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (slot.is_connected()) slot.clear();
  if (cancelled->load()) throw boost::system::system_error(asio::error::operation_aborted);
  if (load.failure) co_return std::unexpected(std::move(*load.failure));
  settle(load, std::array{user_error, listings_error});

  SignInDirectory directory = std::move(load.user);
  directory.more_workspaces_exist = load.organizations.has_more();
  for (std::size_t i = 0; i < load.organizations.items.size(); ++i) {
    const Item& organization = load.organizations.items[i];
    const Page& page = load.workspace_pages[i];
    directory.more_workspaces_exist = directory.more_workspaces_exist || page.has_more();
    for (const Item& workspace : page.items) {
      directory.workspaces.push_back({organization.id, organization.name, workspace.id, workspace.name});
    }
  }
  co_return directory;
}

}  // namespace velkor::client_core
