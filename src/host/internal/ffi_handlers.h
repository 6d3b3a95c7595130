#pragma once
// The request handlers of the app interface (ffi.cpp, ffi_qq.cpp), as the call machinery
// (ffi_io.cpp) reaches them.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/internal/host_impl.h"
#include "proto/app.h"

namespace talvik::host::ffi {

namespace v2 = proto::v2;

// Fills `error` as the host reports its own errors.
void set_error(v2::FfiError& error, const FfiFailure& failure);
FfiFailure host_error(std::int32_t code, std::string message);

// 1001 when the app has a binding without `bot`.
std::optional<FfiFailure> check_binding(const AppContext& ctx, std::string_view bot);
// 1201 when the app did not declare `group`.
std::optional<FfiFailure> check_capability(const AppContext& ctx, std::uint32_t bit,
                                           std::string_view group);
// A response that carries only `failure`.
v2::FfiResponse top_error(const FfiFailure& failure);

// Runs one request of any kind but capability and tool calls. `req` stays where it is (in its
// arena) until the request is done: the handlers read it there. `qq` as below.
boost::asio::awaitable<v2::FfiResponse> run_request(std::shared_ptr<AppContext> ctx,
                                                    v2::FfiRequest& req, std::shared_ptr<QqOps> qq);
// The refusal of a capability or tool call (`req` is one of the two) whose fields are wrong;
// nullopt when it may go onto the bus.
std::optional<v2::FfiResponse> validate_blocking(const AppContext& ctx, const v2::FfiRequest& req);
// A capability or tool call onto the apps' bus (`req` is one of the two). `done` gets the
// response it makes: the answer, the bus's failure, or its refusal once the host has shut down.
void start_bus_call(const std::shared_ptr<AppHost::Impl>& host, std::string_view caller,
                    const v2::FfiRequest& req, std::function<void(v2::FfiResponse)> done);

// Each returns the complete response for its kind; `qq` is what it sends through (null: the
// request is refused as QQ not being ready, after its own checks). Errors found before a result
// exists go to the response's `error`; errors of the operation itself go to the result's own
// `error`.
boost::asio::awaitable<v2::FfiResponse> send_message(std::shared_ptr<AppContext> ctx,
                                                     std::shared_ptr<QqOps> qq,
                                                     const v2::SendMessageRequest& req);
boost::asio::awaitable<v2::FfiResponse> stream_send(std::shared_ptr<AppContext> ctx,
                                                    std::shared_ptr<QqOps> qq,
                                                    const v2::StreamSendMessageRequest& req);
boost::asio::awaitable<v2::FfiResponse> upload_media(std::shared_ptr<AppContext> ctx,
                                                     std::shared_ptr<QqOps> qq,
                                                     const v2::UploadMediaRequest& req);
boost::asio::awaitable<v2::FfiResponse> recall_message(std::shared_ptr<AppContext> ctx,
                                                       std::shared_ptr<QqOps> qq,
                                                       const v2::RecallMessageRequest& req);
boost::asio::awaitable<v2::FfiResponse> guild_call(std::shared_ptr<AppContext> ctx,
                                                   std::shared_ptr<QqOps> qq,
                                                   const v2::GuildCallRequest& req);
boost::asio::awaitable<v2::FfiResponse> group_call(std::shared_ptr<AppContext> ctx,
                                                   std::shared_ptr<QqOps> qq,
                                                   const v2::GroupCallRequest& req);

// What a call still open when its app goes away is answered with (a retryable error), in
// process and from a worker alike.
v2::FfiResponse unload_answer();

// Ends the calling thread's own I/O context of QQ requests, with its connections, once the
// work other threads still hold on it is done; the thread's next call makes a new one. The
// host's threads call it before they report their end, so that nothing of it is let go after
// the host has gone (a thread that never calls it lets it go at its exit).
void end_thread_io();

// For tests only: how many requests to QQ the runtime of non-blocking calls runs at once
// (0: the default, 1,280). Calls past it wait, each app's in a queue of its own, and the apps
// take turns. Returns the bound before; applies to calls accepted from now on.
std::size_t set_qq_requests_at_once_for_testing(std::size_t n);

}  // namespace talvik::host::ffi
