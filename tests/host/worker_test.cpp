// Apps in worker processes: the real worker program, real app libraries built by the test
// build, a node folder with files the apps must not read. Each row of the hostile table makes
// one app misbehave and checks that it is restarted (or failed) with the right reason while
// another app keeps answering, the node's files stay unread and this process lives on.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/testing/host_fixture.h"
#include "host/worker/channel.h"
#include "host/worker_host.h"
#include "proto/app.h"

namespace talvik::host {
namespace {

namespace fs = std::filesystem;
namespace v2 = proto::v2;
using namespace std::chrono_literals;
using testing::HostFixture;

// ---- The channel's framing -------------------------------------------------------------------

std::string frame(worker::MsgType type, std::uint64_t id, std::string_view payload) {
  std::string out;
  // The frame is appended to the string given, so a test can build one frame here and join several
  // with + into a byte stream for the reader or for a fake worker.
  worker::append_frame(out, type, id, payload);
  return out;
}

// Each row goes to a fresh reader and must fail with its exact message, hand out no frame and
// leave nothing buffered. A refused frame is therefore dropped whole, not kept for a later feed.
TEST(WorkerChannel, RefusesBadFramesFromTheWorker) {
  std::string reserved = frame(worker::MsgType::kLog, 1, "x");
  // Byte 6 lies in the header's reserved field. The type is left as it was, which is why the
  // expected message can still name it as log.
  reserved[6] = 1;
  // With an empty payload the frame is its 16-byte header and nothing more.
  std::string huge_header = frame(worker::MsgType::kLog, 1, "").substr(0, 16);
  // The first four bytes hold the payload length. All of them 0xff read as 4294967295 in either
  // byte order.
  huge_header[0] = huge_header[1] = huge_header[2] = huge_header[3] = '\xff';
  struct Row {
    const char* what;
    std::string bytes;
    std::string error;
  };
  const Row rows[] = {
      {"a type only the framework sends", frame(worker::MsgType::kEvent, 1, "e"), "未知消息 event"},
      {"an unknown type", frame(static_cast<worker::MsgType>(999), 1, ""), "未知消息 type 999"},
      {"a reserved field set", reserved, "消息头保留字段非零（log）"},
      {"an empty message with a payload", frame(worker::MsgType::kEventDone, 1, "x"),
       "消息过大 event_done: 1 字节"},
      // Refused from the header alone: nothing of the 4 GiB is waited for or buffered.
      {"a length past the type's bound", huge_header, "消息过大 log: 4294967295 字节"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The side says whose frames the reader expects. Set to kWorker, it refuses kEvent, although
    // that is a known type when it travels the other way.
    worker::FrameReader reader(worker::Side::kWorker);
    std::vector<worker::Frame> frames;
    auto st = reader.feed(row.bytes, frames);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), row.error);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(WorkerChannel, ReassemblesABurstSplitAnywhere) {
  std::string burst = frame(worker::MsgType::kLog, 2, "hello") +
                      frame(worker::MsgType::kEventDone, 7, "") +
                      frame(worker::MsgType::kCall, 9, std::string(70000, 'q'));
  // The cuts sit around the 16-byte header: 1 splits every field, 15 stops one byte short of a
  // header, 17 takes a header and one byte more. With 4096 the first piece holds both small frames
  // (21 and 16 bytes) and the start of the third, whose 70016 bytes then need many more feeds.
  for (std::size_t cut : {std::size_t{1}, std::size_t{15}, std::size_t{17}, std::size_t{4096}}) {
    worker::FrameReader reader(worker::Side::kWorker);
    std::vector<worker::Frame> frames;
    for (std::size_t i = 0; i < burst.size(); i += cut) {
      // substr shortens the last piece to what is left, so the burst need not be a multiple of the
      // cut. Frames gather in the same vector over all feeds, in the order they were sent.
      ASSERT_TRUE(reader.feed(std::string_view(burst).substr(i, cut), frames).has_value());
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].payload, "hello");
    EXPECT_EQ(frames[1].id, 7u);
    EXPECT_EQ(frames[2].payload.size(), 70000u);
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// ---- Workers ---------------------------------------------------------------------------------

// A node folder: data (the database, the trust store, another app's files) and the apps.
class Node {
 public:
  Node() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/talvik-workers-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(data() / "trust");
    fs::create_directories(data() / "bystander");
    fs::create_directories(root_ / "apps");
    // Each planted file, like the environment variable set below, has "secret" in its value. One
    // search of an app's log for that word then covers all of them.
    std::ofstream(data() / "talvik.db") << "SQLite secret-db";
    std::ofstream(data() / "trust" / "platform.pub") << "secret-trust";
    std::ofstream(data() / "bystander" / "kv.json") << "secret-kv";
    ::setenv("TALVIK_TEST_TOKEN", "secret-env", 1);
  }
  // The tests declare the node before their workers, so the workers are destroyed first and the
  // folder is removed after them.
  ~Node() { fs::remove_all(root_); }
  fs::path data() const { return root_ / "data"; }

  // Builds the options of one app and creates its data folder. Tests change single fields of the
  // result before they create the worker, such as longer limits or another program.
  WorkerOptions options(const std::string& name, const fs::path& library) const {
    WorkerOptions o;
    o.program = TALVIK_APP_WORKER_BIN;
    o.app_name = name;
    o.library = library;
    v2::InitConfig config;
    // For the hostile library the name is also the order to misbehave: it looks for words in it,
    // so "hostile_segv" makes it write to a bad address.
    config.set_app_name(name);
    config.set_data_dir((data() / name).string());
    config.set_framework_version("test");
    o.config = config.SerializeAsString();
    o.data_dir = data() / name;
    fs::create_directories(o.data_dir);
    // The hidden paths cover the whole data folder, although the app's own folder, given as
    // data_dir, lies inside it. The rows that read files go up from their own folder with "..",
    // straight into this hidden part.
    o.hidden = {data(), root_ / "apps"};
    // 64 << 20 is 67108864 bytes, the "64 MiB" that the oom row expects in its fault.
    o.memory_bytes = 64ull << 20;
    // Short, so that a hanging handler is ended soon; the hang row expects this one second in its
    // fault text.
    o.handler_limit = 1s;
    // Keeps the pauses between restarts short enough for tests that wait through several crashes.
    o.backoff_unit = 10ms;
    return o;
  }

 private:
  fs::path root_;
};

// What an app said and asked, as the framework saw it.
struct Seen {
  // Guards the fields below: the hooks write them while a test polls. The helpers take the lock
  // themselves; a test that reads a field directly must lock first.
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<std::string> replies;  // msg_id of each send
  std::string failed;

  // The hooks keep a pointer to this object, so it must outlive the worker they are given to.
  // Declaring it before the worker is enough.
  WorkerHooks hooks() {
    WorkerHooks h;
    h.call = [this](std::string_view bytes) {
      v2::FfiRequest req;
      v2::FfiResponse resp;
      // A send is recorded and answered as sent with the id "sent-1". Nothing goes to QQ.
      if (req.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) &&
          req.has_send_message()) {
        std::lock_guard lock(mu);
        replies.push_back(req.send_message().msg_id());
        resp.mutable_send_message()->mutable_sent()->set_id("sent-1");
      }
      // Other requests, and bytes that do not parse, get an empty response, which serializes to
      // zero bytes. That is still an answer: the hostile app's "x" at shutdown ends here, and its
      // call returns.
      return resp.SerializeAsString();
    };
    h.log = [this](int, std::string message) {
      std::lock_guard lock(mu);
      logs.push_back(std::move(message));
    };
    h.failed = [this](const std::string& reason) {
      std::lock_guard lock(mu);
      failed = reason;
    };
    return h;
  }
  bool replied(const std::string& msg_id) {
    std::lock_guard lock(mu);
    return std::find(replies.begin(), replies.end(), msg_id) != replies.end();
  }
  // Joins the lines under the lock and returns a copy, so the caller searches a fixed picture
  // while more lines may arrive.
  std::string all_logs() {
    std::lock_guard lock(mu);
    std::string s;
    for (const auto& l : logs) s += l + "\n";
    return s;
  }
};

std::shared_ptr<const std::string> event_bytes(const std::string& msg_id) {
  return std::make_shared<const std::string>(
      testing::group_event("bot-1", v2::GROUP_AT_MESSAGE_CREATE, msg_id).SerializeAsString());
}

// The good path through a worker: start, two messages answered under their own ids, a stop without
// a restart.
TEST(Worker, AnswersAGroupMessageWithItsMsgIdInASandbox) {
  Node node;
  Seen seen;
  auto echo =
      AppWorker::create(node.options("echo", testing::example_library("echo")), seen.hooks());
  // Once start() has succeeded the worker is already running, so the status can be checked at
  // once, without polling.
  ASSERT_TRUE(echo->start().has_value());
  WorkerStatus st = echo->status();
  EXPECT_EQ(st.state, WorkerState::kRunning);
  EXPECT_GT(st.pid, 0);
  EXPECT_NE(st.pid, getpid());
  // The status describes the sandbox in words, and the test looks for the parts it needs. The
  // whole text goes into the failure message because it depends on what the machine supports.
  EXPECT_NE(st.sandbox.find("seccomp=on"), std::string::npos) << st.sandbox;
  EXPECT_NE(st.files, "none") << st.sandbox;
  ASSERT_TRUE(echo->post_event(event_bytes("m-1")));
  EXPECT_TRUE(HostFixture::eventually([&] { return seen.replied("m-1"); }));
  // The answer reaches the app's completion, and a second message is answered too.
  ASSERT_TRUE(echo->post_event(event_bytes("m-2")));
  EXPECT_TRUE(HostFixture::eventually([&] { return seen.replied("m-2"); }));
  echo->stop();
  // The echo apps report a failed send with a line that begins "reply failed". The word must be
  // missing after both messages.
  EXPECT_EQ(seen.all_logs().find("reply"), std::string::npos) << seen.all_logs();
  EXPECT_EQ(echo->status().state, WorkerState::kStopped);
  EXPECT_EQ(echo->status().restarts, 0u);
}

// A row fills either reason or log and leaves the other as an empty string. It must not be null,
// since the test looks at the first character of reason to choose its branch.
struct HostileRow {
  const char* name;
  const char* reason;  // in the fault; empty: the app stays up
  const char* log;     // in the app's log; empty: none expected
};

class HostileTable : public ::testing::TestWithParam<HostileRow> {};

// The bystander is an ordinary echo on the same node. It gets one message while the offender
// misbehaves and one afterwards, and must answer both without a restart.
TEST_P(HostileTable, OnlyTheOffenderSuffers) {
  const HostileRow& row = GetParam();
  const pid_t framework = getpid();
  Node node;
  Seen bystander_seen, offender_seen;
  auto bystander = AppWorker::create(node.options("bystander", testing::example_library("echo")),
                                     bystander_seen.hooks());
  ASSERT_TRUE(bystander->start().has_value());
  auto offender = AppWorker::create(
      node.options(fmt::format("hostile_{}", row.name), TALVIK_HOSTILE_APP), offender_seen.hooks());
  ASSERT_TRUE(offender->start().has_value());
  const pid_t first_pid = offender->status().pid;

  ASSERT_TRUE(offender->post_event(event_bytes("bad")));
  // Posted without waiting for the offender's fault, so the two apps handle their events side by
  // side.
  ASSERT_TRUE(bystander->post_event(event_bytes("during")));
  EXPECT_TRUE(HostFixture::eventually([&] { return bystander_seen.replied("during"); }));

  if (*row.reason != '\0') {
    ASSERT_TRUE(HostFixture::eventually([&] {
      auto s = offender->status();
      // Both conditions are needed: before the crash the state is already kRunning, and right
      // after it the count may have risen while no new process is up yet.
      return s.restarts >= 1 && s.state == WorkerState::kRunning;
    })) << offender->status().last_fault;
    auto s = offender->status();
    // A part of the text is enough, because the offset after "hostile.so+0x" depends on how the
    // library was built.
    EXPECT_NE(s.last_fault.find(row.reason), std::string::npos) << s.last_fault;
    EXPECT_NE(s.pid, first_pid);
  } else {
    EXPECT_TRUE(HostFixture::eventually([&] {
      // The rows stop at "denied" and leave out the errno that follows in the log, so it does not
      // matter with which error the sandbox hides a file.
      return offender_seen.all_logs().find(row.log) != std::string::npos;
    })) << offender_seen.all_logs();
    EXPECT_EQ(offender->status().restarts, 0u);
  }
  EXPECT_EQ(offender_seen.all_logs().find("secret"), std::string::npos) << offender_seen.all_logs();
  // The line the hostile app logs when socket() succeeds; no row may produce it.
  EXPECT_EQ(offender_seen.all_logs().find("socket opened"), std::string::npos);

  ASSERT_TRUE(bystander->post_event(event_bytes("after")));
  EXPECT_TRUE(HostFixture::eventually([&] { return bystander_seen.replied("after"); }));
  EXPECT_EQ(bystander->status().restarts, 0u);
  EXPECT_EQ(getpid(), framework);
  offender->stop();
  bystander->stop();
}

// The fixed numbers come from elsewhere: 0x10 is the address 16 that the hostile app's fault()
// writes to, 64 MiB and 1 second are the limits set in Node::options. Change them together. The
// row's name becomes the test's name.
INSTANTIATE_TEST_SUITE_P(
    Worker, HostileTable,
    ::testing::Values(HostileRow{"segv", "SIGSEGV，访问地址 0x10，位于 hostile.so+0x", ""},
                      HostileRow{"thread", "SIGSEGV，访问地址 0x10，位于 hostile.so+0x", ""},
                      HostileRow{"wild", "SIGSEGV", ""}, HostileRow{"abort", "SIGABRT", ""},
                      HostileRow{"oom", "达到内存上限 64 MiB", ""},
                      HostileRow{"hang", "事件处理超过 1 秒未返回", ""},
                      HostileRow{"socket", "沙箱拦截系统调用 socket", ""},
                      HostileRow{"exec", "沙箱拦截系统调用 execve", ""},
                      HostileRow{"readdb", "", "read db: denied"},
                      HostileRow{"readtrust", "", "read trust: denied"},
                      HostileRow{"readother", "", "read other: denied"},
                      HostileRow{"environ", "", "read environ: denied"}),
    [](const auto& info) { return std::string(info.param.name); });

// While a handler runs nobody reads the channel for a moment; one that never returns must not
// keep what it logged, nor a UI action, waiting for it.
TEST(Worker, AHandlerThatNeverReturnsLeavesTheChannelReadAndItsLogSent) {
  Node node;
  Seen seen;
  WorkerOptions o = node.options("hostile_hang_second", TALVIK_HOSTILE_APP);
  // Far longer than the test, so the handler limit does not end the hung worker before the log and
  // the UI action are checked.
  o.handler_limit = 60s;
  // The handler never returns, so a long wait here would only hold up stop() at the end of the
  // test.
  o.stop_wait = 200ms;
  auto hung = AppWorker::create(o, seen.hooks());
  ASSERT_TRUE(hung->start().has_value());
  // The first, answered, leaves the event thread idle and reading the channel itself.
  ASSERT_TRUE(hung->post_event(event_bytes("first")));
  ASSERT_TRUE(HostFixture::eventually([&] {
    return seen.all_logs().find("event") != std::string::npos;
  })) << seen.all_logs();
  ASSERT_TRUE(hung->post_event(event_bytes("hang")));
  EXPECT_TRUE(HostFixture::eventually([&] {
    return seen.all_logs().find("hanging") != std::string::npos;
  })) << seen.all_logs();
  // The hostile library exports no UI function, so an answer from the worker is the error
  // kUnimplemented. That code shows the request was read and answered while the handler hung, and
  // did not run out its 20 seconds.
  auto answer = hung->ui_action("{}", 20s);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code(), ErrorCode::kUnimplemented) << answer.error().message();
  // Still the same process: the answer did not come from a restarted worker.
  EXPECT_EQ(hung->status().restarts, 0u);
  hung->stop();
}

// A blocking call the app makes as it shuts down is answered, whichever thread of the worker
// reads the channel by then.
TEST(Worker, ABlockingCallInShutdownIsAnswered) {
  Node node;
  Seen seen;
  WorkerOptions o = node.options("hostile_byecall", TALVIK_HOSTILE_APP);
  // Leaves the shutdown room for a round trip: the app's call has to reach the framework and its
  // answer has to come back before the worker may end.
  o.stop_wait = 20s;
  auto app = AppWorker::create(o, seen.hooks());
  ASSERT_TRUE(app->start().has_value());
  ASSERT_TRUE(app->post_event(event_bytes("one")));
  ASSERT_TRUE(HostFixture::eventually([&] {
    return seen.all_logs().find("event") != std::string::npos;
  })) << seen.all_logs();
  app->stop();
  // Read right after stop() without polling, so the line logged during shutdown must have arrived
  // by the time stop() returns.
  EXPECT_NE(seen.all_logs().find("bye answered"), std::string::npos) << seen.all_logs();
  EXPECT_EQ(app->status().last_fault, "");
}

// The nice value of every thread of `pid`, from /proc.
std::vector<int> thread_nice(pid_t pid) {
  std::vector<int> out;
  for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream in(t.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The thread's name stands in parentheses and may itself hold spaces or a ')', so splitting
    // starts after the last one. The first word left is field 3, which makes f[16] field 19.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() > 16) out.push_back(std::stoi(f[16]));  // the 19th field of the line
  }
  return out;
}

