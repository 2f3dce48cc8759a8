/*
 * Bridges the callback-driven curl engine and Asio coroutines. send checks for an earlier
 * cancellation, finds the engine belonging to its executor and suspends until the transfer's done
 * callback posts the outcome back. While it waits, the task's cancellation slot and the request's
 * abandon token can each tell the engine to cancel. perform offers the same request to blocking
 * callers by running send on a private io_context.
 */
#include "client_core/http_client.h"

#include <exception>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/curl_engine.h"
#include "http/curl_transfer.h"

namespace velkor::client_core {

namespace {

namespace asio = boost::asio;
using http_detail::CurlEngine;
using http_detail::Transfer;
using http_detail::TransferResult;

// Hands the transfer to the engine; its outcome resumes the awaiting task on the task's own executor.
struct StartTransfer {
  CurlEngine* engine;
  std::shared_ptr<Transfer> transfer;

  template <class Handler>
  void operator()(Handler handler) const {
    // Keeps the task's context running while the transfer is away from it.
    auto work =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    // The handler is moved into done and then into the posted function, so done can deliver only
    // one outcome. done must be set before the engine receives the transfer.
    transfer->done = [handler = std::move(handler), work = std::move(work)](TransferResult result) mutable {
      asio::post(work, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    };
    engine->start(transfer);
  }
};

}  // namespace

std::string_view kind_text(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::kFailed:
      return {};
    case HttpErrorKind::kCancelled:
      return "request cancelled";
  }
  return {};
}

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(HttpClientOptions options) {
  // No client exists unless libcurl initialised, so send does not have to check for it.
  if (auto init = http_detail::global_init(); !init)
    return common::fail(HttpErrorKind::kFailed, init.error());
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  const auto cancelled = [] { return common::fail(HttpErrorKind::kCancelled); };
  // A signal emitted before the slot below gets its handler is not repeated to it, so earlier
  // cancellation is checked here, before a transfer exists.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return cancelled();
  if (request.abandon && request.abandon->is_cancelled()) co_return cancelled();

  const auto executor = co_await asio::this_coro::executor;
  CurlEngine* engine = CurlEngine::of(executor);
  if (engine == nullptr)
    co_return common::fail(HttpErrorKind::kFailed, "the HTTP client needs a task on an io_context");
  auto transfer = std::make_shared<Transfer>(std::move(request), options_);

  // Act as the awaiting task's child operation. The engine's operation is awaited without a slot, so
  // nothing replaces this handler while the transfer runs.
  auto slot = state.slot();
  // The slot is unconnected when the spawner bound no cancellation, as in perform. The handler
  // shares ownership of the transfer.
  if (slot.is_connected()) {
    slot.assign([engine, transfer](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) engine->cancel(transfer);
    });
  }
  std::optional<runtime::CancelRegistration> abandoned;
  if (transfer->request.abandon) {
    abandoned.emplace(transfer->request.abandon->on_cancel([engine, transfer] { engine->cancel(transfer); }));
  }
  const StartTransfer start{engine, transfer};
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  // The completion signature has no error argument, so a failed request arrives as a value in the
  // result and is not thrown.
  auto result = co_await asio::async_initiate<decltype(token), void(TransferResult)>(start, token);
  // Otherwise a later cancellation of the same task would reach this finished transfer, which the
  // handler would also keep alive.
  if (slot.is_connected()) slot.clear();
  co_return result;
}

// Blocks the calling thread until run has no work left. The completion handler writes outcome by
// reference, which is valid because run returns before the local goes away.
std::expected<HttpResponse, HttpError> HttpClient::perform(HttpRequest request) const {
  asio::io_context io(1);
  std::optional<TransferResult> outcome;
  auto task = send(std::move(request));
  asio::co_spawn(io, std::move(task), [&outcome](std::exception_ptr error, TransferResult result) {
    // An exception leaving send arrives here as a pointer and becomes an ordinary error, so result
    // is ignored in that case.
    if (error) {
      outcome = common::fail(HttpErrorKind::kFailed, "the HTTP request failed inside the client");
      return;
    }
    outcome = std::move(result);
  });
  io.run();
  if (!outcome) return common::fail(HttpErrorKind::kFailed, "the HTTP request did not finish");
  return std::move(*outcome);
}

}  // namespace velkor::client_core
