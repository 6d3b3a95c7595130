// The bot framework `talvik`: command line, start order, maintenance and orderly shutdown.

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "admin/control.h"
#include "admin/panel_server.h"
#include "admin/services.h"
#include "admin/sysinfo.h"
#include "core/ascii.h"
#include "framework/bot_list.h"
#include "framework/cli.h"
#include "framework/data_dir.h"
#include "core/config.h"
#include "core/log.h"
#include "core/log_escape.h"
#include "core/logging.h"
#include "core/secretbox.h"
#include "core/thread_role.h"
#include "gateway/manager.h"
#include "core/log_hub.h"
#include "host/app_log.h"
#include "host/host.h"
#include "host/worker_host.h"
#include "framework/qq_ops.h"
#include "net/blocking.h"
#include "net/http_client.h"
#include "pipeline/pipeline.h"
#include "framework/qq_calls.h"
#include "platform/files.h"
#include "platform/limits.h"
#include "platform/system.h"
#include "qqapi/qq_api_client.h"
#include "store/store.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace talvik;

namespace {

constexpr std::string_view kTarget = "talvik";

// The platform signing key built into this deployment (none in this build; operators trust
// keys through TALVIK_PLATFORM_PUBKEY).
#ifndef TALVIK_BUILTIN_PLATFORM_PUBKEY
#define TALVIK_BUILTIN_PLATFORM_PUBKEY ""
#endif

fs::path resolve_data_dir(const std::string& configured) {
  fs::path p = platform::path_from_utf8(configured);
  if (p.is_absolute()) return p;
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs;
}

// The I/O pool's size: TALVIK_IO_THREADS where it is set to a count (operators who have
// measured their load), else one (see the pool's start).
unsigned io_threads() {
  if (const char* v = std::getenv("TALVIK_IO_THREADS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (*end == '\0' && n >= 1 && n <= 256) return static_cast<unsigned>(n);
    std::fprintf(stderr, "TALVIK_IO_THREADS=%s is not a count from 1 to 256; ignored\n", v);
  }
  return 1;
}

bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v != nullptr && value == v;
}

bool blank(const std::optional<std::string>& s) {
  return !s || std::all_of(s->begin(), s->end(), [](unsigned char c) { return std::isspace(c); });
}

// One prune of the message log and of expired key-value entries.
asio::awaitable<void> prune_once(std::shared_ptr<store::Store> store, core::FrameworkConfig fw) {
  if (auto r = store->log_prune(fw.message_log_retention_days, fw.message_log_max_rows,
                                fw.message_log_per_app_max_rows);
      !r) {
    log::warn(kTarget, fmt::format("消息日志清理失败: {}", r.error().message()));
  }
  if (auto r = store->kv_purge_expired(); !r) {
    log::warn(kTarget, fmt::format("过期 KV 清理失败: {}", r.error().message()));
  }
  // The daily log files too, not only at start: a framework runs for months.
  if (std::size_t n = core::cleanup_log_files(platform::path_from_utf8(fw.log.file),
                                              fw.log_file_retention_days);
      n > 0) {
    log::info(kTarget, "过期日志文件已清理", {{"count", n}});
  }
  co_return;
}

// Keeps the database under its size budget (the oldest message-log rows go first).
asio::awaitable<void> budget_once(std::shared_ptr<store::Store> store, std::int64_t budget) {
  auto r = store->log_prune_to_budget(budget);
  if (!r) {
    log::warn(kTarget, fmt::format("数据库容量清理失败: {}", r.error().message()));
  } else if (r->deleted > 0) {
    log::info(kTarget, "数据库超出容量预算，已删除最早的消息日志",
              {{"rows", r->deleted}, {"used_bytes", r->used_bytes}, {"budget_bytes", budget}});
  }
  co_return;
}

// Prunes the message log and expired key-value entries: once at once, then every hour; and
// holds the database to its size budget every minute (at a thousand messages a second the log
// grows by some 15 MiB a minute). The work runs on the maintenance lane: a large delete takes
// seconds, and the threads of `ex` serve the gateway sessions and the panel.
// How the shutdown stops the maintenance: the flag for a stop that comes while a task runs on the
// pool, the timer for one that comes while it waits; both touched on the maintenance's strand.
// Not a cancellation signal: Asio 1.81 passes a cancellation on to a task spawned on another
// executor by posting a pointer into that task's completion, which the task can free first (a
// use-after-free seen when the framework stopped within its first second).
struct MaintenanceStop {
  explicit MaintenanceStop(const asio::any_io_executor& ex)
      : strand(asio::make_strand(ex)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool stopped = false;
};

void request_stop(const std::shared_ptr<MaintenanceStop>& stop) {
  asio::post(stop->strand, [stop] {
    stop->stopped = true;
    stop->timer.cancel();
  });
}

asio::awaitable<void> maintenance(std::shared_ptr<MaintenanceStop> stop,
                                  std::shared_ptr<net::BlockingWork> blocking,
                                  std::shared_ptr<store::Store> store, core::FrameworkConfig fw,
                                  std::int64_t budget) {
  for (std::int64_t minute = 0; !stop->stopped; ++minute) {
    if (minute % 60 == 0) {
      auto prune = prune_once(store, fw);
      co_await asio::co_spawn(blocking->maintenance(), std::move(prune), asio::use_awaitable);
      if (stop->stopped) co_return;
    }
    auto keep = budget_once(store, budget);
    co_await asio::co_spawn(blocking->maintenance(), std::move(keep), asio::use_awaitable);
    if (stop->stopped) co_return;
    stop->timer.expires_after(std::chrono::minutes(1));
    auto [ec] = co_await stop->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// The completion of a task that must run as long as the framework (the pipeline, the
// maintenance). One that ends with an exception before the shutdown began is logged, and the
// framework stops in order as on SIGTERM (the signal set queues it until it is waited for).
// `keep` is held as long as the task runs (the signal bound to its cancellation slot).
auto life_task_end(std::shared_ptr<std::atomic<bool>> stopping, std::string_view task,
                   std::shared_ptr<void> keep) {
  return [stopping = std::move(stopping), task, keep = std::move(keep)](std::exception_ptr e) {
    if (!e || stopping->load()) return;
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      what = err.what();
    } catch (...) {
    }
    log::error(kTarget, fmt::format("{}异常退出，框架停止: {}", task, what));
    std::raise(SIGTERM);
  };
}

struct StartInput {
  framework::CommandLine cl;
  core::Config config;
  std::shared_ptr<log::LogHub> hub;
  std::shared_ptr<net::BlockingWork> blocking;
};

// The running framework: the panel's address rule, the control API in cloud-host mode, then a
// wait for Ctrl+C, SIGTERM or the end of the panel server.
asio::awaitable<Status> serve_until_stopped(std::shared_ptr<admin::Services> services,
                                            const framework::CommandLine& cl,
                                            asio::signal_set& signals) {
  auto ex = co_await asio::this_coro::executor;
  if (cl.web && !cl.web->address().is_loopback() && blank(cl.web_token)) {
    co_return make_error(
        ErrorCode::kFailedPrecondition,
        fmt::format("Web 管理面监听 {} 且未配置 --web-token（或环境变量 TALVIK_WEB_TOKEN）。"
                    "非回环地址必须设置访问令牌。",
                    cl.web->address().is_v6()
                        ? fmt::format("[{}]:{}", cl.web->address().to_string(), cl.web->port())
                        : fmt::format("{}:{}", cl.web->address().to_string(), cl.web->port())));
  }
  services->web_token->set(cl.web_token.value_or(""));

  if (env_is("TALVIK_CLOUD_HOST", "1")) {
    asio::co_spawn(ex, admin::serve_control(services), core::log_escape(kTarget, "control API"));
  }

  if (cl.web) {
    using namespace asio::experimental::awaitable_operators;
    auto panel = admin::serve_panel(services, *cl.web);
    auto first =
        co_await (signals.async_wait(asio::as_tuple(asio::use_awaitable)) || std::move(panel));
    if (first.index() == 1) {
      Status ended = std::get<1>(std::move(first));
      if (!ended) {
        // A panel that cannot listen (its port taken) is a failed start: the exit status says
        // so, and a service manager marks the unit failed instead of seeing a clean stop.
        std::string line = fmt::format("Web 管理面异常退出: {}", ended.error().message());
        log::error(kTarget, line);
        log::info(kTarget, "正在退出：停应用、停会话、停服务…");
        co_return make_error(ended.error().code(), std::move(line));
      }
    }
  } else {
    co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  log::info(kTarget, "正在退出：停应用、停会话、停服务…");
  co_return Status{};
}

// The developer mode as the panel stored it: on for "1" or "true", in any case.
bool stored_dev_mode(store::Store& store) {
  auto dev = store.config_get("fw.dev_mode");
  std::string_view dev_text = dev && *dev ? std::string_view(**dev) : "";
  return dev_text == "1" || core::iequals(dev_text, "true");
}

// What the app host reaches: its folders, the store, QQ, the pipeline's replies and the bots.
// Strangers' bots run in workers by default; the operator's own stay in the framework. A node
// that cannot start workers says so loudly and keeps the framework's own way, in-process, rather
// than failing every app: a launcher or a copy that left the worker program out.
// `apps.isolation: process` set on purpose still fails loudly.
host::Isolation default_isolation() {
  if (!env_is("TALVIK_CLOUD_HOST", "1")) return host::Isolation::kInProcess;
  const std::filesystem::path worker = host::default_worker_program();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(worker, ec)) {
    log::error(
        kTarget,
        fmt::format("找不到应用工作进程程序 {}：应用改在框架进程内运行，未按进程隔离"
                    "（请把 {} 放在 talvik 旁边）",
                    platform::path_to_utf8(worker), platform::path_to_utf8(worker.filename())));
    return host::Isolation::kInProcess;
  }
  return host::Isolation::kProcess;
}

host::AppHost::Options app_host_options(const StartInput& in, const fs::path& data_dir,
                                        const admin::Services& services,
                                        std::shared_ptr<pipeline::EventPipeline> pipeline) {
  host::AppHost::Options host_options;
  host_options.apps_dir = platform::path_from_utf8(in.config.apps.dir);
  host_options.data_dir = data_dir;
  host_options.dev_mode = services.dev_mode;
  host_options.platform_keys = host::platform_keys_from_env(TALVIK_BUILTIN_PLATFORM_PUBKEY);
  host_options.links.store = services.store;
  host_options.links.qq = framework::make_qq_ops(services.qq);
  // The credentials table, not the pipeline: the pipeline's sink holds the host, and a host
  // holding the pipeline back would keep both alive for good.
  host_options.links.consume_reply =
      [replies = pipeline->replies()](std::string_view bot, std::string_view id, std::int64_t now) {
        return replies->consume_reply(bot, id, now);
      };
  host_options.links.bot_ids = [bots = services.bots] { return bots->ids(); };
  host_options.isolation =
      host::parse_isolation(in.config.apps.isolation).value_or(default_isolation());
  return host_options;
}

// One session per configured bot; a bot that does not start leaves the others running.
void start_sessions(gateway::BotManager& manager, const admin::BotList& bots) {
  for (const auto& bot : bots.list()) {
    if (auto r = manager.start_bot(bot)) {
      log::info(kTarget, "机器人会话已启动", {{"bot", bot.id}});
    } else {
      log::error(kTarget, fmt::format("会话启动失败: {}", r.error().message()), {{"bot", bot.id}});
    }
  }
}

asio::awaitable<Status> main_task(StartInput in) {
  auto ex = co_await asio::this_coro::executor;
  // Caught from the first moment: a Ctrl+C during start-up ends the framework in order once
  // it is up, instead of killing it half-started.
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  auto services = std::make_shared<admin::Services>();
  services->started = std::chrono::steady_clock::now();
  services->log_hub = in.hub;

  fs::path data_dir = resolve_data_dir(in.config.framework.data_dir);
  CO_TRY(framework::secure_data_dir(data_dir, core::db_path(data_dir)));
  // Before the store and any listener: a second framework on this folder stops here.
  CO_ASSIGN_OR_RETURN(platform::Fd data_lock, framework::lock_data_dir(data_dir));
  services->data_dir = data_dir;
  services->apps_dir = platform::path_from_utf8(in.config.apps.dir);

  CO_ASSIGN_OR_RETURN(core::CredentialKey key, core::load_credential_key(data_dir));
  auto credential_key = std::make_shared<const core::CredentialKey>(key);
  services->credential_key = credential_key;

  // From here on, store and app work goes to the lanes: the other I/O threads already run.
  services->blocking = in.blocking;
  const net::BlockingWork& blocking = *in.blocking;
  fs::path db = core::db_path(data_dir);
  auto open_store = [db] { return store::Store::open(db); };
  CO_ASSIGN_OR_RETURN(services->store, co_await net::on_store_call(blocking, open_store));
  log::info(kTarget, "内嵌存储已打开", {{"path", db.string()}});

  CO_ASSIGN_OR_RETURN(services->http, net::HttpClient::create(ex));
  services->qq = qqapi::QqApiClient::create(services->http);
  auto [manager, channel] = gateway::BotManager::create(ex, services->qq);
  services->manager = manager;
  // Webhook bots hear from QQ through the panel listener; without one they cannot run.
  manager->set_callback_listener(in.cl.web.has_value());

  auto read_bots = [&in, &services, &credential_key] {
    return framework::build_bot_list(in.config.bots, *services->store, credential_key.get());
  };
  services->bots =
      std::make_shared<admin::BotList>(co_await net::on_store_call(blocking, read_bots));
  if (services->bots->size() == 0) {
    log::warn(kTarget, "未配置机器人实例：框架空转中，可经管理面（--web）创建");
  }

  pipeline::PipelineOptions pipeline_options;
  pipeline_options.store_executor = blocking.store();
  auto pipeline = pipeline::EventPipeline::create(
      ex, services->store, framework::make_qq_calls(services->qq), std::move(pipeline_options));
  services->event_hub = std::make_shared<host::EventHub>();
  pipeline->set_live([hub = services->event_hub](std::string_view bot, std::string json) {
    hub->push(bot, std::move(json));
  });
  // The signals live as long as the operations bound to their slots: the completion handlers
  // own them, so no exit path of this task can leave a task listening to a destroyed signal.
  auto stop_pipeline = std::make_shared<asio::cancellation_signal>();
  auto stop_maintenance = std::make_shared<MaintenanceStop>(ex);
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      stop_maintenance->strand,
      maintenance(stop_maintenance, in.blocking, services->store, in.config.framework,
                  framework::db_budget_bytes(in.config.framework.db_budget_mb, data_dir)),
      life_task_end(stopping, "维护任务", stop_maintenance));

  auto read_dev_mode = [&services] { return stored_dev_mode(*services->store); };
  services->dev_mode = co_await net::on_store_call(blocking, read_dev_mode);

  // Creating the host reads the store; loading runs app code.
  auto load_apps = [options = app_host_options(in, data_dir, *services, pipeline)] {
    auto host = host::AppHost::create(options);
    host->load_all();
    return host;
  };
  services->host = co_await net::run_on(blocking.worker(), load_apps);
  // Events go straight from the pipeline's task to the apps' queues: the host's dispatch never
  // blocks and drops per app when an app's queue is full.
  pipeline->set_sink([host = services->host](const proto::v2::Event& e) { host->dispatch(e); });
  // The task reads the channel and runs on the pipeline until its cancellation lands, which on
  // another I/O thread may be after this function has returned and dropped its references: its
  // completion keeps both (and the signal) alive for as long as it runs.
  struct PipelineLife {
    std::shared_ptr<asio::cancellation_signal> stop;
    std::shared_ptr<gateway::EventChannel> channel;
    std::shared_ptr<pipeline::EventPipeline> pipeline;
  };
  auto pipeline_life =
      std::make_shared<PipelineLife>(PipelineLife{stop_pipeline, channel, pipeline});
  auto pipeline_task = pipeline->run(*channel);
  asio::co_spawn(ex, std::move(pipeline_task),
                 asio::bind_cancellation_slot(stop_pipeline->slot(),
                                              life_task_end(stopping, "事件管线", pipeline_life)));
  services->sysinfo = std::make_shared<admin::SystemInfo>();

  start_sessions(*manager, *services->bots);
  log::info(kTarget, "Talvik 框架运行中（Ctrl+C 退出）");

  Status outcome = co_await serve_until_stopped(services, in.cl, signals);

  // Every way out, a refused start included, unloads the apps and ends the sessions in order.
  stopping->store(true);
  // On the maintenance lane, not here: a stuck app can hold the shutdown for seconds, and this
  // thread serves sockets. Not the worker lane either, whose threads may be stuck in app calls.
  auto unload_apps = [host = services->host] { host->shutdown(); };
  co_await net::run_on(blocking.maintenance(), unload_apps);
  co_await manager->stop_all();
  request_stop(stop_maintenance);
  stop_pipeline->emit(asio::cancellation_type::terminal);
  channel->close();
  co_return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  // Every bot holds a socket; the default soft limit would cap a node at a few hundred.
  platform::raise_open_file_limit();
  // Outside input passes through buffers of megabytes (a 4 MiB panel body, a 3 MB id before it
  // is refused). glibc would raise its mmap threshold after freeing the first such buffer and
  // serve later ones from the thread arenas, which keep the freed pages resident: 60 such
  // requests left the node 50 MiB larger for good. A fixed threshold hands them back at once.
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
#ifdef _WIN32
  // Ctrl+C and the console's closing stop the framework in order, as SIGINT and SIGTERM do.
  platform::forward_console_stops();
#endif
  // The arguments as UTF-8 (Windows hands `main` the ANSI code page's text).
  const std::vector<std::string> utf8_args = platform::utf8_arguments(argc, argv);
  std::vector<std::string_view> args(utf8_args.begin(), utf8_args.end());
  framework::ParseOutcome parsed = framework::parse_command_line(args);
  if (std::holds_alternative<framework::ShowUsage>(parsed)) {
    std::fwrite(framework::kUsage.data(), 1, framework::kUsage.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
  }
  if (auto* bad = std::get_if<framework::BadWebAddress>(&parsed)) {
    std::fprintf(stderr, "%s\n", bad->message.c_str());
    return 2;
  }
  framework::CommandLine cl = std::get<framework::CommandLine>(std::move(parsed));
  const bool token_in_argv = cl.web_token.has_value();
  auto token = framework::resolve_web_token(cl, std::getenv("TALVIK_WEB_TOKEN"));
  if (!token) {
    std::fprintf(stderr, "%s\n", token.error().message().c_str());
    return 1;
  }
  cl.web_token = std::move(*token);

  auto config = core::load_config(platform::path_from_utf8(cl.config_path));
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().message().c_str());
    return 1;
  }

