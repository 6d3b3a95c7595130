#pragma once
// The tool registry: tool name -> the app that offers it. First come, first served.
//
// Thread safety: every member may be called from any thread.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/manifest.h"

namespace talvik::host {

struct ToolEntry {
  std::string name;
  std::string app;
  std::string description;
  std::string parameters;  // compact JSON text; empty when missing or null
};

class ToolRegistry {
 public:
  // Registers `app`'s tools. A name that another app already holds is logged with
  // "工具名冲突：先到先得，忽略后注册者" and skipped. Returns the names registered.
  std::vector<std::string> register_tools(std::string_view app, const std::vector<ToolDecl>& tools);
  // Removes every tool that `app` holds.
  void remove_app(std::string_view app);
  std::optional<ToolEntry> find(std::string_view name) const;
  // All tools, sorted by name in ascending byte order.
  std::vector<ToolEntry> list() const;
  // Whether `app` holds `name`.
  bool holds(std::string_view app, std::string_view name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ToolEntry, std::less<>> tools_;
};

}  // namespace talvik::host