TEST(Worker, ASpinningAppIsHeldToItsCpuLimitAndTheOtherKeepsAnswering) {
  // Taken before any worker starts. Lowering the spinner's priority must change neither this
  // process nor the bystander.
  const int framework_nice = getpriority(PRIO_PROCESS, 0);
  Node node;
  Seen bystander_seen, spinner_seen;
  WorkerOptions unlimited = node.options("bystander", testing::example_library("echo"));
  // Zero turns the CPU limit off for this app; the spinner keeps the default, reported as 100%
  // where a cgroup can be used.
  unlimited.cpu_percent = 0;
  auto bystander = AppWorker::create(unlimited, bystander_seen.hooks());
  ASSERT_TRUE(bystander->start().has_value());
  auto spinner =
      AppWorker::create(node.options("hostile_spin", TALVIK_HOSTILE_APP), spinner_seen.hooks());
  ASSERT_TRUE(spinner->start().has_value());

  ASSERT_TRUE(spinner->post_event(event_bytes("spin")));
  ASSERT_TRUE(HostFixture::eventually([&] {
    return spinner_seen.all_logs().find("spinning") != std::string::npos;
  })) << spinner_seen.all_logs();
  // Each message waits for its answer before the next is sent, so one that is starved by the
  // spinner fails under its own id.
  for (int i = 0; i < 20; ++i) {
    const std::string id = fmt::format("m-{}", i);
    ASSERT_TRUE(bystander->post_event(event_bytes(id)));
    ASSERT_TRUE(HostFixture::eventually([&] { return bystander_seen.replied(id); })) << id;
  }

  const WorkerStatus s = spinner->status();
  EXPECT_EQ(s.state, WorkerState::kRunning);
  EXPECT_EQ(s.restarts, 0u);
  // Which branch runs depends on the machine: with a cgroup to manage the limit is cpu.max,
  // otherwise it is a nice value. Both must hold the app without stopping it.
  if (s.sandbox.find("cpu.max 100%") != std::string::npos) {
    std::ifstream in(fmt::format("/proc/{}/cgroup", s.pid));
    std::string cgroup((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(cgroup.find("/app-hostile_spin"), std::string::npos) << cgroup;
  } else {
    // No cgroup to manage here: every thread of the spinner, the two it made included, runs at
    // the lower priority, and says why.
    EXPECT_NE(s.sandbox.find("nice=10"), std::string::npos) << s.sandbox;
    EXPECT_NE(s.sandbox.find("CPU 上限未生效"), std::string::npos) << s.sandbox;
    const std::vector<int> nice = thread_nice(s.pid);
    // The two spinning threads and at least the worker's main thread.
    EXPECT_GE(nice.size(), 3u);
    for (int n : nice) EXPECT_EQ(n, 10);
  }
  const WorkerStatus b = bystander->status();
  EXPECT_NE(b.sandbox.find("CPU 不限"), std::string::npos) << b.sandbox;
  for (int n : thread_nice(b.pid)) EXPECT_EQ(n, framework_nice);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), framework_nice);
  spinner->stop();
  bystander->stop();
}