  auto hub = std::make_shared<log::LogHub>();
  auto guard = core::init_logging(config->framework.log, {hub});
  if (!guard) {
    // One line that names the file and the system's reason, beside the set-up's own words.
    const Error& e = guard.error();
    std::string line =
        config->framework.log.file.empty()
            ? e.message()
            : fmt::format("无法打开日志文件 {}: {}（{}）", config->framework.log.file,
                          e.cause() ? e.cause()->message() : e.message(), e.message());
    std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
  }
  // Lenient on purpose (unknown keys and arguments are ignored, an unset ${NAME} stays as
  // written), but never silent about it: a typo'd key is otherwise a setting that is not there.
  for (const auto& w : config->warnings) log::warn(kTarget, w);
  for (const auto& a : cl.unknown) {
    log::warn(kTarget, fmt::format("未知命令行参数 {}，已忽略（talvik --help 列出可用参数）", a));
  }
  if (token_in_argv) {
    log::warn(kTarget,
              "--web-token 写在命令行上，本机其他用户可经 ps 看到；"
              "请改用 --web-token-file 或环境变量 TALVIK_WEB_TOKEN");
  }
  if (std::size_t n = core::cleanup_log_files(platform::path_from_utf8(config->framework.log.file),
                                              config->framework.log_file_retention_days);
      n > 0) {
    log::info(kTarget, "过期日志文件已清理", {{"count", n}});
  }
  // Before any app is loaded or thread started (see there).
  admin::take_control_token();

