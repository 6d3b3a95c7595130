/*
 * Produces the text of a starter app project from templates and writes it to disk. scaffold_files
 * picks the C or C++ templates, fills in the placeholders and returns pairs of path and text
 * without touching the disk; write_scaffold then puts such a list into a new or empty folder. The
 * templates depend on each other: manifest entry, CMake target and source path all derive from one
 * project name, which is inserted unescaped and so must have passed valid_project_name.
 */
#include "tvk/tool/scaffold.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "tvk/internal/file_util.h"

namespace talvik::tvk::tool {
namespace fs = std::filesystem;
namespace {

// Placeholders: @NAME@ (the app name), @SDK_HINT@ (a folder, may be empty), @SOURCE@.
std::string fill(std::string_view text, std::string_view name, std::string_view sdk_hint,
                 std::string_view source) {
  // Plain text replacement rather than fmt::format, because the templates are full of braces that
  // fmt would read as fields.
  std::string out(text);
  auto replace_all = [&](std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a value that contains its own placeholder
    // cannot loop forever; an empty value works too.
    for (std::size_t at = out.find(from); at != std::string::npos;
         at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  };
  // Each pass also sees what earlier passes inserted: a hint containing "@SOURCE@" would be
  // expanded by the last one. @PROTO@ is not handled here; scaffold_files replaces it.
  replace_all("@NAME@", name);
  replace_all("@SDK_HINT@", sdk_hint);
  replace_all("@SOURCE@", source);
  return out;
}

// The entry must be the file that the CMake template builds: "demo.so" for the name demo. "send"
// is enough because the C source calls the host just to send replies and to log.
constexpr std::string_view kManifestC = R"TPL({
  "name": "@NAME@",
  "version": "0.1.0",
  "author": "",
  "description": "Answers ping with pong and repeats everything else",
  "entry": "@NAME@.so",
  "subscribe": ["GROUP_AT_MESSAGE_CREATE", "C2C_MESSAGE_CREATE"],
  "capabilities": ["send"]
}
)TPL";

// Adds "kv" because the C++ source calls kv_get and kv_set; a template that uses more of the host
// needs the matching capability here.
constexpr std::string_view kManifestCpp = R"TPL({
  "name": "@NAME@",
  "version": "0.1.0",
  "author": "",
  "description": "Answers ping with pong and counts the messages of each group",
  "entry": "@NAME@.so",
  "subscribe": ["GROUP_AT_MESSAGE_CREATE", "C2C_MESSAGE_CREATE"],
  "capabilities": ["send", "kv"]
}
)TPL";

// Only the @...@ markers are replaced, so CMake's own ${...} and $ENV{...} reach the project
// untouched. @PROTO@ sits directly behind @SOURCE@ because its value brings its own leading space:
// a C++ project demo gets "SOURCES src/demo.cpp PROTO", a C one "SOURCES src/demo.c".
constexpr std::string_view kCMakeLists =
    R"TPL(# Builds @NAME@.so next to manifest.json; then `talvik-pack pack .` signs the package.
#
#   cmake -S . -B build && cmake --build build
#
# The SDK is found through TALVIK_SDK_DIR (the `sdk` folder of a Talvik source tree or its
# installed copy), then in the usual install prefixes.
cmake_minimum_required(VERSION 3.18)
project(@NAME@ LANGUAGES C CXX)

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

find_package(TalvikSDK CONFIG REQUIRED
  HINTS "$ENV{TALVIK_SDK_DIR}" "${TALVIK_SDK_DIR}" "@SDK_HINT@")

talvik_app(NAME @NAME@ SOURCES @SOURCE@@PROTO@)
)TPL";

// Written as it stands, without fill. The built .so must not be listed: check_entry refuses a
// package whose entry library is left out.
constexpr std::string_view kIgnore =
    R"TPL(# Files that `talvik-pack pack` leaves out of the package (the syntax of .gitignore).
build/
src/
CMakeLists.txt
README.md
.gitignore
*.o
*.a
compile_commands.json
)TPL";

// Unlike the package list above, this one names *.so: a build product to git, but required content
// to the packer.
constexpr std::string_view kGitIgnore = R"TPL(build/
*.so
*.tvk
)TPL";

// An event runs from talvik_app_on_event through handle: "ping" is answered without touching
// storage, anything else reads, raises and saves the chat's counter before the reply starts. With
// 4 stored under "count/group:g1", the text "hi" gets "message 5 here: hi". The "group:" and
// "user:" prefixes keep equal ids of both kinds apart. The TPL delimiter is needed because the
// code contains a parenthesis followed by a quote, which would end a plain raw string.
constexpr std::string_view kSourceCpp =
    R"TPL(// @NAME@: answers "ping" with "pong" and tells every other message how many messages its
