// toolbox: a tool provider. Other apps find its tools with ListToolsRequest and call them with
// ToolCallRequest; the host turns each call into the action "cap:t_<tool>" of this app's
// talvik_app_on_ui_action. Its settings page can ask it for the tools the host knows.
//
// manifest.json:
//   {"name": "toolbox", "version": "1.0.0", "entry": "toolbox.so",
//    "tools": [
//      {"name": "upper", "description": "Upper-cases ASCII text",
//       "parameters": {"type": "object", "properties": {"text": {"type": "string"}}}},
//      {"name": "sum", "description": "Adds numbers; billed per number",
//       "parameters": {"type": "object", "properties": {"numbers": {"type": "array"}}}}]}
#include <boost/json.hpp>

#include <cctype>
#include <cstring>
#include <string>

#include "talvik/app.h"
#include "talvik/app/v2/app.pb.h"

namespace {

namespace json = boost::json;
namespace v2 = talvik::app::v2;

talvik_host_table g_host{};

json::object ok(json::value data) {
  json::object o;
  o["ok"] = true;
  o["data"] = std::move(data);
  return o;
}

json::object failure(std::string_view why) {
  json::object o;
  o["ok"] = false;
  o["error"] = why;
  return o;
}

json::object upper(const json::value& data) {
  const json::value* text = data.is_object() ? data.get_object().if_contains("text") : nullptr;
  if (text == nullptr || !text->is_string()) return failure("text must be a string");
  std::string s(text->get_string());
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  json::object out;
  out["text"] = s;
  return ok(std::move(out));
}

json::object sum(const json::value& data) {
  const json::value* numbers =
      data.is_object() ? data.get_object().if_contains("numbers") : nullptr;
  if (numbers == nullptr || !numbers->is_array()) return failure("numbers must be an array");
  double total = 0;
  for (const auto& n : numbers->get_array()) {
    if (!n.is_number()) return failure("numbers must hold numbers");
    total += n.to_number<double>();
  }
  json::object out;
  out["sum"] = total;
  // The host adds this to the toolbox's usage counter and removes it from what the caller sees.
  out["meter_qty"] = numbers->get_array().size();
  return ok(std::move(out));
}

// Asks the host for the tool registry (a host call made from inside a UI action).
json::object list_tools() {
  v2::FfiRequest request;
  request.mutable_list_tools();
  std::string bytes = request.SerializeAsString();
  uint8_t* out = nullptr;
  size_t out_len = 0;
  if (g_host.call(g_host.ctx, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &out,
                  &out_len) != 0) {
    return failure("host call failed");
  }
  v2::FfiResponse response;
  bool parsed = response.ParseFromArray(out, static_cast<int>(out_len));
  g_host.free(g_host.ctx, out, out_len);
  if (!parsed) return failure("bad response");
  json::array names;
  for (const auto& t : response.list_tools().tools()) names.emplace_back(t.name());
  return ok(std::move(names));
}

}  // namespace

extern "C" {

TALVIK_APP_EXPORT uint32_t talvik_app_abi_version(void) { return TALVIK_APP_ABI_VERSION; }

TALVIK_APP_EXPORT int32_t talvik_app_init(const talvik_host_table* host, const uint8_t*, size_t) {
  g_host = *host;
  return 0;
}

TALVIK_APP_EXPORT void talvik_app_on_event(const uint8_t*, size_t) {}

TALVIK_APP_EXPORT void talvik_app_shutdown(void) {}

TALVIK_APP_EXPORT int32_t talvik_app_on_ui_action(const uint8_t* req, size_t req_len, uint8_t* out,
                                                  size_t out_cap) {
  json::error_code ec;
  json::value request =
      json::parse(json::string_view(reinterpret_cast<const char*>(req), req_len), ec);
  json::object answer;
  if (ec || !request.is_object()) {
    answer = failure("request is not a JSON object");
  } else {
    const json::object& r = request.get_object();
    const json::value* action = r.if_contains("action");
    const json::value* data = r.if_contains("data");
    json::value none;
    const json::value& d = data != nullptr ? *data : none;
    // Both branches must be views: mixing json::string and "" would build a temporary string
    // that dies at the end of this line.
    std::string_view a = action != nullptr && action->is_string()
                             ? std::string_view(action->get_string())
                             : std::string_view();
    if (a == "cap:t_upper") {
      answer = upper(d);
    } else if (a == "cap:t_sum") {
      answer = sum(d);
    } else if (a == "ping") {
      answer = ok("pong");
    } else if (a == "tools") {
      answer = list_tools();
    } else {
      answer = failure("unknown action");
    }
  }
  std::string text = json::serialize(answer);
  if (text.size() > out_cap) return -1;
  std::memcpy(out, text.data(), text.size());
  return static_cast<int32_t>(text.size());
}

}  // extern "C"
