/*
 * Stores headers in one vector scanned front to back, matching names through iequals in lookup and
 * removal alike.
 */
#include "net/headers.h"

#include <algorithm>

#include "core/ascii.h"

namespace talvik::net {

bool iequals(std::string_view a, std::string_view b) noexcept { return core::iequals(a, b); }

void Headers::add(std::string name, std::string value) {
  items_.push_back(Header{std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  // Runs before `name` is moved from; the replacement lands at the end, wherever the old one
  // stood.
  remove(name);
  items_.push_back(Header{std::move(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const Header& h) { return iequals(h.name, name); });
}

std::optional<std::string_view> Headers::find(std::string_view name) const noexcept {
  for (const auto& h : items_) {
    // The view points into `items_`, so changing the list can leave it dangling.
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string_view Headers::get(std::string_view name) const noexcept {
  return find(name).value_or(std::string_view());
}

}  // namespace talvik::net
