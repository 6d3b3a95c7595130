#include "gateway/frames.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace talvik::gateway {
namespace json = boost::json;

namespace {
constexpr std::chrono::milliseconds kDefaultHeartbeat{41250};

std::optional<std::uint64_t> as_u64(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

// The first block of a frame's tree, from the size of its text: a parsed dispatch takes about
// two and a half times its text, and a large frame continues in blocks of growing size.
std::size_t first_block_bytes(std::size_t text_bytes) {
  return std::clamp<std::size_t>(text_bytes * 3, 256, 64 * 1024);
}

// First blocks of frame trees that fit kKeptBlockBytes come from a few kept per thread. Such a
// block is larger than what the allocator serves from its per-thread cache, and every frame
// took one from its shared bins (consolidating its fast bins on the way) and gave it back
// there; a session's thread parses frames one after another, so one or two kept blocks serve
// them all. A block goes back to the thread that frees the tree (any thread may keep any
// block), or to the heap when that thread keeps enough.
constexpr std::size_t kKeptBlockBytes = 4096;
constexpr std::size_t kKeptBlocks = 8;

class KeptBlocks {
 public:
  ~KeptBlocks() {
    for (std::size_t i = 0; i < count_; ++i) ::operator delete(blocks_[i]);
    count_ = 0;
    closed_ = true;  // a tree freed later on this thread (at its exit) frees its block itself
  }
  void* take() { return count_ > 0 ? blocks_[--count_] : ::operator new(kKeptBlockBytes); }
  void give(void* block) {
    if (closed_ || count_ == kKeptBlocks) {
      ::operator delete(block);
    } else {
      blocks_[count_++] = block;
    }
  }

 private:
  void* blocks_[kKeptBlocks] = {};
  std::size_t count_ = 0;
  bool closed_ = false;
};

thread_local KeptBlocks t_kept_blocks;

// The memory of one frame's tree: a monotonic resource whose first block is a kept one when the
// frame is small enough, else one of first_block_bytes from the heap.
class FrameTreeResource final : public json::memory_resource {
 public:
  explicit FrameTreeResource(std::size_t text_bytes)
      : kept_(first_block_bytes(text_bytes) <= kKeptBlockBytes
                  ? static_cast<unsigned char*>(t_kept_blocks.take())
                  : nullptr),
        tree_(kept_ != nullptr ? json::monotonic_resource(kept_, kKeptBlockBytes)
                               : json::monotonic_resource(first_block_bytes(text_bytes))) {}
  ~FrameTreeResource() override {
    tree_.release();
    if (kept_ != nullptr) t_kept_blocks.give(kept_);
  }
  FrameTreeResource(const FrameTreeResource&) = delete;
  FrameTreeResource& operator=(const FrameTreeResource&) = delete;

 private:
  void* do_allocate(std::size_t n, std::size_t align) override { return tree_.allocate(n, align); }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  unsigned char* kept_;
  json::monotonic_resource tree_;
};

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

// `i` is just past an opening quote; returns the position just past the closing one. Most of
// a frame is string bodies: the next quote is found with memchr, and it closes the string
// unless an odd number of backslashes stands before it.
std::size_t skip_string_body(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const auto* quote =
        static_cast<const char*>(std::memchr(text.data() + i, '"', text.size() - i));
    if (quote == nullptr) return text.size();
    const auto q = static_cast<std::size_t>(quote - text.data());
    std::size_t slashes = 0;
    while (q - slashes > i && text[q - slashes - 1] == '\\') ++slashes;
    i = q + 1;
    if (slashes % 2 == 0) return i;
  }
  return i;
}

// Returns the position just past the JSON value that starts at `i`.
std::size_t skip_value(std::string_view text, std::size_t i) {
  if (i >= text.size()) return i;
  if (text[i] == '"') return skip_string_body(text, i + 1);
  if (text[i] == '{' || text[i] == '[') {
    std::size_t depth = 0;
    while (i < text.size()) {
      const char c = text[i++];
      if (c == '"') {
        i = skip_string_body(text, i);
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i;
      }
    }
    return i;
  }
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
         !is_space(text[i])) {
    ++i;
  }
  return i;
}
}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> find_member_text(std::string_view text,
                                                                    std::string_view key) {
  std::optional<std::pair<std::size_t, std::size_t>> found;
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  i = skip_space(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const std::size_t name = i + 1;
    i = skip_string_body(text, name);
    const std::string_view written = text.substr(name, i - 1 - name);
    if (written.find('\\') != std::string_view::npos) return std::nullopt;
    i = skip_space(text, i);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    const std::size_t start = skip_space(text, i + 1);
    const std::size_t end = skip_value(text, start);
    if (written == key) found.emplace(start, end - start);
    i = skip_space(text, end);
    if (i < text.size() && text[i] == ',') i = skip_space(text, i + 1);
  }
  return found;
}

