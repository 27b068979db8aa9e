// The connection slot: the location and protocol of the configuration with
// which this application last started the tunnel. Held in memory only; the
// lock covers a copy or a replacement, never any I/O.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace corvane::app {

struct ConnPair {
  std::string location;
  std::string protocol;
};

class Conn {
 public:
  std::optional<ConnPair> get() const {
    std::lock_guard lock(mu_);
    return pair_;
  }
  void set(ConnPair pair) {
    std::lock_guard lock(mu_);
    pair_ = std::move(pair);
  }
  void clear() {
    std::lock_guard lock(mu_);
    pair_.reset();
  }

 private:
  mutable std::mutex mu_;
  std::optional<ConnPair> pair_;
};

}  // namespace corvane::app
