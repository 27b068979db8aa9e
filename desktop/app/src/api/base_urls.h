// The backend's base addresses: the three defaults in their fixed order (the
// first is the primary, also the default of the api_base setting) and the
// process-wide remembered one that last answered.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app {

using BaseAddresses = std::array<std::string, 3>;

// Fixed at build time (CORVANE_API_BASE_1..3).
const BaseAddresses& defaultBaseAddresses();
inline const std::string& primaryBaseAddress() { return defaultBaseAddresses()[0]; }

// The last default base address that produced a usable answer. One per
// process; the lock is held only to copy or replace the string.
class RememberedBase {
 public:
  std::optional<std::string> get() const;
  void set(std::string base);

 private:
  mutable std::mutex mu_;
  std::optional<std::string> base_;
};

// The addresses one operation tries, in order: a custom api_base alone, or the
// defaults with the remembered one moved to the front.
std::vector<std::string> baseAddressList(std::string_view apiBase, const BaseAddresses& defaults,
                                         const std::optional<std::string>& remembered);

}  // namespace corvane::app
