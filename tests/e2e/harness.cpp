/*
 * Gives an end-to-end test its surroundings and drives the program under test. QqWorld answers on
 * loopback in place of the remote platform, Signer turns an example library and a manifest into a
 * signed package, and Framework writes a configuration, spawns the binary and follows it through
 * its output file. The parts meet through strings and files: addresses and the public key reach
 * the child as environment entries, packages through its apps folder. That folder exists once a
 * Framework is constructed, so packages are copied in between construction and start().
 */
#include "harness.h"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "core/testing/eventually.h"
#include "tvk/crypto.h"
#include "tvk/package.h"

namespace talvik::e2e {

namespace json = boost::json;

std::uint16_t free_port() {
  // A port the kernel never hands out by itself: below the ephemeral range, from which every
  // port-0 listener and every outgoing connection of the parallel tests takes its port. A
  // port taken from that range could be given to one of those between this check and the
  // child's bind. Drawn at random, so two tests rarely draw the same one.
  int ephemeral_low = 32768;
  // The file holds the lower and upper bound of the range, and the first number is enough here.
  // Where it can't be opened, the default above stands.
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) {
    range >> ephemeral_low;
  }
  const int low = 10000;
  // Keeps at least 1000 ports to draw from. A lower bound of 32768 gives 10000 to 32767; a bound
  // of 1024 gives 10000 to 10999, which then lies inside the ephemeral range.
  const int high = std::max(low + 1000, ephemeral_low) - 1;
  std::random_device rd;
  std::mt19937 rng(rd());
  std::uniform_int_distribution<int> pick(low, high);
  boost::asio::io_context ctx;
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(rng));
    boost::asio::ip::tcp::acceptor acc(ctx);
    boost::system::error_code ec;
    acc.open(boost::asio::ip::tcp::v4(), ec);
    // Binding is the whole test, with no listen. The acceptor closes at the end of each round, so
    // the port is free again when the caller gets its number.
    if (!ec) acc.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
  // After 500 failed draws the kernel picks a port. This constructor throws if even that fails.
  boost::asio::ip::tcp::acceptor acc(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acc.local_endpoint().port();
}

std::string slurp(const fs::path& path) {
  // A file that doesn't exist yet reads as an empty string, so callers can poll for output before
  // the child has written any.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<double> sample(std::string_view metrics_text, std::string_view series) {
  std::string_view rest = metrics_text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The space after the name rules out longer names: `a_total` matches `a_total 3` but neither
    // `a_total_sum 3` nor `a_total{x="y"} 3`.
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      // The copy gives strtod the terminating zero that a string_view lacks. Parsing stops at the
      // first character that isn't part of the number.
      return std::strtod(std::string(line.substr(series.size() + 1)).c_str(), nullptr);
    }
  }
  return std::nullopt;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return core::testing::eventually(pred, timeout);
}

fs::path framework_binary() { return TALVIK_E2E_FRAMEWORK; }
fs::path agent_binary() { return TALVIK_E2E_AGENT; }
fs::path example_library(std::string_view name) {
  // The library `echo` is found at `echo/echo.so` below the apps folder.
  return fs::path(TALVIK_E2E_APPS_DIR) / name / (std::string(name) + ".so");
}

// ---- QQ -------------------------------------------------------------------------------------

QqWorld::QqWorld() {
  qq_ = fakes::FakeQq::start(io_.executor()).value();
  gateway_ = std::make_unique<fakes::FakeGateway>(io_.executor());
  // The gateway has to exist by now, because its address becomes part of both answers.
  qq_->on("GET", "/gateway", fakes::Answer::from_json(200, json::object{{"url", gateway_->url()}}));
  qq_->on("GET", "/gateway/bot",
          fakes::Answer::from_json(200, json::object{{"url", gateway_->url()}, {"shards", 1}}));
  // Whatever a bot asks about itself at READY.
  qq_->on("GET", "/users/@me",
          fakes::Answer::json(200, R"({"id":"u-bot","username":"e2e-bot","avatar":""})"));
}

QqWorld::~QqWorld() {
  // Both fakes run on the executor of io_, so they go before it stops. Left to member destruction,
  // they would outlive the stop() below.
  gateway_.reset();
  qq_.reset();
  io_.stop();
}

