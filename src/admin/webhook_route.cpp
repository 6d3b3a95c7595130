/*
 * Answers the webhook callback over HTTP: it copies the request's headers, body and time into a
 * callback request, lets the webhook module judge it with keys from the bot manager, and hands any
 * resulting event to that manager. An event that can't be queued is turned into a busy refusal, so
 * it leaves through the same logging and reply path as a rejected request. Refusals from all
 * requests share one log object, which decides when a warning is written.
 */
#include "admin/internal/webhook_route.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/metrics_series.h"
#include "gateway/manager.h"
#include "host/host.h"
#include "pipeline/convert.h"
#include "webhook/callback.h"

namespace talvik::admin::internal {

namespace {

// Built on first use and shared by every request, so its counts span requests.
webhook::RefusalLog& refusals() {
  static webhook::RefusalLog log;
  return log;
}

// AppIDs are decimal; anything else is shown as a length only, never as sent.
std::string loggable_appid(std::string_view appid) {
  // Twenty digits is the longest a 64-bit unsigned number can be. "1024x" is logged as "(5
  // bytes)".
  bool decimal = !appid.empty() && appid.size() <= 20;
  for (char c : appid) decimal = decimal && c >= '0' && c <= '9';
  return decimal ? std::string(appid) : fmt::format("({} bytes)", appid.size());
}

}  // namespace

// Routing must check this first, because webhook_callback dereferences the same parse of the path
// without testing it.
bool is_webhook_path(std::string_view path) noexcept {
  return webhook::path_appid(path).has_value();
}

boost::asio::awaitable<net::ServerResponse> webhook_callback(std::shared_ptr<Services> services,
                                                             net::ServerRequest& req) {
  // A wrong method is answered here, before the refusal log is involved, so it is neither counted
  // nor logged as a refusal.
  if (req.method != "POST") {
    auto r = net::ServerResponse::text(405, "Method Not Allowed");
    r.headers.set("Allow", "POST");
    co_return r;
  }
  const std::int64_t now_ms = services->now_ms();
  webhook::CallbackRequest cb;
  cb.path_appid = *webhook::path_appid(req.path);
  cb.header_appid = req.header("x-bot-appid");
  cb.signature = req.header("x-signature-ed25519");
  cb.timestamp = req.header("x-signature-timestamp");
  cb.body = req.body;
  cb.now_s = now_ms / 1000;
  std::shared_ptr<gateway::BotManager> manager = services->manager;
  // The lookup borrows the local manager pointer, which stays alive through the call below.
  // Without a manager no key is found.
  webhook::KeyLookup keys = [&manager](std::string_view appid) -> std::optional<core::SigningKey> {
    if (!manager) return std::nullopt;
    return manager->callback_key(appid);
  };
  webhook::CallbackOutcome out = webhook::handle_callback(cb, keys);

  if (out.event && out.refusal == webhook::Refusal::kNone) {
    // Copied first because the event is moved into inject_event, while the log lines and the
    // metric after it still need these values.
    std::string event_type = out.event->event_type;
    std::string event_id = out.event->event_id;
    // Every app that would take the event has a full queue: acknowledged, it would be lost for
    // good, so QQ is asked to deliver it again, before any duplicate entry exists for it.
    if (services->host &&
        services->host->every_app_full(out.bot_id, pipeline::event_type_for_dispatch(event_type))) {
      out.status = 503;
      out.body = "busy, retry later";
      out.refusal = webhook::Refusal::kBusy;
    } else if (auto offered = manager->inject_event(out.bot_id, std::move(*out.event)); !offered) {
      // Not acknowledged: QQ delivers it again later, and the duplicate window keeps a
      // second delivery from running twice.
      log::warn(webhook::kLogTarget, "回调事件未能进入事件管道，已请 QQ 重试",
                {{"bot", out.bot_id}, {"t", event_type}, {"error", offered.error().message()}});
      out.status = 503;
      out.body = "busy, retry later";
      out.refusal = webhook::Refusal::kBusy;
    } else {
      metrics::count_callback_event(out.bot_id, event_type);
      log::debug(webhook::kLogTarget, "回调事件已交给事件管道",
                 {{"bot", out.bot_id}, {"t", event_type}, {"id", event_id}});
    }
  }

  // Tested separately from the block above so that a busy result set there is also counted and
  // sent with its 503.
  if (out.refusal != webhook::Refusal::kNone) {
    std::uint64_t since_last = 0;
    // Each refusal is counted, but a line is written just when count returns true; since_last then
    // goes into that line.
    if (refusals().count(now_ms, &since_last)) {
      std::string_view appid = cb.path_appid.empty() ? cb.header_appid : cb.path_appid;
      log::warn(webhook::kLogTarget, "已拒绝 QQ 回调",
                {{"reason", std::string(webhook::refusal_name(out.refusal))},
                 {"status", out.status},
                 {"appid", loggable_appid(appid)},
                 {"remote", req.remote.address().to_string()},
                 {"bytes", req.body.size()},
                 {"count", since_last},
                 {"total", refusals().total()}});
    }
    auto refused = net::ServerResponse::text(out.status, std::move(out.body));
    refused.headers.set("X-Content-Type-Options", "nosniff");
    co_return refused;
  }
  // Reached both by accepted events and by callbacks that carry no event, with the body the
  // webhook module prepared.
  auto answer = net::ServerResponse::json(200, std::move(out.body));
  answer.headers.set("X-Content-Type-Options", "nosniff");
  co_return answer;
}

}  // namespace talvik::admin::internal
