// Bytes a connection took from its stream ahead of its reader (the rest of a
// VLESS response's read, a TLS connection's buffers when its reads detach
// for Vision's direct copy): they go out first, then the stream's own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/result.h"
#include "engine/outbound/outbound.h"

namespace corvane::engine {

class ReadAhead {
 public:
  bool active() const { return active_; }

  // Later reads take rest, then read the inner stream.
  void hold(std::vector<std::byte> rest) {
    rest_ = std::move(rest);
    pos_ = 0;
    active_ = true;
  }

  asio::awaitable<Result<size_t>> read(Conn& inner, std::span<std::byte> buf) {
    if (pos_ < rest_.size()) {
      size_t n = std::min(buf.size(), rest_.size() - pos_);
      std::memcpy(buf.data(), rest_.data() + pos_, n);
      pos_ += n;
      if (pos_ == rest_.size()) rest_ = {};
      co_return n;
    }
    co_return co_await inner.readSome(buf);
  }

 private:
  std::vector<std::byte> rest_;
  size_t pos_ = 0;
  bool active_ = false;
};

}  // namespace corvane::engine