void QqWorld::add_bot(const std::string& app_id, const std::string& secret) {
  qq_->set_secret(app_id, secret);
}

void QqWorld::accept_group_messages(const std::string& group) {
  // The group is part of the path, so each group a test expects replies in needs its own call.
  qq_->on("POST", "/v2/groups/" + group + "/messages",
          fakes::Answer::json(200, R"({"id":"sent-1","timestamp":1765792800})"));
}

std::vector<std::string> QqWorld::env() const {
  return {"TALVIK_QQ_API_BASE=" + qq_->base_url(), "TALVIK_QQ_SANDBOX_API_BASE=" + qq_->base_url(),
          "TALVIK_QQ_TOKEN_URL=" + qq_->token_url()};
}

bool identified_with(const fakes::FakeGateway& gateway, std::string_view token) {
  // The closing quote makes the match exact: token `abc` isn't found in a frame that carries
  // `abcd`.
  const std::string quoted = fmt::format("\"QQBot {}\"", token);
  for (const auto& f : gateway.frames()) {
    // This searches the raw text, so it relies on JSON written without a space after the colon.
    if (f.text.find("\"op\":2") != std::string::npos && f.text.find(quoted) != std::string::npos) {
      return true;
    }
  }
  return false;
}

json::object group_at_message(std::string_view message_id, std::string_view group_openid,
                              std::string_view member_openid, std::string_view content) {
  return json::object{
      {"id", message_id},
      {"group_openid", group_openid},
      {"group_id", group_openid},
      {"content", content},
      {"timestamp", "2026-12-15T10:00:00+08:00"},
      {"author", json::object{{"member_openid", member_openid}, {"id", member_openid}}},
  };
}

// ---- packages --------------------------------------------------------------------------------

json::object echo_manifest() {
  return json::object{
      {"name", "echo"},
      {"version", "1.0.0"},
      {"entry", "echo.so"},
      {"subscribe", json::array{"GROUP_AT_MESSAGE_CREATE", "C2C_MESSAGE_CREATE"}},
      {"capabilities", json::array{"send"}},
  };
}

// Defined here so that the header needs no package types. The destructor is defaulted below this
// point because unique_ptr needs the complete type to delete it.
struct Signer::Key {
  tvk::SigningKey key;
};

Signer::Signer() {
  auto key = tvk::SigningKey::generate();
  if (!key) throw std::runtime_error("signing key: " + key.error().message());
  key_ = std::make_unique<Key>(Key{*key});
  public_key_ = tvk::base64_encode(key_->key.public_key());
}

Signer::~Signer() = default;

fs::path Signer::sign(const fs::path& dir, std::string_view library,
                      const json::object& manifest) const {
  // The manifest's name, not the library's, names the staging folder and the package. Library
  // `echo` with name `e2` gives `src-e2/echo.so` and `e2.tvk`. A manifest without a string `name`
  // throws.
  const std::string name(manifest.at("name").as_string());
  const fs::path src = dir / ("src-" + name);
  fs::create_directories(src);
  // A staging folder can remain from a pack that threw, since its removal is then skipped; hence
  // the overwrite.
  fs::copy_file(example_library(library), src / (std::string(library) + ".so"),
                fs::copy_options::overwrite_existing);
  // The temporary stream closes at the end of this statement, so the manifest is on disk before
  // pack_dir reads the folder.
  std::ofstream(src / "manifest.json", std::ios::binary) << json::serialize(manifest);
  const fs::path out = dir / (name + ".tvk");
  auto packed = tvk::pack_dir(src, out, key_->key);
  if (!packed) throw std::runtime_error("pack: " + packed.error().message());
  fs::remove_all(src);
  return out;
}

// ---- the framework ---------------------------------------------------------------------------

std::vector<std::string> clean_environment() {
  std::vector<std::string> env;
  for (auto& e : platform::current_environment()) {
    // NO_COLOR is dropped as well, so the entry added below is the only one.
    if (e.starts_with("TALVIK_") || e.starts_with("NO_COLOR=")) continue;
    env.push_back(std::move(e));
  }
  env.emplace_back("NO_COLOR=1");
  return env;
}