TEST(Worker, FailsAfterFiveCrashesAndCountsWhatItDropped) {
  Node node;
  Seen seen;
  auto offender = AppWorker::create(node.options("hostile_segv", TALVIK_HOSTILE_APP), seen.hooks());
  ASSERT_TRUE(offender->start().has_value());
  ASSERT_TRUE(HostFixture::eventually([&] {
    // Posting inside the condition sends a new event at each poll, so every restarted worker gets
    // one to crash on. The result is ignored because events may be refused between two workers;
    // those are what the dropped count is checked for.
    offender->post_event(event_bytes("again"));
    return offender->status().state == WorkerState::kFailed;
  }));
  auto s = offender->status();
  // The first four crashes are each followed by a restart, the fifth is not: five crashes, four
  // restarts.
  EXPECT_EQ(s.restarts, 4u);
  EXPECT_EQ(s.pid, -1);
  EXPECT_GT(s.dropped, 0u);
  EXPECT_FALSE(offender->post_event(event_bytes("late")));
  // The field is read directly here, so the test takes the lock itself. The helpers of Seen must
  // not be called while it is held, as they lock the same mutex.
  std::lock_guard lock(seen.mu);
  EXPECT_NE(seen.failed.find("10 分钟内崩溃 5 次"), std::string::npos) << seen.failed;
  EXPECT_NE(seen.failed.find("SIGSEGV"), std::string::npos) << seen.failed;
}

