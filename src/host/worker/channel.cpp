/*
 * Turns the channel's messages into bytes and back, and moves those bytes over a socket. A sender
 * encodes a structure, wraps it with `append_frame` and passes the buffer to `write_all`. A
 * receiver gives whatever `read_some` returned to `FrameReader::feed`, then decodes each frame's
 * payload by its type. Lengths and binary numbers are little-endian through the same few helpers,
 * while the init structures carry their numbers as decimal text. Decoders answer nullopt for
 * malformed input, so a caller gets a complete structure or none.
 */
#include "host/worker/channel.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace talvik::host::worker {

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
// Lowest byte first, whatever the machine's own order: 0x1234 is stored as 34 12 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Reads `n` bytes, at most 8; the caller has already checked that they are there.
std::uint64_t get_le(const char* p, int n) {
  std::uint64_t v = 0;
  // Going through unsigned char keeps a byte such as 0xff from being sign-extended over the higher
  // bytes.
  for (int i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

// Entries must not contain a newline, since `split` would cut them in two.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) {
    if (!s.empty()) s.push_back('\n');
    s += x;
  }
  return s;
}
// Inverse of `join`. An empty text gives an empty list, not a list with one empty entry, so an
// empty path list survives the round trip.
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> v;
  while (!s.empty()) {
    auto nl = s.find('\n');
    v.emplace_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return v;
}
template <class T>
bool parse_num(const std::string& s, T& out) {
  // The whole text must be a number in T's range: "12" passes, while "", "12x" and, for an
  // unsigned T, "-1" are refused.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// A result of 0 and nullopt differ: 0 permits the type with an empty payload, nullopt forbids it
// from that side. A new message type needs a case here, or `FrameReader` refuses it.
std::optional<std::size_t> max_payload(MsgType type, Side from) noexcept {
  // A request or a response of the app interface is bounded by what QQ takes (media travel as
  // URLs or as base64 of at most a few MiB); a UI answer by its 1 MiB buffer; a log line by
  // the 64 KiB the host reads of it.
  if (from == Side::kFramework) {
    switch (type) {
      case MsgType::kInit: return 4 * kMiB;
      case MsgType::kEvent: return 4 * kMiB;
      case MsgType::kUiAction: return 4 * kMiB;
      case MsgType::kCallReply:
      case MsgType::kCompletion: return 32 * kMiB;
      case MsgType::kShutdown: return 0;
      default: return std::nullopt;
    }
  }
  switch (type) {
    case MsgType::kHello: return 0;
    case MsgType::kInitDone: return 64 * 1024;
    case MsgType::kEventDone: return 0;
    case MsgType::kUiReply: return kMiB + 8;
    case MsgType::kCall:
    case MsgType::kCallAsync: return kMaxCallRequest;
    case MsgType::kLog: return 64 * 1024;
    case MsgType::kFault: return 64;
    case MsgType::kShutdownDone: return 0;
    default: return std::nullopt;
  }
}

// Takes the raw number because `feed` also names types that match no enumerator.
std::string type_name(std::uint16_t type) {
  switch (static_cast<MsgType>(type)) {
    case MsgType::kInit: return "init";
    case MsgType::kEvent: return "event";
    case MsgType::kUiAction: return "ui_action";
    case MsgType::kCallReply: return "call_reply";
    case MsgType::kCompletion: return "completion";
    case MsgType::kShutdown: return "shutdown";
    case MsgType::kHello: return "hello";
    case MsgType::kInitDone: return "init_done";
    case MsgType::kEventDone: return "event_done";
    case MsgType::kUiReply: return "ui_reply";
    case MsgType::kCall: return "call";
    case MsgType::kCallAsync: return "call_async";
    case MsgType::kLog: return "log";
    case MsgType::kFault: return "fault";
    case MsgType::kShutdownDone: return "shutdown_done";
  }
  return fmt::format("type {}", type);
}

// Adds to `out` without clearing it, so frames can be queued back to back. The length field has 32
// bits, so the payload must be shorter than 4 GiB.
void append_frame(std::string& out, MsgType type, std::uint64_t id, std::string_view payload) {
  out.reserve(out.size() + kHeaderSize + payload.size());
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  put_u16(out, static_cast<std::uint16_t>(type));
  put_u16(out, 0);
  put_u64(out, id);
  out.append(payload);
}

Status FrameReader::feed(std::string_view bytes, std::vector<Frame>& out) {
  buf_.append(bytes);
  std::size_t pos = 0;
  Status status;
  // `pos` marks the first unconsumed byte. With 40 bytes held and a first payload of 10, that
  // frame takes 26; the 14 left are less than a header and wait for the next call.
  while (buf_.size() - pos >= kHeaderSize) {
    const char* h = buf_.data() + pos;
    const std::size_t len = get_le(h, 4);
    const auto type = static_cast<std::uint16_t>(get_le(h + 4, 2));
    const auto reserved = get_le(h + 6, 2);
    const auto cap = max_payload(static_cast<MsgType>(type), from_);
    if (!cap) {
      status = make_error(ErrorCode::kInvalidArgument, fmt::format("未知消息 {}", type_name(type)));
      break;
    }
    if (reserved != 0) {
      status = make_error(ErrorCode::kInvalidArgument,
                          fmt::format("消息头保留字段非零（{}）", type_name(type)));
      break;
    }
    // Checked before the payload has arrived, so an oversized claim is refused on its header alone
    // instead of being buffered.
    if (len > *cap) {
      status = make_error(ErrorCode::kInvalidArgument,
                          fmt::format("消息过大 {}: {} 字节", type_name(type), len));
      break;
    }
    // The header is complete but its payload is not. `pos` stays on the header, which is parsed
    // again on the next call.
    if (buf_.size() - pos - kHeaderSize < len) break;
    Frame f;
    f.type = static_cast<MsgType>(type);
    f.id = get_le(h + 8, 8);
    f.payload.assign(h + kHeaderSize, len);
    out.push_back(std::move(f));
    pos += kHeaderSize + len;
  }
  // Consumed bytes are removed once, after the loop: `h` points into `buf_`, and erasing per frame
  // would shift the remainder each time.
  buf_.erase(0, pos);
  // Frames completed before the bad header are already in `out` and stay there; only the unread
  // bytes are dropped.
  if (!status) buf_.clear();
  return status;
}

// The number of fields is not written, so reader and writer must agree on it. The field "ab"
// becomes 02 00 00 00 61 62.
void pack_strings(std::string& out, const std::vector<std::string_view>& fields) {
  for (auto f : fields) {
    put_u32(out, static_cast<std::uint32_t>(f.size()));
    out.append(f);
  }
}

std::optional<std::vector<std::string>> unpack_strings(std::string_view p, std::size_t count,
                                                       std::size_t max_field) {
  std::vector<std::string> v;
  for (std::size_t i = 0; i < count; ++i) {
    if (p.size() < 4) return std::nullopt;
    std::size_t len = get_le(p.data(), 4);
    p.remove_prefix(4);
    // Compared with what is left before anything is copied, so a false length can't cause a large
    // allocation.
    if (len > p.size() || len > max_field) return std::nullopt;
    v.emplace_back(p.substr(0, len));
    p.remove_prefix(len);
  }
  // Leftover bytes mean the two sides disagree on the field count.
  if (!p.empty()) return std::nullopt;
  return v;
}

std::string InitRequest::encode() const {
  std::string out;
  std::string mem = std::to_string(memory_bytes), files = std::to_string(open_files);
  std::string in_flight = std::to_string(calls_in_flight), lane_count = std::to_string(lanes);
  std::string nice_text = std::to_string(nice);
  std::string ro = join(read_only), rw = join(read_write), hid = join(hidden);
  // Fixed positions, with '-' for off: seccomp and namespaces without landlock give "s-n".
  std::string flags =
      fmt::format("{}{}{}", seccomp ? 's' : '-', landlock ? 'l' : '-', namespaces ? 'n' : '-');
  // `decode` finds fields by position, so a change of order or number here must be made there too.
  pack_strings(out,
               {library, config, mem, files, ro, rw, hid, flags, in_flight, lane_count, nice_text});
  return out;
}

std::optional<InitRequest> InitRequest::decode(std::string_view payload) {
  auto f = unpack_strings(payload, 11, 4 * kMiB);
  // The length check on the flags field makes its three index reads below valid.
  if (!f || (*f)[7].size() != 3) return std::nullopt;
  InitRequest r;
  r.library = (*f)[0];
  r.config = (*f)[1];
  // Lanes stop at 256 because an event's id has one byte for the lane, 0 to 255; zero lanes would
  // leave no thread to run events.
  if (!parse_num((*f)[2], r.memory_bytes) || !parse_num((*f)[3], r.open_files) ||
      !parse_num((*f)[8], r.calls_in_flight) || !parse_num((*f)[9], r.lanes) || r.lanes == 0 ||
      r.lanes > 256 || !parse_num((*f)[10], r.nice) || r.nice > 19) {
    return std::nullopt;
  }
  r.read_only = split((*f)[4]);
  r.read_write = split((*f)[5]);
  r.hidden = split((*f)[6]);
  r.seccomp = (*f)[7][0] == 's';
  r.landlock = (*f)[7][1] == 'l';
  r.namespaces = (*f)[7][2] == 'n';
  return r;
}

std::string InitResult::encode() const {
  std::string out;
  std::string rc_text = std::to_string(rc), abi_text = std::to_string(abi);
  pack_strings(out, {rc_text, abi_text, error, sandbox, files});
  return out;
}

std::optional<InitResult> InitResult::decode(std::string_view payload) {
  // The limit is per field; for a received frame, `max_payload` also holds the five together to 64
  // KiB.
  auto f = unpack_strings(payload, 5, 16 * 1024);
  if (!f) return std::nullopt;
  InitResult r;
  if (!parse_num((*f)[0], r.rc) || !parse_num((*f)[1], r.abi)) return std::nullopt;
  r.error = (*f)[2];
  r.sandbox = (*f)[3];
  r.files = (*f)[4];
  return r;
}

// Always 32 bytes: kind at 0, flags at 1, si_code at 2, signal at 4, then syscall, address and
// offset at 8, 16 and 24. The worker's `on_fatal` writes the same layout by hand, so the two must
// change together with `decode`.
std::string FaultReport::encode() const {
  std::string out;
  out.push_back(static_cast<char>(kind));
  out.push_back(static_cast<char>((in_app ? 1 : 0) | (loading ? 2 : 0)));
  put_u16(out, static_cast<std::uint16_t>(si_code));
  put_u32(out, static_cast<std::uint32_t>(signal));
  put_u64(out, static_cast<std::uint64_t>(syscall));
  put_u64(out, address);
  put_u64(out, offset);
  return out;
}

std::optional<FaultReport> FaultReport::decode(std::string_view p) {
  if (p.size() != 32) return std::nullopt;
  FaultReport r;
  const auto kind = static_cast<std::uint8_t>(p[0]);
  const auto flags = static_cast<std::uint8_t>(p[1]);
  // Kinds are 1 to 4 as in `FaultKind`, and two flag bits give at most 3; anything else is refused
  // before the cast to the enum.
  if (kind < 1 || kind > 4 || flags > 3) return std::nullopt;
  r.kind = static_cast<FaultKind>(kind);
  r.in_app = (flags & 1) != 0;
  r.loading = (flags & 2) != 0;
  r.si_code = static_cast<std::int16_t>(get_le(p.data() + 2, 2));
  r.signal = static_cast<std::int32_t>(get_le(p.data() + 4, 4));
  // The casts restore the sign: a syscall of -1 travels as eight 0xff bytes and comes back as -1.
  r.syscall = static_cast<std::int64_t>(get_le(p.data() + 8, 8));
  r.address = get_le(p.data() + 16, 8);
  r.offset = get_le(p.data() + 24, 8);
  return r;
}

#ifndef _WIN32  // Windows: channel_win32.cpp
// On failure, part of `bytes` may already have been sent, so the stream can't be resumed at a
// frame boundary.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE that could
    // end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(ErrorCode::kUnavailable,
                        fmt::format("通道写入失败: {}", std::strerror(errno)));
    }
    // The socket may accept only part of the data; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Returns after one successful read, which may hold part of a frame or several. `cap` must not be
// 0, or the result would look like the end of the stream.
Result<std::size_t> read_some(int fd, char* buf, std::size_t cap) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, cap, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return make_error(ErrorCode::kUnavailable,
                      fmt::format("通道读取失败: {}", std::strerror(errno)));
  }
}

#endif

}  // namespace talvik::host::worker