// group (or user) has sent so far, counted in the app's key-value store.
#include <cstdlib>
#include <string>

#include "talvik/app.h"
#include "talvik/app.hpp"

namespace {

namespace v2 = talvik::app::v2;
using talvik::app::Host;

// The chat a message came from: the counter's key.
std::string chat_of(const v2::Event& event) {
  if (event.has_group_message()) return "group:" + event.group_message().group_openid();
  return "user:" + event.c2c_message().user_openid();
}

std::string content_of(const v2::Event& event) {
  if (event.has_group_message()) return event.group_message().content();
  return event.c2c_message().content();
}

void handle(const v2::Event& event) {
  Host& host = Host::get();
  const std::string text = content_of(event);
  std::string answer;
  if (text == "ping") {
    answer = "pong";
  } else {
    const std::string key = "count/" + chat_of(event);
    long long count = 0;
    auto stored = host.kv_get(key);
    if (!stored) {
      host.warn("kv_get failed: " + stored.error().text());
    } else if (stored->has_value()) {
      count = std::strtoll((*stored)->c_str(), nullptr, 10);  // 0 for anything unexpected
    }
    ++count;
    if (auto saved = host.kv_set(key, std::to_string(count)); !saved) {
      host.warn("kv_set failed: " + saved.error().text());
    }
    answer = "message " + std::to_string(count) + " here: " + text;
  }
  // The reply goes out without waiting for QQ (100-700 ms): this handler returns at once and
  // the outcome comes to the callback later, on this same thread. (The storage calls above
  // wait, but only for the local database.)
  auto done = [&host](talvik::app::Result<v2::SentMessage> sent) {
    if (!sent) {
      // 1101: the message is too old or already answered; 1002: the bot has no token.
      host.warn("reply failed: " + sent.error().text());
      return;
    }
    host.info("replied " + sent->id());
  };
  auto started = host.reply_async(event, answer, done);
  // 1005: the app has its limit of sends in flight; this message goes unanswered.
  if (!started) host.warn("reply not sent: " + started.error().text());
}

}  // namespace

extern "C" {

TALVIK_APP_EXPORT uint32_t talvik_app_abi_version(void) { return TALVIK_APP_ABI_VERSION; }

TALVIK_APP_EXPORT int32_t talvik_app_init(const talvik_host_table* host, const uint8_t* config,
                                          size_t config_len) {
  Host::init(host);
  v2::InitConfig init;
  if (!init.ParseFromArray(config, static_cast<int>(config_len))) return 1;
  Host::get().info("@NAME@ ready (framework " + init.framework_version() + ")");
  return 0;
}

TALVIK_APP_EXPORT void talvik_app_on_event(const uint8_t* bytes, size_t len) {
  v2::Event event;
  if (!event.ParseFromArray(bytes, static_cast<int>(len))) return;
  if (event.has_group_message() || event.has_c2c_message()) handle(event);
}

TALVIK_APP_EXPORT void talvik_app_shutdown(void) { Host::reset(); }

}  // extern "C"
)TPL";

// Spans point into the event bytes instead of copying them, so they are used up before
// talvik_app_on_event returns. next_field gives 0 at the end, 1 for a scalar and 2 for bytes. A
// nested message needs its size written first, which is why reply builds target, then send, then
// request. put_varint writes 300 as the bytes 172 and 2. The writers only set overflow and carry
// on, so all three flags must be tested before call_async.
constexpr std::string_view kSourceC = R"TPL(/*
 * @NAME@: answers "ping" with "pong" and repeats every other message, as a passive reply.
 *
 * Plain C without a protobuf library: the few fields this app reads and writes are encoded by
 * hand below (field numbers from sdk/proto/talvik/app/v2/app.proto). Apps that need more
 * messages are easier to write in C++ with talvik/app.hpp (`talvik-pack new <name> --lang cpp`).
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "talvik/app.h"

static talvik_host_table g_host;

static void log_text(int32_t level, const char* text) {
  if (g_host.log != NULL) g_host.log(g_host.ctx, level, (const uint8_t*)text, strlen(text));
}

/* ---- reading protobuf ------------------------------------------------------------------ */

typedef struct {
  const uint8_t* p;
  size_t n;
} span;

static int read_varint(span* s, uint64_t* out) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64 && s->n > 0; shift += 7) {
    uint8_t b = *s->p++;
    s->n--;
    v |= (uint64_t)(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      *out = v;
      return 1;
    }
  }
  return 0;
}

/* The next field of a message: its number, wire type and, for length-delimited fields, bytes;
 * for varints the value. Returns 0 at the end or on malformed input. */