Framework::Framework(fs::path dir, FrameworkOptions options)
    : dir_(std::move(dir)), options_(std::move(options)) {
  data_ = dir_ / "data";
  apps_ = data_ / "apps";
  config_ = dir_ / "config.yaml";
  out_ = dir_ / "framework.out";
  fs::create_directories(apps_);
}

Framework::~Framework() {
  // The child is ended first, so the output printed below is complete.
  if (running()) {
    (void)child_.kill();
    (void)child_.wait();
  }
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "---- framework output (%s)\n%s\n----\n", out_.c_str(), output().c_str());
  }
}

void Framework::start() {
  // An existing file is kept, so a restart in the same folder runs with the same settings, and
  // changed options have no effect on it.
  if (!fs::exists(config_)) {
    std::ostringstream y;
    // framework_yaml lands directly before the `bots:` key, so it must consist of whole lines, the
    // last one ending in a newline.
    y << "framework:\n"
      << "  data_dir: \"" << data_.string() << "\"\n"
      << "  log:\n"
      << "    level: \"" << options_.log_level << "\"\n"
      << "    format: \"text\"\n"
      << options_.framework_yaml;
    if (options_.bots.empty()) {
      y << "bots: []\n";
    } else {
      y << "bots:\n";
      for (const auto& b : options_.bots) {
        y << "  - id: \"" << b.id << "\"\n"
          << "    secret: \"" << b.secret << "\"\n"
          << "    intents: [\"group_and_c2c\", \"interaction\"]\n";
        if (!b.transport.empty()) y << "    transport: \"" << b.transport << "\"\n";
      }
    }
    y << "apps:\n  dir: \"" << apps_.string() << "\"\n";
    std::ofstream(config_, std::ios::binary) << y.str();
  }
  platform::SpawnOptions opt;
  opt.args = {"-c", config_.string()};
  if (options_.web) opt.args.push_back("--web=" + *options_.web);
  if (options_.web_token) {
    opt.args.push_back("--web-token");
    opt.args.push_back(*options_.web_token);
  }
  opt.env = platform::environment_with(clean_environment(), options_.env);
  opt.out = platform::Stdio::kFile;
  opt.err = platform::Stdio::kFile;
  opt.out_file = out_;
  opt.err_file = out_;
  opt.cwd = dir_;
  auto child = platform::spawn(framework_binary(), opt);
  if (!child) throw std::runtime_error("spawn talvik: " + child.error().message());
  child_ = std::move(*child);
  // Makes running() true again when start() follows terminate() or kill_now().
  exited_ = false;
}

std::string Framework::output() const { return slurp(out_); }

bool Framework::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) const {
  // Each poll reads the whole file again, so text printed before the call matches at once.
  return eventually([&] { return output().find(text) != std::string::npos; }, timeout);
}

int Framework::terminate(std::chrono::milliseconds grace) {
  if (!running()) return -1;
  ::kill(child_.pid(), SIGTERM);
  // The wait blocks without a limit, so it runs on another thread while this one watches the grace
  // period.
  auto waited = std::async(std::launch::async, [this] { return child_.wait(); });
  // Killing the child lets the pending wait finish; otherwise get() below could block forever.
  if (waited.wait_for(grace) != std::future_status::ready) (void)child_.kill();
  auto status = waited.get();
  // The process has been waited for and its pid may be reused, so later calls must not signal it.
  exited_ = true;
  return status ? *status : -1;
}

void Framework::kill_now() {
  if (!running()) return;
  (void)child_.kill();
  (void)child_.wait();
  exited_ = true;
}

// ---- HTTP ------------------------------------------------------------------------------------

Http::Http() { client_ = net::HttpClient::create(io_.executor()).value(); }

Result<net::Response> Http::request(std::string method, std::string url, std::string body,
                                    std::vector<std::pair<std::string, std::string>> headers) {
  net::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  req.timeout = 30s;
  for (auto& [k, v] : headers) req.headers.add(k, v);
  // Blocks the calling thread until the exchange ends. Statuses such as 401 arrive as ordinary
  // responses for the test to check.
  return io_.run(client_->send(std::move(req)));
}

}  // namespace talvik::e2e