TEST(Worker, AnInitThatFailsIsReportedAndNotRestarted) {
  Node node;
  Seen seen;
  auto w = AppWorker::create(node.options("crashy_init", testing::example_library("crashy")),
                             seen.hooks());
  // A crash during init comes back as the error of start(), with the signal in its message, and
  // the state is final at once, without the restarts a later crash would get.
  auto st = w->start();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("SIGSEGV"), std::string::npos) << st.error().message();
  EXPECT_EQ(w->status().state, WorkerState::kFailed);
}

// A worker that speaks the channel wrongly is killed; the framework answers nothing it did
// not ask for. The fake worker is a shell that writes prepared bytes to its channel.
std::string octal(std::string_view bytes) {
  std::string s;
  // Every byte is escaped, so zero bytes, quotes, percent signs and backslashes pass through the
  // shell's quotes and printf's format unchanged: 'A' becomes \101 and 0xff becomes \377. The
  // unsigned char keeps high bytes from turning negative.
  for (unsigned char c : bytes) s += fmt::format("\\{:03o}", c);
  return s;
}

TEST(Worker, AWorkerThatBreaksTheProtocolIsKilled) {
  Node node;
  worker::InitResult ok;
  ok.sandbox = "fake";
  ok.files = "none";
  // The id of the hello frame carries the protocol version.
  const std::string hello = frame(worker::MsgType::kHello, worker::kProtocolVersion, "");
  // A correct handshake and init result come first in each row, so start() succeeds and the frame
  // after them is the one thing wrong.
  const std::string ready = hello + frame(worker::MsgType::kInitDone, 0, ok.encode());
  struct Row {
    const char* what;
    std::string bytes;
    std::string reason;
  };
  const Row rows[] = {
      {"an event finished that was never sent", ready + frame(worker::MsgType::kEventDone, 5, ""),
       "工作进程违反通道协议: 未派发或乱序的事件完成 5"},
      {"an answer nobody asked for", ready + frame(worker::MsgType::kUiReply, 3, "\0\0\0\0"),
       "工作进程违反通道协议: 无人等待的界面应答 3"},
      {"a second init result", ready + frame(worker::MsgType::kInitDone, 0, ok.encode()),
       "工作进程违反通道协议: 重复的初始化结果"},
      {"a shutdown nobody asked for", ready + frame(worker::MsgType::kShutdownDone, 0, ""),
       "工作进程违反通道协议: 未请求的关闭完成"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path script = node.data() / "fake.sh";
    {
      std::ofstream out(script);
      // Descriptor 3 is the worker's end of the channel. The sleep keeps the process alive after
      // it has written, so the recorded fault is the broken protocol and not an early exit.
      out << "#!/bin/sh\nprintf '" << octal(row.bytes) << "' >&3\nexec sleep 30\n";
    }
    // The script is started as a program and needs the execute bit.
    fs::permissions(script, fs::perms::owner_all);
    Seen seen;
    WorkerOptions o = node.options("fake", TALVIK_HOSTILE_APP);
    o.program = script;
    // The first fault is final. With restarts the script would send the same bytes again, and the
    // state would not settle at once.
    o.max_crashes = 1;
    auto w = AppWorker::create(o, seen.hooks());
    ASSERT_TRUE(w->start().has_value());
    ASSERT_TRUE(HostFixture::eventually([&] { return w->status().state == WorkerState::kFailed; }));
    EXPECT_EQ(w->status().last_fault, row.reason);
  }
  // Before the handshake nothing is accepted.
  const fs::path script = node.data() / "fake.sh";
  {
    // Writing the file again keeps its mode, so the script is still executable from the rows
    // above.
    std::ofstream out(script);
    out << "#!/bin/sh\nprintf '" << octal(frame(worker::MsgType::kLog, 1, "hi")) << "' >&3\n"
        << "exec sleep 30\n";
  }
  Seen seen;
  WorkerOptions o = node.options("fake", TALVIK_HOSTILE_APP);
  o.program = script;
  auto w = AppWorker::create(o, seen.hooks());
  // Here the bad frame comes in place of the hello, so start() itself must report it.
  auto st = w->start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "工作进程违反通道协议: 握手前的消息");
  // The refused log line must not have reached the hook.
  EXPECT_TRUE(seen.all_logs().empty());
}