static int next_field(span* s, uint32_t* number, span* bytes, uint64_t* value) {
  uint64_t key;
  if (s->n == 0 || !read_varint(s, &key)) return 0;
  *number = (uint32_t)(key >> 3);
  switch (key & 7) {
    case 0: return read_varint(s, value);
    case 1: if (s->n < 8) return 0; s->p += 8; s->n -= 8; return 1;
    case 5: if (s->n < 4) return 0; s->p += 4; s->n -= 4; return 1;
    case 2: {
      uint64_t len;
      if (!read_varint(s, &len) || len > s->n) return 0;
      bytes->p = s->p;
      bytes->n = (size_t)len;
      s->p += len;
      s->n -= (size_t)len;
      *value = 0;
      return 2;
    }
    default: return 0;
  }
}

/* ---- writing protobuf ------------------------------------------------------------------ */

typedef struct {
  uint8_t data[4096];
  size_t len;
  int overflow;
} buffer;

static void put_varint(buffer* b, uint64_t v) {
  do {
    if (b->len >= sizeof b->data) { b->overflow = 1; return; }
    b->data[b->len++] = (uint8_t)((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
    v >>= 7;
  } while (v != 0);
}

static void put_bytes(buffer* b, uint32_t number, const void* p, size_t n) {
  put_varint(b, ((uint64_t)number << 3) | 2);
  put_varint(b, n);
  if (b->len + n > sizeof b->data) { b->overflow = 1; return; }
  memcpy(b->data + b->len, p, n);
  b->len += n;
}

/* ---- the app --------------------------------------------------------------------------- */

/* The fields of a GroupMessageEvent or C2cMessageEvent this app uses. */
typedef struct {
  span bot_id, message_id, chat, content;
  int group; /* 1: group message, 0: C2C message */
} message;

static int read_message(span s, int group, message* m) {
  uint32_t number;
  span bytes = {0, 0};
  uint64_t value;
  int kind;
  memset(m, 0, sizeof *m);
  m->group = group;
  while ((kind = next_field(&s, &number, &bytes, &value)) != 0) {
    if (kind != 2) continue;
    if (number == 1) m->bot_id = bytes;
    else if (number == 2) m->message_id = bytes;
    else if (number == 3) m->chat = bytes; /* group_openid / user_openid */
    else if (number == (group ? 5u : 4u)) m->content = bytes;
  }
  return m->bot_id.n > 0 && m->message_id.n > 0;
}

/* The outcome of one reply, on the app's event thread once QQ has answered. The bytes are the
 * host's and valid only during this call. An error is FfiResponse.error (20) or
 * SendMessageResult.error (send_message 1 -> 2); the first field of an FfiError is its code. */
static void replied(void* user, const uint8_t* resp, size_t resp_len) {
  (void)user;
  int64_t code = 0;
  span s = {resp, resp_len}, bytes = {0, 0};
  uint32_t number;
  uint64_t value;
  int kind;
  while ((kind = next_field(&s, &number, &bytes, &value)) != 0) {
    if (kind != 2 || (number != 20 && number != 1)) continue;
    span inner = bytes;
    if (number == 1) { /* SendMessageResult: look for its error */
      span r = bytes;
      inner.n = 0;
      while ((kind = next_field(&r, &number, &bytes, &value)) != 0) {
        if (kind == 2 && number == 2) inner = bytes;
      }
    }
    while (inner.n > 0 && (kind = next_field(&inner, &number, &bytes, &value)) != 0) {
      if (kind == 1 && number == 1) code = (int32_t)value;
    }
  }
  if (code != 0) {
    char line[96];
    /* 1101: the message is too old or already answered; 1002: the bot has no token. */
    snprintf(line, sizeof line, "reply failed with code %lld", (long long)code);
    log_text(TALVIK_LOG_WARN, line);
  }
}

/* Sends the reply without waiting for QQ (100-700 ms): `replied` gets the outcome later. */
static void reply(const message* m, const char* text, size_t text_len) {
  buffer target = {{0}, 0, 0}, send = {{0}, 0, 0}, request = {{0}, 0, 0};
  put_bytes(&target, m->group ? 2 : 1, m->chat.p, m->chat.n);      /* Target.group / .c2c */
  put_bytes(&send, 1, m->bot_id.p, m->bot_id.n);                    /* bot_id */
  put_bytes(&send, 2, target.data, target.len);                     /* target */
  put_bytes(&send, 3, text, text_len);                              /* text */
  put_bytes(&send, 10, m->message_id.p, m->message_id.n);           /* msg_id: passive reply */
  put_bytes(&request, 1, send.data, send.len);                      /* FfiRequest.send_message */
  if (target.overflow || send.overflow || request.overflow) {
    log_text(TALVIK_LOG_WARN, "message too long for this app's buffer");
    return;
  }
  /* The request bytes are copied before call_async returns. */
  int32_t rc = g_host.call_async(g_host.ctx, request.data, request.len, replied, NULL);
  if (rc == TALVIK_ERR_TOO_MANY_IN_FLIGHT) {
    log_text(TALVIK_LOG_WARN, "too many replies in flight; this message goes unanswered");
  }
}

TALVIK_APP_EXPORT uint32_t talvik_app_abi_version(void) { return TALVIK_APP_ABI_VERSION; }

TALVIK_APP_EXPORT int32_t talvik_app_init(const talvik_host_table* host, const uint8_t* config,
                                          size_t config_len) {
  (void)config;
  (void)config_len;
  g_host = *host;
  log_text(TALVIK_LOG_INFO, "@NAME@ ready");
  return 0;
}

TALVIK_APP_EXPORT void talvik_app_on_event(const uint8_t* event, size_t event_len) {
  span s = {event, event_len}, bytes = {0, 0};
  uint32_t number;
  uint64_t value;
  int kind;
  message m;
  while ((kind = next_field(&s, &number, &bytes, &value)) != 0) {
    /* Event.group_message (10) or Event.c2c_message (11) */
    if (kind != 2 || (number != 10 && number != 11)) continue;
    if (!read_message(bytes, number == 10, &m)) return;
    if (m.content.n == 4 && memcmp(m.content.p, "ping", 4) == 0) {
      reply(&m, "pong", 4);
    } else {
      char text[1024];
      int n = snprintf(text, sizeof text, "you said: %.*s", (int)m.content.n,
                       (const char*)m.content.p);
      if (n > 0) reply(&m, text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
    }
    return;
  }
}

TALVIK_APP_EXPORT void talvik_app_shutdown(void) { memset(&g_host, 0, sizeof g_host); }
)TPL";

}  // namespace

// "my-app_2" passes; "2app", "_app" and "my.app" do not. The name goes unescaped into JSON, CMake,
// C string literals and a file path, so allowing a quote, slash or space would need escaping in
// the templates first.
bool valid_project_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // Explicit ASCII ranges: std::isalpha depends on the locale and is undefined for negative char
  // values. The bytes of an accented UTF-8 letter fail.
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name.front())) return false;
  return std::ranges::all_of(
      name, [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

// Does not check name itself; the caller has to run valid_project_name first, as the `new` command
// does.
std::vector<ScaffoldFile> scaffold_files(std::string_view name, Lang lang,
                                         std::string_view sdk_hint) {
  const bool cpp = lang == Lang::kCpp;
  // Serves both as the file's path and as the value of @SOURCE@, so CMake compiles the file that
  // is written.
  const std::string source = fmt::format("src/{}.{}", name, cpp ? "cpp" : "c");
  std::string cmake = fill(kCMakeLists, name, sdk_hint, source);
  std::string proto = cpp ? " PROTO" : "";
  // 7 is the length of "@PROTO@". The marker must stay in the CMake template: without it find
  // would give npos and replace would throw std::out_of_range.
  cmake.replace(cmake.find("@PROTO@"), 7, proto);
  return {
      {"manifest.json", fill(cpp ? kManifestCpp : kManifestC, name, sdk_hint, source)},
      {"CMakeLists.txt", std::move(cmake)},
      {source, fill(cpp ? kSourceCpp : kSourceC, name, sdk_hint, source)},
      {".tvkignore", std::string(kIgnore)},
      {".gitignore", std::string(kGitIgnore)},
  };
}

// Stops at the first failure and leaves files already written in place, so a second try on that
// folder is refused as non-empty. The `new` command tells the error kinds apart and prints Format
// without the package error's lead.
PackageStatus write_scaffold(const fs::path& dir, const std::vector<ScaffoldFile>& files) {
  std::error_code ec;
  // is_empty returns false when it cannot read the folder, so such a folder is refused too. A
  // failing exists counts as absent and leaves the matter to create_directories below.
  if (fs::exists(dir, ec) && !fs::is_empty(dir, ec)) {
    return std::unexpected(PackageError::format(fmt::format("目录已存在且非空: {}", dir.string())));
  }
  for (const ScaffoldFile& f : files) {
    const fs::path path = dir / f.path;
    // Makes dir itself and src/ on the way, as parents of the files. It returns false for a folder
    // that already exists, so only ec tells success from failure.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(PackageError::io(internal::io_detail(path.parent_path(), ec)));
    if (auto err = internal::write_file_new(path, f.text, 0644)) {
      return std::unexpected(PackageError::io(internal::io_detail(path, err)));
    }
  }
  return {};
}

}  // namespace talvik::tvk::tool
