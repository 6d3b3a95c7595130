#pragma once
// The platform's node API as the agent speaks it, and the job loop that runs on it: login at
// start-up, then on every tick a heartbeat, a job poll, and for each pending job accept,
// credential, bot start in the local framework and a status report.
//
// Every call goes through the process-wide HTTP client. A call that fails at the transport
// level yields status 0 and the error's text as the body; callers treat every status but
// 200 as failure.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace talvik::net {
class HttpClient;
}

namespace talvik::agent {

namespace asio = boost::asio;

// Response bodies are read up to this many bytes; the rest is dropped.
inline constexpr std::size_t kApiBodyLimit = 1 << 20;
// The platform and the control API answer quickly; a hung peer must not stall the job loop
// (and with it the heartbeat) for ever.
inline constexpr std::chrono::seconds kApiTimeout{30};

struct Reply {
  int status = 0;    // 0: the request never got an answer
  std::string body;  // the body read, or the transport error's text
};

// Decoded answers. Decoding is lenient: unknown keys are ignored and missing ones keep the
// zero value; a key with the wrong type is a decode error.
struct heartbeatReply {
  std::string panel_sign_key;
};
struct jobEntry {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::string appid;
  std::string status;  // only "pending" is acted on
};
struct jobList {
  std::vector<jobEntry> jobs;
};
struct jobCredential {
  std::string access_token;
  std::int64_t expires_in = 0;
};

Result<heartbeatReply> decode_heartbeat(std::string_view body);
Result<jobList> decode_jobs(std::string_view body);
// On a decode error the members decoded before it are kept, as far as they are valid.
jobCredential decode_credential(std::string_view body);

// POSTs `value` encoded compactly with sorted keys, with "Content-Type: application/json" and,
// when `bearer` is not empty, "Authorization: Bearer <bearer>".
asio::awaitable<Reply> postJSON(std::shared_ptr<net::HttpClient> http, std::string url,
                                std::string bearer, boost::json::value value);
asio::awaitable<Reply> getJSON(std::shared_ptr<net::HttpClient> http, std::string url,
                               std::string bearer);

// Logs in with the node token. Returns false when the platform refuses or cannot be reached
// (after logging "节点登录失败 HTTP %d %s"); the caller then ends the process.
asio::awaitable<bool> login(std::shared_ptr<net::HttpClient> http, std::string base,
                            std::string token);

// Jobs that were accepted but whose bot never reached the framework because its control API
// could not be reached: the framework comes up a moment after the agent, and after a crash it
// is restarted only after a pause. The platform lists a job as pending only until it is
// accepted, so without a second try such a job would stay without its bot for good. Later
// passes fetch a fresh credential for each and start it again, until the framework takes it,
// refuses it, or the platform no longer hands out its credential.
//
// Used by one pass at a time (passes never overlap).
class StartRetries {
 public:
  void add(const jobEntry& job) { jobs_.insert_or_assign(job.id, job); }
  void remove(std::int64_t id) { jobs_.erase(id); }
  bool empty() const { return jobs_.empty(); }
  bool contains(std::int64_t id) const { return jobs_.contains(id); }
  std::vector<jobEntry> jobs() const;

 private:
  std::map<std::int64_t, jobEntry> jobs_;
};

// The jobs whose bots this agent handed to the framework, so that they come back when the
// framework restarts: the framework keeps no platform token across a restart, and the
// platform lists a job only until it is accepted. Kept in a file (mode 0600, rewritten whole
// on every change) so that an agent started again knows them as well; the file holds job ids,
// users and app ids, nothing secret. A job leaves the book when the platform lists it with a
// status other than pending, accepted or running (the bot is then stopped in the framework),
// or refuses its credential as unknown (403, 404, 410).
//
// Used by one pass at a time (passes never overlap).
class JobBook {
 public:
  // Empty path: in memory only. Reads the file when it exists (a damaged file is logged and
  // read as empty).
  explicit JobBook(std::string file = {});
  void add(const jobEntry& job);
  void remove(std::int64_t id);
  bool contains(std::int64_t id) const { return jobs_.contains(id); }
  std::vector<jobEntry> jobs() const;

 private:
  void save() const;
  std::string file_;
  std::map<std::int64_t, jobEntry> jobs_;
};

// One pass of the job loop: the heartbeat, the jobs left in `retries`, then the job poll.
// Reads TALVIK_PANEL_URL, the control URL (`control_url`) and TALVIK_CONTROL_TOKEN at each use.
// `retries` must outlive the pass; the agent keeps one for its whole life.
asio::awaitable<void> loop(std::shared_ptr<net::HttpClient> http, std::string base,
                           std::string token, std::int64_t capacity, std::string endpoint,
                           StartRetries& retries);
asio::awaitable<void> loop(std::shared_ptr<net::HttpClient> http, std::string base,
                           std::string token, std::int64_t capacity, std::string endpoint,
                           StartRetries& retries, JobBook& book);

// After a framework (re)start: waits up to `ready_wait` for its control API to answer, then
// brings back every bot of `book`: a fresh credential for each job and a start. A bot that
// comes back is reported running again; one that cannot is reported "accepted" with the
// reason in "detail" ("框架重启后未能恢复机器人：…") and, unless the platform disowned the
// job, tried again by later passes through `retries`.
asio::awaitable<void> restore_jobs(std::shared_ptr<net::HttpClient> http, std::string base,
                                   std::string token, JobBook& book, StartRetries& retries,
                                   std::chrono::milliseconds ready_wait);

// Whether the framework's control API answers `ctrl_tok` (GET /v1/bots with 200).
asio::awaitable<bool> control_answers(std::shared_ptr<net::HttpClient> http, std::string ctrl_tok);
// A pass that keeps no jobs for later.
asio::awaitable<void> loop(std::shared_ptr<net::HttpClient> http, std::string base,
                           std::string token, std::int64_t capacity, std::string endpoint);

// Passes never overlap, and a pass that overruns the period does not queue up the ticks it
// missed: ticks fall at start + k * interval, at most one of them waits while a pass runs,
// and the rest are dropped.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  Ticker(Clock::duration interval, Clock::time_point start) : interval_(interval), start_(start) {}
  // When the next pass may begin, given that the previous one ended at `now`: `now` itself
  // when a tick fell during the pass, otherwise the next tick.
  Clock::time_point next(Clock::time_point now);

 private:
  Clock::duration interval_;
  Clock::time_point start_;
  std::int64_t delivered_ = 0;  // index of the last tick handed out (0: the start itself)
};

}  // namespace talvik::agent
