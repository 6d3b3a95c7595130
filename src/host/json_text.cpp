/*
 * Turns JSON text into values and back, and moves whole files between disk and memory. Both
 * writers share one recursive function that builds its output in a single string, so they differ
 * only in whitespace and not in member order. Failures come back as error results: parser failures
 * as invalid arguments, system call failures with the errno text. The file functions work on raw
 * bytes and know nothing of JSON.
 */
#include "host/json_text.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace talvik::host {
namespace json = boost::json;
namespace fs = std::filesystem;
namespace {

std::unexpected<Error> json_error(const json::error_code& ec) {
  return make_error(ErrorCode::kInvalidArgument, ec.message());
}

// Recurses once per nesting level, so stack use grows with the depth of the value. For
// {"b":[1],"a":{}} the compact form is {"a":{},"b":[1]}; the pretty form puts the 1 at level 2,
// behind four spaces.
void append_sorted(std::string& out, const json::value& v, int indent, bool pretty) {
  auto newline = [&](int level) {
    if (!pretty) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (v.kind()) {
    case json::kind::object: {
      const json::object& o = v.get_object();
      if (o.empty()) {
        out.append("{}");
        return;
      }
      // Sorting pointers leaves the const object in its own order and copies no values.
      std::vector<const json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      // Keys compare byte by byte, not by locale or number: "Z" comes before "a", and "a10" before
      // "a2".
      std::ranges::sort(members, [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out.push_back('{');
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out.push_back(',');
        first = false;
        newline(indent + 1);
        // Serializing the key adds the quotes and escapes any special characters in it.
        out.append(json::serialize(json::string_view(kv->key())));
        out.append(pretty ? ": " : ":");
        append_sorted(out, kv->value(), indent + 1, pretty);
      }
      newline(indent);
      out.push_back('}');
      return;
    }
    case json::kind::array: {
      const json::array& a = v.get_array();
      if (a.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        newline(indent + 1);
        append_sorted(out, e, indent + 1, pretty);
      }
      newline(indent);
      out.push_back(']');
      return;
    }
    default:
      out.append(json::serialize(v));
  }
}

}  // namespace

Result<json::value> parse_json(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return json_error(ec);
  return v;
}

std::string to_pretty_sorted(const json::value& v) {
  std::string out;
  append_sorted(out, v, 0, true);
  return out;
}

std::string to_compact_sorted(const json::value& v) {
  std::string out;
  append_sorted(out, v, 0, false);
  return out;
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = path;
  // The process id keeps processes apart and the counter keeps threads apart, so concurrent
  // writers to one path never share a temporary file.
  tmp += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return make_error(ErrorCode::kInternal, std::strerror(errno));
  std::size_t done = 0;
  // A write may take fewer bytes than asked: if 4096 of 10000 go out, the next call starts at
  // offset 4096 with 5904 left.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Copied before the cleanup calls, which may overwrite errno.
      std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return make_error(ErrorCode::kInternal, why);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so this is checked before the rename
  // replaces the old file.
  if (::close(fd) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return make_error(ErrorCode::kInternal, why);
  }
  std::error_code fec;
  fs::rename(tmp, path, fec);
  if (fec) {
    fs::remove(tmp, fec);
    return make_error(ErrorCode::kInternal, fec.message());
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Kept in a local because errno is needed twice, and a missing file gets its own code so
    // callers can tell it from other failures.
    int err = errno;
    return make_error(err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kInternal,
                      std::strerror(err));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means end of file; the size is never asked for beforehand, so a file that grows while
    // being read is still followed to its end.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string why = std::strerror(errno);
      ::close(fd);
      return make_error(ErrorCode::kInternal, why);
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace talvik::host
