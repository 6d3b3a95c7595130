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
  std::vector<jobEntry> jobs() const;

 private:
  std::map<std::int64_t, jobEntry> jobs_;
};

// One pass of the job loop: the heartbeat, the jobs left in `retries`, then the job poll.
// Reads TALVIK_PANEL_URL, the control URL (`control_url`) and TALVIK_CONTROL_TOKEN at each use.
// `retries` must outlive the pass; the agent keeps one for its whole life.
asio::awaitable<void> loop(std::shared_ptr<net::HttpClient> http, std::string base,
                           std::string token, std::int64_t capacity, std::string endpoint,
                           StartRetries& retries);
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