// A worker that asks and never reads its answers cannot make the framework hold them without
// bound: past the bound it is killed.
TEST(Worker, AWorkerThatStopsReadingIsKilledBeforeItsAnswersPileUp) {
  Node node;
  worker::InitResult ok;
  ok.files = "none";
  std::string bytes = frame(worker::MsgType::kHello, worker::kProtocolVersion, "") +
                      frame(worker::MsgType::kInitDone, 0, ok.encode());
  // 48 empty calls with ids 1 to 48, all written at once by a script that reads nothing back.
  for (int i = 1; i <= 48; ++i) bytes += frame(worker::MsgType::kCall, i, "");
  const fs::path script = node.data() / "fake.sh";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nprintf '" << octal(bytes) << "' >&3\nexec sleep 30\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  WorkerOptions o = node.options("fake", TALVIK_HOSTILE_APP);
  o.program = script;
  o.max_crashes = 1;
  o.max_queued_bytes = 1u << 20;
  WorkerHooks hooks;
  // Each answer is 1 MiB, as large as the whole bound. The 48 calls would ask for 48 MiB, so what
  // the system's own buffers take in cannot hide the pile-up.
  hooks.call = [](std::string_view) { return std::string(1u << 20, 'a'); };
  auto w = AppWorker::create(o, hooks);
  ASSERT_TRUE(w->start().has_value());
  ASSERT_TRUE(HostFixture::eventually([&] { return w->status().state == WorkerState::kFailed; }));
  EXPECT_EQ(w->status().last_fault, "工作进程不再读取通道，待发送的数据超过上限");
}

