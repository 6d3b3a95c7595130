/*
 * talvik/app.hpp: a small header-only C++ layer over talvik/app.h for apps written in C++17 or
 * later. It keeps the host table, encodes the requests and decodes the answers, and returns
 * every outcome as a value: a Result holds either the answer or an Error with the code of the
 * app interface (TALVIK_ERR_* in app.h, or QQ's own code when `kind` is 1).
 *
 * It needs the protobuf code generated from the SDK's app.proto (lite runtime):
 * `talvik_app()` of the SDK's CMake package (TalvikSDKConfig.cmake) generates and links it.
 *
 *   TALVIK_APP_EXPORT int32_t talvik_app_init(const talvik_host_table* host, ...) {
 *     talvik::app::Host::init(host);
 *     ...
 *   }
 *   TALVIK_APP_EXPORT void talvik_app_on_event(const uint8_t* bytes, size_t len) {
 *     talvik::app::v2::Event event;
 *     if (!event.ParseFromArray(bytes, static_cast<int>(len))) return;
 *     auto& host = talvik::app::Host::get();
 *     // Returns at once; the outcome comes to the callback on this same thread, later.
 *     using talvik::app::Result;
 *     host.reply_async(event, "pong", [&host](Result<talvik::app::v2::SentMessage> r) {
 *       if (!r) host.warn(r.error().text());
 *     });
 *   }
 *   TALVIK_APP_EXPORT void talvik_app_shutdown(void) { talvik::app::Host::reset(); }
 *
 * The *_async calls are the ordinary way to talk to QQ: the handler returns at once, and one app
 * keeps thousands of sends in flight. Their callbacks run on the app's event thread, between
 * event handlers, so state shared only by handlers and callbacks needs no lock. The blocking
 * calls (send, reply, call, kv_*) hold the calling thread until the answer is there, which for
 * QQ is 100-700 ms: fine for storage and for a UI action, slow for replying.
 *
 * Thread safety: every member of Host may be called from any thread once `init` has run and
 * until `reset`; `init` and `reset` themselves run only in talvik_app_init / _shutdown.
 */
#ifndef TALVIK_APP_HPP
#define TALVIK_APP_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "talvik/app.h"
#include "talvik/app/v2/app.pb.h"

namespace talvik {
namespace app {

// Returned when the host table is missing or `call` refused the request outright (a null or
// unknown context): no FfiError exists then.
constexpr int32_t kErrNoHost = -1;
// Returned when the host's answer could not be decoded (an SDK older than the framework cannot
// cause this; a corrupted buffer can).
constexpr int32_t kErrBadResponse = -2;
// Returned by the *_async calls when the app has its limit of calls in flight (app.h's
// TALVIK_ERR_TOO_MANY_IN_FLIGHT); retryable once some callbacks have run.
constexpr int32_t kErrTooManyInFlight = TALVIK_ERR_TOO_MANY_IN_FLIGHT;

struct Error {
  int32_t code = 0;        // TALVIK_ERR_*, QQ's code (kind 1), or kErrNoHost / kErrBadResponse
  std::string message;     // human-readable, from the host
  std::string detail;      // QQ's trace id for QQ errors
  bool retryable = false;  // a later attempt may succeed (1002, 1003)
  int32_t kind = 2;        // 1: reported by QQ; 2: raised inside the framework

  std::string text() const { return std::to_string(code) + " " + message; }

