/*
 * Hands out tool names under a single mutex: the first registration of a name stands until its app
 * is removed, and later ones leave it untouched. Lookups and listings return copies, so a result
 * stays usable after another thread removes the app, though it may be out of date by then.
 */
#include "host/tools.h"

#include "core/log.h"
#include "core/json.h"

namespace talvik::host {

std::vector<std::string> ToolRegistry::register_tools(std::string_view app,
                                                      const std::vector<ToolDecl>& tools) {
  std::vector<std::string> registered;
  std::vector<std::pair<std::string, std::string>> conflicts;  // tool, holder
  {
    std::lock_guard lock(mu_);
    for (const auto& t : tools) {
      auto it = tools_.find(t.name);
      if (it != tools_.end()) {
        // A repeat by the holder itself is no conflict, but it is skipped as well: the old
        // description and parameters stay, and the name is missing from the returned list.
        if (it->second.app != app) conflicts.emplace_back(t.name, it->second.app);
        continue;
      }
      ToolEntry e{t.name, std::string(app), t.description,
                  t.parameters.is_null()
                      ? std::string()
                      : core::write_json(t.parameters, core::kCompactSortedJson)};
      tools_.emplace(t.name, std::move(e));
      registered.push_back(t.name);
    }
  }
  // Conflicts are collected first and logged here, after the lock is released, so that logging
  // does not hold up other users of the registry.
  for (const auto& [tool, holder] : conflicts) {
    log::warn("talvik_host", "工具名冲突：先到先得，忽略后注册者",
              {{"tool", tool}, {"app", app}, {"holder", holder}});
  }
  return registered;
}

void ToolRegistry::remove_app(std::string_view app) {
  std::lock_guard lock(mu_);
  std::erase_if(tools_, [&](const auto& kv) { return kv.second.app == app; });
}

std::optional<ToolEntry> ToolRegistry::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return std::nullopt;
  return it->second;
}

std::vector<ToolEntry> ToolRegistry::list() const {
  std::lock_guard lock(mu_);
  std::vector<ToolEntry> out;
  out.reserve(tools_.size());
  for (const auto& [name, e] : tools_) out.push_back(e);
  return out;
}

bool ToolRegistry::holds(std::string_view app, std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = tools_.find(name);
  return it != tools_.end() && it->second.app == app;
}

}  // namespace talvik::host
