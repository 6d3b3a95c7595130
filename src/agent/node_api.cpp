#include "agent/node_api.h"

#include <boost/json/array.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <set>
#include <utility>

#include "agent/agent_log.h"
#include "agent/env.h"
#include "agent/json_body.h"
#include "core/json.h"
#include "net/http_client.h"
#include "platform/files.h"

namespace talvik::agent {
namespace {

namespace json = boost::json;

// `bearer` refers to a string in the calling coroutine's frame, which stays alive because that
// caller awaits this one. Setting the token, timeout and body limit here keeps them the same for
// both verbs.
asio::awaitable<Reply> send(std::shared_ptr<net::HttpClient> http, net::Request req,
                            const std::string& bearer) {
  if (!bearer.empty()) req.headers.set("Authorization", "Bearer " + bearer);
  req.timeout = kApiTimeout;
  req.body_limit = kApiBodyLimit;
  // An over-long body is cut at the limit and the call still counts as answered, so its status is
  // kept.
  req.overflow = net::BodyOverflow::kTruncate;
  auto res = co_await http->send(std::move(req));
  // The error text travels as the body, so callers that log status and body also show the cause.
  if (!res) co_return Reply{0, res.error().message()};
  co_return Reply{res->status, std::move(res->body)};
}

std::string job_url(std::string_view base, std::int64_t id, std::string_view step) {
  return fmt::format("{}/api/v1/node/agent/jobs/{}/{}", base, id, step);
}

// Null becomes an empty object, so a `null` answer or list item decodes to zero values, while a
// list, string or number is an error naming `what`. The result is a copy and does not depend on
// `v` staying alive.
Result<json::object> as_object(const json::value& v, std::string_view what) {
  if (v.is_null()) return json::object{};
  if (!v.is_object()) {
    return make_error(ErrorCode::kInvalidArgument, fmt::format("{}: not a JSON object", what));
  }
  return v.get_object();
}

asio::awaitable<void> register_panel_key(std::shared_ptr<net::HttpClient> http, std::string key) {
  std::string control = control_url();
  std::string ctrl_tok = env("TALVIK_CONTROL_TOKEN");
  // Without a control token the key is dropped silently, and the pass goes on to the job poll.
  if (ctrl_tok.empty()) co_return;
  // Bodies are built before the await: GCC 12 cannot keep literal arrays alive across one.
  json::object body{{"key", key}};
  Reply r = co_await postJSON(http, control + "/v1/panel-key", ctrl_tok, std::move(body));
  // An unreachable framework (still starting, or restarting) is normal; the key is sent
  // again with the next heartbeat.
  if (r.status != 200 && r.status != 0) logf("登记面板签名钥失败 HTTP {}", r.status);
}

enum class StartOutcome {
  kStarted,      // the framework took the bot; reported running
  kRefused,      // the framework answered with a refusal; reported accepted
  kUnreachable,  // the framework could not be reached; reported accepted on the first try
  kDropped,      // no credential, or no control token: nothing to start with
  kDisowned,     // the platform refused the credential as unknown: the job is over
};

enum class Attempt {
  kFirst,    // right after the accept: every outcome is reported
  kRetry,    // the framework was unreachable before: only a start is reported
  kRestore,  // the framework restarted under the bot: every outcome is reported
};

constexpr std::string_view kRestoreFailed = "框架重启后未能恢复机器人：";

bool disowned(int status) { return status == 403 || status == 404 || status == 410; }

asio::awaitable<void> report(std::shared_ptr<net::HttpClient> http, const std::string& base,
                             const std::string& token, std::int64_t id, std::string status,
                             std::string detail) {
  const bool running = status == "running";
  json::object body{
      {"detail", std::move(detail)}, {"panel_url", panelMode()}, {"status", std::move(status)}};
  Reply rep = co_await postJSON(http, job_url(base, id, "status"), token, std::move(body));
  // Only the running report's result is looked at; the others are best effort.
  if (rep.status != 200 && running) {
    logf("回报运行状态 job={} 失败 HTTP {}", id, rep.status);
  }
}

// Fetches the job's credential and hands the bot to the framework. The first try of a job
// and a restore report every outcome to the platform; a retry reports only a start, since the
// platform already has the job as accepted.
asio::awaitable<StartOutcome> start_job(std::shared_ptr<net::HttpClient> http,
                                        const std::string& base, const std::string& token,
                                        const jobEntry& job, Attempt attempt) {
  Reply cred_reply = co_await postJSON(http, job_url(base, job.id, "token"), token, json::object());
  if (cred_reply.status != 200) {
    logf("领取连接凭证 job={} 失败 HTTP {}", job.id, cred_reply.status);
    if (attempt == Attempt::kRestore) {
      co_await report(http, base, token, job.id, "accepted",
                      fmt::format("{}领取连接凭证失败 HTTP {}", kRestoreFailed, cred_reply.status));
    }
    co_return disowned(cred_reply.status) ? StartOutcome::kDisowned : StartOutcome::kDropped;
  }
  jobCredential cred = decode_credential(cred_reply.body);
  logf("已领取连接凭证 job={} 有效期={}秒", job.id, cred.expires_in);

  std::string control = control_url();
  std::string ctrl_tok = env("TALVIK_CONTROL_TOKEN");
  if (ctrl_tok.empty() || cred.access_token.empty()) {
    logf("未配置控制口令牌，连接留在已接单 job={}", job.id);
    co_return StartOutcome::kDropped;
  }
  json::object start_body{{"access_token", cred.access_token},
                          {"appid", job.appid},
                          {"expires_in", cred.expires_in},
                          {"user_id", std::to_string(job.user_id)}};
  Reply start =
      co_await postJSON(http, control + "/v1/bots/start", ctrl_tok, std::move(start_body));
  // A restore that finds the bot already running (a framework taken over with its bots) is a
  // bot that is back.
  if (start.status == 200 || (attempt == Attempt::kRestore && start.status == 409)) {
    co_await report(http, base, token, job.id, "running", "websocket up");
    co_return StartOutcome::kStarted;
  }
  logf("启动连接 job={} 失败 HTTP {}", job.id, start.status);
  if (attempt == Attempt::kFirst) {
    co_await report(http, base, token, job.id, "accepted", "框架已开，机器人连接还没起来");
  } else if (attempt == Attempt::kRestore) {
    co_await report(http, base, token, job.id, "accepted",
                    fmt::format("{}框架启动连接失败 HTTP {}", kRestoreFailed, start.status));
  }
  co_return start.status == 0 ? StartOutcome::kUnreachable : StartOutcome::kRefused;
}

// The framework's side of a job that is over: its bot stops and leaves nothing that starts
// it again.
asio::awaitable<void> stop_bot(std::shared_ptr<net::HttpClient> http, const jobEntry& job) {
  std::string ctrl_tok = env("TALVIK_CONTROL_TOKEN");
  if (ctrl_tok.empty()) co_return;
  json::object body{{"appid", job.appid}};
  Reply r = co_await postJSON(http, control_url() + "/v1/bots/stop", ctrl_tok, std::move(body));
  logf("平台已结束 job={}，停止机器人 appid={} HTTP {}", job.id, job.appid, r.status);
}

asio::awaitable<void> handle_job(std::shared_ptr<net::HttpClient> http, const std::string& base,
                                 const std::string& token, const jobEntry& job,
                                 StartRetries& retries, JobBook& book) {
  Reply accept = co_await postJSON(http, job_url(base, job.id, "accept"), token, json::object());
  if (accept.status != 200) {
    logf("接单 {} 失败 HTTP {} {}", job.id, accept.status, accept.body);
    co_return;
  }
  logf("已接单 job={} appid={}", job.id, job.appid);
  StartOutcome outcome = co_await start_job(http, base, token, job, Attempt::kFirst);
  if (outcome == StartOutcome::kStarted) book.add(job);
  if (outcome == StartOutcome::kUnreachable) {
    logf("框架控制口未就绪，下一轮重试 job={}", job.id);
    retries.add(job);
  }
}

bool live_status(std::string_view status) {
  return status == "pending" || status == "accepted" || status == "running";
}

}  // namespace

// A `null` body or a missing key gives an empty string, which the loop takes as no key. A list, or
// a key that is not a string, is an error.
Result<heartbeatReply> decode_heartbeat(std::string_view body) {
  ASSIGN_OR_RETURN(json::value v, core::parse_json(body));
  ASSIGN_OR_RETURN(json::object obj, as_object(v, "heartbeat"));
  heartbeatReply out;
  TRY(read_field(obj, "panel_sign_key", out.panel_sign_key));
  return out;
}

// One faulty entry fails the whole list, so a good job listed next to {"id":"7"} is not started
// from that answer.
Result<jobList> decode_jobs(std::string_view body) {
  ASSIGN_OR_RETURN(json::value v, core::parse_json(body));
  ASSIGN_OR_RETURN(json::object obj, as_object(v, "jobs"));
  jobList out;
  const json::value* jobs = obj.if_contains("jobs");
  if (jobs == nullptr || jobs->is_null()) return out;
  if (!jobs->is_array()) return make_error(ErrorCode::kInvalidArgument, "\"jobs\": not a list");
  out.jobs.reserve(jobs->get_array().size());
  for (const json::value& item : jobs->get_array()) {
    // A `null` item becomes a job with id 0 and an empty status, which the loop skips because it
    // is not "pending".
    ASSIGN_OR_RETURN(json::object entry, as_object(item, "job"));
    jobEntry job;
    TRY(read_field(entry, "id", job.id));
    TRY(read_field(entry, "user_id", job.user_id));
    TRY(read_field(entry, "appid", job.appid));
    TRY(read_field(entry, "status", job.status));
    out.jobs.push_back(std::move(job));
  }
  return out;
}

// Has no error result: a caller sees failure as an empty access_token. The token is read first, so
// a lifetime of the wrong type does not lose it.
jobCredential decode_credential(std::string_view body) {
  jobCredential out;
  auto v = core::parse_json(body);
  if (!v || !v->is_object()) return out;
  (void)read_field(v->get_object(), "access_token", out.access_token);
  (void)read_field(v->get_object(), "expires_in", out.expires_in);
  return out;
}

// The strings are taken by value so that the coroutine's frame owns them while the request is
// under way.
asio::awaitable<Reply> postJSON(std::shared_ptr<net::HttpClient> http, std::string url,
                                std::string bearer, json::value value) {
  net::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = core::write_json(value, core::kGoJson);
  req.headers.set("Content-Type", "application/json");
  co_return co_await send(std::move(http), std::move(req), bearer);
}

asio::awaitable<Reply> getJSON(std::shared_ptr<net::HttpClient> http, std::string url,
                               std::string bearer) {
  net::Request req;
  req.method = "GET";
  req.url = std::move(url);
  co_return co_await send(std::move(http), std::move(req), bearer);
}

// The token goes in the body and the bearer is left empty, so this request has no Authorization
// header.
asio::awaitable<bool> login(std::shared_ptr<net::HttpClient> http, std::string base,
                            std::string token) {
  json::object body{{"token", token}};
  Reply r = co_await postJSON(http, base + "/api/v1/node/agent/login", "", std::move(body));
  if (r.status != 200) {
    logf("节点登录失败 HTTP {} {}", r.status, r.body);
    co_return false;
  }
  logf("节点已登录 {}", r.body);
  co_return true;
}

// Returns copies in ascending id order, so the caller may change the set while walking the result.
std::vector<jobEntry> StartRetries::jobs() const {
  std::vector<jobEntry> out;
  out.reserve(jobs_.size());
  for (const auto& [id, job] : jobs_) out.push_back(job);
  return out;
}

// `retries` lives in this coroutine's frame until the inner pass ends, and what it holds is then
// discarded.
asio::awaitable<void> loop(std::shared_ptr<net::HttpClient> http, std::string base,
                           std::string token, std::int64_t capacity, std::string endpoint) {
  StartRetries retries;
  co_await loop(std::move(http), std::move(base), std::move(token), capacity, std::move(endpoint),
                retries);
}

asio::awaitable<void> loop(std::shared_ptr<net::HttpClient> http, std::string base,
                           std::string token, std::int64_t capacity, std::string endpoint,
                           StartRetries& retries) {
  JobBook book;
  co_await loop(std::move(http), std::move(base), std::move(token), capacity, std::move(endpoint),
                retries, book);
}

asio::awaitable<void> loop(std::shared_ptr<net::HttpClient> http, std::string base,
                           std::string token, std::int64_t capacity, std::string endpoint,
                           StartRetries& retries, JobBook& book) {
  json::object beat{{"capacity", capacity}, {"endpoint", endpoint}, {"panel_url", panelMode()}};
  Reply hb = co_await postJSON(http, base + "/api/v1/node/agent/heartbeat", token, std::move(beat));
  if (hb.status != 200) {
    logf("心跳失败 HTTP {} {}", hb.status, hb.body);
    co_return;
  }
  // A malformed answer just carries no key.
  if (auto reply = decode_heartbeat(hb.body); reply && !reply->panel_sign_key.empty()) {
    co_await register_panel_key(http, std::move(reply->panel_sign_key));
  }

  std::set<std::int64_t> handled;
  Reply jobs_reply = co_await getJSON(http, base + "/api/v1/node/agent/jobs", token);
  if (jobs_reply.status != 200) {
    logf("拉单失败 HTTP {} {}", jobs_reply.status, jobs_reply.body);
  } else if (auto jobs = decode_jobs(jobs_reply.body); !jobs) {
    logf("拉单解析失败: {}", jobs.error().message());
  } else {
    for (const jobEntry& job : jobs->jobs) {
      if (!live_status(job.status) && (book.contains(job.id) || retries.contains(job.id))) {
        // The platform ended a job this node runs: nothing of it may start again.
        book.remove(job.id);
        retries.remove(job.id);
        handled.insert(job.id);
        co_await stop_bot(http, job);
        continue;
      }
      if (job.status != "pending") continue;
      // A job offered again is taken as new; its earlier try is over.
      retries.remove(job.id);
      handled.insert(job.id);
      co_await handle_job(http, base, token, job, retries, book);
    }
  }

  const std::vector<jobEntry> unstarted = retries.jobs();
  for (const jobEntry& job : unstarted) {
    if (handled.contains(job.id)) continue;
    logf("重试启动连接 job={} appid={}", job.id, job.appid);
    StartOutcome outcome = co_await start_job(http, base, token, job, Attempt::kRetry);
    if (outcome == StartOutcome::kStarted) book.add(job);
    if (outcome == StartOutcome::kDisowned) book.remove(job.id);
    if (outcome != StartOutcome::kUnreachable) retries.remove(job.id);
  }
}

asio::awaitable<bool> control_answers(std::shared_ptr<net::HttpClient> http, std::string ctrl_tok) {
  if (ctrl_tok.empty()) co_return false;
  Reply r = co_await getJSON(http, control_url() + "/v1/bots", ctrl_tok);
  co_return r.status == 200;
}

asio::awaitable<void> restore_jobs(std::shared_ptr<net::HttpClient> http, std::string base,
                                   std::string token, JobBook& book, StartRetries& retries,
                                   std::chrono::milliseconds ready_wait) {
  const std::vector<jobEntry> jobs = book.jobs();
  if (jobs.empty()) co_return;
  // The framework binds its control API a moment after it starts.
  const auto deadline = std::chrono::steady_clock::now() + ready_wait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!co_await control_answers(http, env("TALVIK_CONTROL_TOKEN")) &&
         std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(200));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  logf("框架已重启，恢复 {} 个机器人", jobs.size());
  for (const jobEntry& job : jobs) {
    StartOutcome outcome = co_await start_job(http, base, token, job, Attempt::kRestore);
    switch (outcome) {
      case StartOutcome::kStarted: retries.remove(job.id); break;
      case StartOutcome::kDisowned:
        logf("平台不再发放 job={} 的凭证，不再恢复", job.id);
        book.remove(job.id);
        retries.remove(job.id);
        break;
      default:
        // Later passes try again, and report only the start.
        logf("机器人未能恢复，下一轮重试 job={} appid={}", job.id, job.appid);
        retries.add(job);
        break;
    }
  }
}

