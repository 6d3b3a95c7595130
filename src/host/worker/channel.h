#pragma once
// The channel between the framework and an app's worker process: framed messages over a
// stream socket, each a 16-byte header and a payload.
//
//   header: u32 payload length, u16 type, u16 reserved (0), u64 id   (little-endian)
//
// The framework treats the worker as an adversary: `FrameReader` refuses a frame of a type
// that the other side may not send, a reserved field that is not 0, or a payload longer than
// its type allows, and never buffers more than one frame's header plus that bound. What
// follows a refused frame is never read: the caller kills the worker.
//
// Writes are batched: a side appends every frame it has to one buffer (`append_frame`) and
// hands the whole burst to the socket at once, so a burst of events costs one system call and
// one wake-up of the reader, not one per event.
//
// Every function here is a plain value transformation or one blocking system call on a
// descriptor; thread rules belong to the callers (one reader and one writer per descriptor).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace talvik::host::worker {

inline constexpr std::uint32_t kProtocolVersion = 2;
inline constexpr std::size_t kHeaderSize = 16;
// The largest request an app may make, as inside the framework.
inline constexpr std::size_t kMaxCallRequest = 64u << 20;

// An event's id carries its lane (the worker's event thread) in the top byte.
inline constexpr int kLaneShift = 56;
inline constexpr std::uint64_t kSeqMask = (std::uint64_t{1} << kLaneShift) - 1;

// The status word that opens a kUiReply payload; the answer bytes follow it.
enum class UiStatus : std::uint32_t {
  kOk = 0,
  kNoExport = 1,  // the app has no talvik_app_on_ui_action; nothing follows
  kNegative = 2,  // it returned a negative value; its decimal text follows
  kTooLarge = 3,  // it claimed more than the buffer holds; the decimal count follows
};

enum class MsgType : std::uint16_t {
  // Framework to worker.
  kInit = 1,        // id 0; InitRequest
  kEvent = 2,       // id: the event's lane << kLaneShift | its number; an encoded Event
  kUiAction = 3,    // id: the request's number; the UTF-8 JSON request
  kCallReply = 4,   // id: the worker's call; an encoded FfiResponse
  kCompletion = 5,  // id: the worker's asynchronous call; an encoded FfiResponse
  kShutdown = 6,    // id 0; empty
  // Worker to framework.
  kHello = 32,         // id: kProtocolVersion; empty
  kInitDone = 33,      // id 0; InitResult
  kEventDone = 34,     // id: the event's sequence number; empty
  kUiReply = 35,       // id: the request's number; a u32 UiStatus and the answer bytes
  kCall = 36,          // id: chosen by the worker, unique among its open calls; FfiRequest
  kCallAsync = 37,     // the same, answered with kCompletion
  kLog = 38,           // id: the level; the message bytes
  kFault = 39,         // id 0; FaultReport (sent as the worker dies)
  kShutdownDone = 40,  // id 0; empty
};

struct Frame {
  MsgType type{};
  std::uint64_t id = 0;
  std::string payload;
};

// Which side a reader listens to.
enum class Side { kFramework, kWorker };

// The largest payload `type` may carry; nullopt when `from` may not send that type at all.
std::optional<std::size_t> max_payload(MsgType type, Side from) noexcept;
// "init", "event", ... for logs; "type <n>" for an unknown one.
std::string type_name(std::uint16_t type);

void append_frame(std::string& out, MsgType type, std::uint64_t id, std::string_view payload);

// Reassembles frames from what the socket delivers, bounded by the sender's limits.
class FrameReader {
 public:
  explicit FrameReader(Side from) : from_(from) {}
  // Appends `bytes` and moves every complete frame into `out`. Fails (kInvalidArgument, with
  // the reason) on the first bad header; the reader is then useless.
  Status feed(std::string_view bytes, std::vector<Frame>& out);
  // Bytes held for an incomplete frame.
  std::size_t buffered() const noexcept { return buf_.size(); }

 private:
  Side from_;
  std::string buf_;
};

// Small structures inside payloads: a list of length-prefixed strings (u32 length each).
void pack_strings(std::string& out, const std::vector<std::string_view>& fields);
// Exactly `count` fields, each at most `max_field` bytes, or nullopt.
std::optional<std::vector<std::string>> unpack_strings(std::string_view payload, std::size_t count,
                                                       std::size_t max_field);

struct InitRequest {
  std::string library;  // the file to load
  std::string config;   // the encoded InitConfig
  std::uint64_t memory_bytes = 0;
  std::uint64_t open_files = 0;
  std::uint64_t calls_in_flight = 4096;  // the app's bound on call_async in flight
  std::uint64_t lanes = 1;               // event threads (1-256)
  std::uint64_t nice = 0;                // the priority to lower to (0-19) where no cgroup holds it
  std::vector<std::string> read_only, read_write, hidden;
  bool seccomp = true, landlock = true, namespaces = true;
  std::string encode() const;
  static std::optional<InitRequest> decode(std::string_view payload);
};

struct InitResult {
  std::int32_t rc = 0;    // talvik_app_init's result; see `error`
  std::uint32_t abi = 0;  // the app's ABI version
  std::string error;      // a load failure (library, exports, ABI); empty when loaded
  std::string sandbox;    // SandboxReport::summary()
  std::string files;      // "landlock", "namespaces" or "none"
  std::string encode() const;
  static std::optional<InitResult> decode(std::string_view payload);
};

// kException is a Windows worker's: `signal` holds the exception code (0xC0000005 …) and
// `si_code` the signal of the same fault, so that the report reads as on Linux.
enum class FaultKind : std::uint8_t { kSignal = 1, kSyscall = 2, kMemory = 3, kException = 4 };

struct FaultReport {
  FaultKind kind = FaultKind::kSignal;
  std::int32_t signal = 0;
  std::int16_t si_code =
      0;  // the signal's si_code, which tells one floating-point fault from another
  std::int64_t syscall = -1;
  std::uint64_t address = 0;  // the address touched
  std::uint64_t offset = 0;   // the faulting instruction inside the app's library
  bool in_app = false;        // `offset` is meaningful
  bool loading = false;       // the library's own initialisation code was running
  std::string encode() const;
  static std::optional<FaultReport> decode(std::string_view payload);
};

// Blocking I/O on a channel descriptor, retried on EINTR. `write_all` fails on any error
// (kUnavailable: the other side is gone); `read_some` returns 0 at the end of the stream.
Status write_all(int fd, std::string_view bytes);
Result<std::size_t> read_some(int fd, char* buf, std::size_t cap);

}  // namespace talvik::host::worker