std::optional<RawPayload> parse_frame(std::string_view text) {
  json::error_code ec;
  // The tree's nodes go into blocks of their own, freed together with the last copy of the
  // tree: two allocations for a dispatch instead of one per string, object and array. The
  // tree is never changed after parsing, so nothing is lost by never freeing inside it.
  json::value root =
      json::parse(text, ec, json::make_shared_resource<FrameTreeResource>(text.size()));
  if (ec || !root.is_object()) return std::nullopt;
  json::object& obj = root.get_object();

  std::int64_t opcode = 0;
  const json::value* op = obj.if_contains("op");
  if (op == nullptr) return std::nullopt;
  if (op->is_int64()) {
    opcode = op->get_int64();
  } else if (op->is_uint64() && op->get_uint64() <= INT64_MAX) {
    opcode = static_cast<std::int64_t>(op->get_uint64());
  } else {
    return std::nullopt;
  }
  json::value* d = obj.if_contains("d");
  // Built from the tree's own value: a move-construction keeps the frame's memory, where an
  // assignment would copy every node into the default one.
  RawPayload p{opcode, d != nullptr ? json::value(std::move(*d)) : json::value()};
  if (json::value* s = obj.if_contains("s"); s != nullptr && !s->is_null()) {
    p.s = as_u64(*s);
    if (!p.s) return std::nullopt;
  }
  if (json::value* t = obj.if_contains("t"); t != nullptr && !t->is_null()) {
    if (!t->is_string()) return std::nullopt;
    p.t.emplace(t->get_string());
  }
  if (json::value* id = obj.if_contains("id"); id != nullptr && !id->is_null()) {
    if (!id->is_string()) return std::nullopt;
    p.id.emplace(id->get_string());
  }
  if (d != nullptr) {
    if (auto at = find_member_text(text, "d")) p.d_text = text.substr(at->first, at->second);
  }
  return p;
}

std::chrono::milliseconds heartbeat_period(const json::value& hello_d) {
  const json::value* v =
      hello_d.is_object() ? hello_d.get_object().if_contains("heartbeat_interval") : nullptr;
  std::uint64_t ms = 0;
  if (v == nullptr) return kDefaultHeartbeat;
  if (auto n = as_u64(*v)) {
    ms = *n;
  } else if (v->is_string()) {
    std::string_view s = v->get_string();
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) {
      return kDefaultHeartbeat;
    }
    auto [ptr, err] = std::from_chars(s.data(), s.data() + s.size(), ms);
    if (err != std::errc()) return kDefaultHeartbeat;
  } else {
    return kDefaultHeartbeat;
  }
  // Keep the period within what a timer can hold; a server never asks for days.
  if (ms == 0 || ms > 24ull * 3600 * 1000) return kDefaultHeartbeat;
  return std::chrono::milliseconds(ms);
}

std::string identify_frame(std::string_view access_token, std::int64_t intents) {
  json::object d;
  d["token"] = "QQBot " + std::string(access_token);
  d["intents"] = intents;
  d["shard"] = json::array{0, 1};
  d["properties"] =
      json::object{{"$os", "windows"}, {"$browser", "talvik-rs"}, {"$device", "talvik-rs"}};
  return json::serialize(json::object{{"op", kOpIdentify}, {"d", std::move(d)}});
}

std::string resume_frame(std::string_view access_token, std::string_view session_id,
                         std::optional<std::uint64_t> seq) {
  json::object d;
  d["token"] = "QQBot " + std::string(access_token);
  d["session_id"] = session_id;
  d["seq"] = seq.value_or(0);
  return json::serialize(json::object{{"op", kOpResume}, {"d", std::move(d)}});
}

std::string heartbeat_frame(std::optional<std::uint64_t> seq) {
  if (!seq) return R"({"op":1,"d":null})";
  return R"({"op":1,"d":)" + std::to_string(*seq) + "}";
}

bool is_fatal_close(std::uint16_t code) noexcept {
  switch (code) {
    case 4004:
    case 4010:
    case 4011:
    case 4012:
    case 4013:
    case 4014:
    case 4914:
    case 4915: return true;
    default: return false;
  }
}

bool clears_resume(std::uint16_t code) noexcept {
  return code == 4006 || code == 4007 || (code >= 4900 && code <= 4913);
}

}  // namespace talvik::gateway