  // One I/O thread, whatever the machine: every I/O thread more than the work needs costs a
  // wake-up of an idle one for nearly every handler posted, on another core. Measured with the
  // real talvik (road_bench_external, a fake QQ answering at once): 47 us of CPU per message on 2
  // cores, 157 us on 8 cores with the old rule of one thread per core less one (7), 61 us on 8
  // and 64 on 14 with one. One thread serves the panel's overview faster than two did, starts
  // 10,000 TLS bots within the same seconds, and carries some 30,000 messages a second; the
  // apps' calls to QQ run on threads of their own. TALVIK_IO_THREADS sets another count.
  const unsigned n = io_threads();
  // With one thread running the context, a handler it posts for itself (most of a message's
  // road) goes to that thread's own queue without the scheduler's lock; other threads still
  // post under the lock and wake it, so posting from anywhere stays safe.
  asio::io_context io(n == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT);
  std::optional<Status> result;
  // Declared after the context, so destroyed before it: a lane's last job may resume a
  // coroutine on the context.
  auto blocking = std::make_shared<net::BlockingWork>();
  StartInput input{std::move(cl), std::move(*config), hub, blocking};
  asio::co_spawn(io, main_task(std::move(input)), [&](std::exception_ptr e, Status s) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& err) {
        s = make_error(ErrorCode::kInternal, err.what());
      }
    }
    result = std::move(s);
    io.stop();
  });

  auto serve = [&io] {
    core::mark_this_thread(core::ThreadRole::kIo);
    io.run();
  };
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < n; ++i) workers.emplace_back(serve);
  serve();
  for (auto& w : workers) w.join();
  // A call still inside an app after the grace is left to the exit (logged).
  blocking->join();

  if (result && !*result) {
    // Console lines are written in batches: the last of them come before the final error.
    log::flush_all();
    std::fprintf(stderr, "%s\n", result->error().message().c_str());
    return 1;
  }
  return 0;
}