JobBook::JobBook(std::string file) : file_(std::move(file)) {
  if (file_.empty()) return;
  auto text = platform::read_file(file_);
  if (!text) {
    if (text.error().code() != ErrorCode::kNotFound) {
      logf("读取任务记录失败: {}", text.error().message());
    }
    return;
  }
  auto jobs = decode_jobs(*text);
  if (!jobs) {
    logf("任务记录已损坏，忽略: {}", jobs.error().message());
    return;
  }
  for (jobEntry& job : jobs->jobs) jobs_.insert_or_assign(job.id, std::move(job));
}

void JobBook::add(const jobEntry& job) {
  jobEntry kept = job;
  kept.status = "running";
  jobs_.insert_or_assign(job.id, std::move(kept));
  save();
}

void JobBook::remove(std::int64_t id) {
  if (jobs_.erase(id) > 0) save();
}

std::vector<jobEntry> JobBook::jobs() const {
  std::vector<jobEntry> out;
  for (const auto& [id, job] : jobs_) out.push_back(job);
  return out;
}

void JobBook::save() const {
  if (file_.empty()) return;
  json::array list;
  for (const auto& [id, job] : jobs_) {
    list.push_back(json::object{
        {"appid", job.appid}, {"id", job.id}, {"status", job.status}, {"user_id", job.user_id}});
  }
  json::object doc{{"jobs", std::move(list)}};
  if (auto st = platform::write_file_atomic(file_, core::write_json(doc, core::kGoJson), 0600);
      !st) {
    logf("保存任务记录失败: {}", st.error().message());
  }
}

// Each call moves `delivered_` forward, so call it once per finished pass.
Ticker::Clock::time_point Ticker::next(Clock::time_point now) {
  // Whole intervals since the start, rounded down: with 10 s ticks, 31 s gives 3. A time before
  // the start counts as tick 0.
  std::int64_t due = now < start_ ? 0 : (now - start_) / interval_;
  if (due > delivered_) {
    // A tick fell during the pass: run at once; the ticks after it were dropped.
    delivered_ = due;
    return now;
  }
  // No new tick has fallen, so the next one is handed out in advance: at 32 s with tick 3
  // delivered, this returns 40 s. Counting from `start_` keeps late passes from shifting the grid.
  ++delivered_;
  return start_ + delivered_ * interval_;
}

}  // namespace talvik::agent
