#pragma once
// HTTP header lists: ordered name/value pairs, looked up without regard to
// letter case.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvik::net {

struct Header {
  std::string name;
  std::string value;
};

// ASCII case-insensitive equality, as HTTP header names compare.
bool iequals(std::string_view a, std::string_view b) noexcept;

// Keeps the order in which headers were added; a name may repeat (Set-Cookie).
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> items) : items_(items) {}

  // Appends, keeping any earlier header of the same name.
  void add(std::string name, std::string value);
  // Replaces every header of that name by one (appended at the end when
  // absent).
  void set(std::string name, std::string value);
  // Removes every header of that name.
  void remove(std::string_view name);

  // The first value of that name, or nullopt.
  std::optional<std::string_view> find(std::string_view name) const noexcept;
  // The first value of that name, or "" when absent.
  std::string_view get(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return find(name).has_value(); }

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }
  void reserve(std::size_t n) { items_.reserve(n); }
  void clear() noexcept { items_.clear(); }

 private:
  std::vector<Header> items_;
};

}  // namespace talvik::net