// Through the app host in process mode: a crashing app is restarted and then failed with the
// reason on its record and in the audit trail, while the other app keeps answering; the panel's
// enable brings it back.
TEST(WorkerHost, CrashingAppIsRestartedThenFailedAndTheOtherKeepsAnswering) {
  HostFixture f;
  auto& host = f.host([](AppHost::Options& o) {
    o.isolation = Isolation::kProcess;
    o.worker_backoff_unit = std::chrono::milliseconds(5);
  });
  auto subscribed = [](std::string_view name, std::string_view entry) {
    auto m = testing::manifest(name, entry);
    m["subscribe"] = boost::json::array{"GROUP_AT_MESSAGE_CREATE"};
    return m;
  };
  // The hostile app is laid out by hand: a folder, the library, and a manifest whose entry names
  // that library. The app's name again picks the crash.
  const fs::path hostile_dir = f.apps_dir() / "hostile_segv";
  fs::create_directories(hostile_dir);
  fs::copy_file(TALVIK_HOSTILE_APP, hostile_dir / "hostile.so");
  std::ofstream(hostile_dir / "manifest.json")
      << boost::json::serialize(subscribed("hostile_segv", "hostile.so"));
  ASSERT_TRUE(host.load_app(hostile_dir).has_value());
  ASSERT_TRUE(host.load_app(f.add_app("probe", "probe", subscribed("probe", "probe.so"))));

  auto info = [&](std::string_view name) { return host.find_app(name).value(); };
  ASSERT_TRUE(info("hostile_segv").worker.has_value());
  EXPECT_EQ(info("hostile_segv").isolation, Isolation::kProcess);
  int sent = 0;
  ASSERT_TRUE(HostFixture::eventually([&] {
    // Each poll dispatches a new message to both apps. The hostile one crashes on what reaches it,
    // and the count in sent is later compared with the events the probe has seen.
    host.dispatch(
        testing::group_event("1001", v2::GROUP_AT_MESSAGE_CREATE, fmt::format("m{}", ++sent)));
    return info("hostile_segv").state == AppState::kFailed;
  }));
  // A copy taken once the app has failed, so the checks below see one state.
  const AppInfo failed = info("hostile_segv");
  EXPECT_NE(failed.detail.find("10 分钟内崩溃 5 次，已停止重启：code=0xc0000005 SIGSEGV"),
            std::string::npos)
      << failed.detail;
  EXPECT_EQ(failed.worker->restarts, 4u);
  EXPECT_EQ(failed.worker->pid, -1);
  // The probe app got every event, through all of it.
  EXPECT_TRUE(
      HostFixture::eventually([&] { return f.probe("probe", "events") == std::to_string(sent); }));
  bool audited = false;
  for (const auto& a : host.audit().recent()) {
    // Any one matching entry is enough; entries about the restarts before it may stand in the
    // trail as well.
    audited = audited || (a.action == "app.crashed" && a.target == "hostile_segv" &&
                          a.message.find("已标记 failed") != std::string::npos);
  }
  EXPECT_TRUE(audited);
  // Enabling it again (the panel's restart) starts a fresh worker.
  ASSERT_TRUE(host.reload_app("hostile_segv").has_value());
  EXPECT_EQ(info("hostile_segv").state, AppState::kRunning);
  // The crashes of the failed worker are not carried over: the new one starts counting from zero.
  EXPECT_EQ(info("hostile_segv").worker->restarts, 0u);
}

}  // namespace
}  // namespace talvik::host