  static Error from(const v2::FfiError& e) {
    return Error{e.code(), e.message(), e.detail(), e.retryable(), e.kind()};
  }
};

// Either a value or an Error. Result<void> carries only the error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : v_(std::move(error)) {}  // NOLINT
  explicit operator bool() const { return v_.index() == 0; }
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT
  explicit operator bool() const { return !error_.has_value(); }
  bool ok() const { return !error_.has_value(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

class Host {
 public:
  // Copies the table handed to talvik_app_init (the table itself is gone when init returns).
  static void init(const talvik_host_table* table) {
    get().table_ = table ? *table : talvik_host_table{};
  }
  // Forgets the table; call from talvik_app_shutdown.
  static void reset() { get().table_ = talvik_host_table{}; }
  static Host& get() {
    static Host host;
    return host;
  }

  // One raw request: the host's FfiResponse, or kErrNoHost / kErrBadResponse. Errors inside
  // the response are left for the caller; the typed calls below read them.
  Result<v2::FfiResponse> call(const v2::FfiRequest& request) const {
    if (table_.call == nullptr)
      return Error{kErrNoHost, "no host table (talvik_app_init not run?)"};
    std::string bytes = request.SerializeAsString();
    uint8_t* out = nullptr;
    size_t out_len = 0;
    if (table_.call(table_.ctx, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &out,
                    &out_len) != 0) {
      return Error{kErrNoHost, "the host refused the call"};
    }
    v2::FfiResponse response;
    bool parsed = response.ParseFromArray(out, static_cast<int>(out_len));
    table_.free(table_.ctx, out, out_len);
    if (!parsed) return Error{kErrBadResponse, "undecodable host response"};
    if (response.has_error()) return Error::from(response.error());
    return response;
  }

  // The callback of a non-blocking call: runs exactly once, on the app's event thread.
  template <class T>
  using Then = std::function<void(Result<T>)>;

  // One raw request without waiting: `done` gets the host's FfiResponse (or the error in it)
  // later, on the app's event thread. When nothing could be started the Error is returned here
  // and `done` never runs: kErrTooManyInFlight (retryable) or kErrNoHost.
  Result<void> call_async(const v2::FfiRequest& request, Then<v2::FfiResponse> done) const {
    if (table_.call_async == nullptr)
      return Error{kErrNoHost, "no host table (talvik_app_init not run?)"};
    std::string bytes = request.SerializeAsString();
    auto* owned = new Then<v2::FfiResponse>(std::move(done));
    int32_t rc = table_.call_async(table_.ctx, reinterpret_cast<const uint8_t*>(bytes.data()),
                                   bytes.size(), &Host::completed, owned);
    if (rc == 0) return {};
    delete owned;
    if (rc == TALVIK_ERR_TOO_MANY_IN_FLIGHT) {
      return Error{kErrTooManyInFlight, "too many calls in flight; retry later", {}, true, 2};
    }
    return Error{kErrNoHost, "the host refused the call"};
  }

  // Sends `text` to `target` for `bot_id` without waiting (see `send`); `done`, when given,
  // gets the sent message or the error.
  Result<void> send_async(const std::string& bot_id, const v2::Target& target,
                          const std::string& text, const std::string& msg_id = {},
                          Then<v2::SentMessage> done = {}) const {
    v2::FfiRequest request;
    v2::SendMessageRequest* send = request.mutable_send_message();
    send->set_bot_id(bot_id);
    *send->mutable_target() = target;
    send->set_text(text);
    if (!msg_id.empty()) send->set_msg_id(msg_id);
    return call_async(request, [done = std::move(done)](Result<v2::FfiResponse> r) {
      if (done) done(sent(std::move(r)));
    });
  }

  // A passive reply with `text` to the message `event` carries, without waiting (see `reply`).
  Result<void> reply_async(const v2::Event& event, const std::string& text,
                           Then<v2::SentMessage> done = {}) const {
    std::string bot, msg;
    v2::Target target;
    if (!reply_target(event, bot, msg, target)) {
      return Error{TALVIK_ERR_INVALID_REQUEST, "this event carries no message to reply to"};
    }
    return send_async(bot, target, text, msg, std::move(done));
  }

  // Sends `text` to `target` for `bot_id`: a passive reply when `msg_id` is set (it must be
  // the id of a message the bot received), else an active message. Blocks until QQ answers.
  Result<v2::SentMessage> send(const std::string& bot_id, const v2::Target& target,
                               const std::string& text, const std::string& msg_id = {}) const {
    v2::FfiRequest request;
    v2::SendMessageRequest* send = request.mutable_send_message();
    send->set_bot_id(bot_id);
    *send->mutable_target() = target;
    send->set_text(text);
    if (!msg_id.empty()) send->set_msg_id(msg_id);
    return sent(call(request));
  }

  // A passive reply with `text` to the message `event` carries (group, C2C, channel or
  // direct message); an invalid-request error for any other event. Blocks until QQ answers.
  Result<v2::SentMessage> reply(const v2::Event& event, const std::string& text) const {
    std::string bot, msg;
    v2::Target target;
    if (!reply_target(event, bot, msg, target)) {
      return Error{TALVIK_ERR_INVALID_REQUEST, "this event carries no message to reply to"};
    }
    return send(bot, target, text, msg);
  }

  // The value stored under `key` in this app's namespace; nullopt when there is none.
  Result<std::optional<std::string>> kv_get(const std::string& key) const {
    v2::FfiRequest request;
    request.mutable_kv_get()->set_key(key);
    Result<v2::FfiResponse> r = call(request);
    if (!r) return r.error();
    const v2::DataResult& got = r->kv_get();
    if (got.has_error()) return Error::from(got.error());
    if (!got.ok()) return std::optional<std::string>();
    return std::optional<std::string>(got.data());
  }

  // Stores `value` (at most 1 MiB) under `key`; `ttl_seconds` > 0 lets it expire.
  Result<void> kv_set(const std::string& key, const std::string& value,
                      int64_t ttl_seconds = 0) const {
    v2::FfiRequest request;
    v2::KvSetRequest* set = request.mutable_kv_set();
    set->set_key(key);
    set->set_value(value);
    set->set_ttl_seconds(ttl_seconds);
    Result<v2::FfiResponse> r = call(request);
    if (!r) return r.error();
    if (r->kv_set().has_error()) return Error::from(r->kv_set().error());
    return {};
  }

  // One line in the framework log and the panel's app log (TALVIK_LOG_*). Never blocks.
  void log(int32_t level, const std::string& text) const {
    if (table_.log == nullptr) return;
    table_.log(table_.ctx, level, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  void debug(const std::string& text) const { log(TALVIK_LOG_DEBUG, text); }
  void info(const std::string& text) const { log(TALVIK_LOG_INFO, text); }
  void warn(const std::string& text) const { log(TALVIK_LOG_WARN, text); }
  void error(const std::string& text) const { log(TALVIK_LOG_ERROR, text); }

 private:
  Host() = default;

  // Where a reply to `event` goes; false for an event that carries no message.
  static bool reply_target(const v2::Event& event, std::string& bot, std::string& msg,
                           v2::Target& target) {
    switch (event.payload_case()) {
      case v2::Event::kGroupMessage:
        bot = event.group_message().bot_id();
        msg = event.group_message().message_id();
        target.set_group(event.group_message().group_openid());
        return true;
      case v2::Event::kC2CMessage:
        bot = event.c2c_message().bot_id();
        msg = event.c2c_message().message_id();
        target.set_c2c(event.c2c_message().user_openid());
        return true;
      case v2::Event::kChannelMessage: {
        const auto& m = event.channel_message();
        bot = m.bot_id();
        msg = m.message_id();
        v2::ChannelTarget* c = target.mutable_channel();
        c->set_guild_id(m.guild_id());
        c->set_channel_id(m.channel_id());
        c->set_direct(m.direct());
        return true;
      }
      default: return false;
    }
  }

  // The completion of every call_async: the callback that was given owns itself until here.
  static void completed(void* user, const uint8_t* resp, size_t resp_len) {
    std::unique_ptr<Then<v2::FfiResponse>> done(static_cast<Then<v2::FfiResponse>*>(user));
    v2::FfiResponse response;
    if (!response.ParseFromArray(resp, static_cast<int>(resp_len))) {
      (*done)(Error{kErrBadResponse, "undecodable host response"});
    } else if (response.has_error()) {
      (*done)(Error::from(response.error()));
    } else {
      (*done)(std::move(response));
    }
  }

  static Result<v2::SentMessage> sent(Result<v2::FfiResponse> r) {
    if (!r) return r.error();
    const v2::SendMessageResult& s = r->send_message();
    if (s.has_error()) return Error::from(s.error());
    return s.sent();
  }

  talvik_host_table table_{};
};

}  // namespace app
}  // namespace talvik

#endif /* TALVIK_APP_HPP */
