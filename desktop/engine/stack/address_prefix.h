// An address with a prefix length: a device address (172.19.0.1/30) or a
// routed network (0.0.0.0/0).
#pragma once

#include <string>

#include <asio/ip/address.hpp>

namespace corvane::engine::stack {

struct AddressPrefix {
  asio::ip::address address;
  int length = 0;
  friend bool operator==(const AddressPrefix&, const AddressPrefix&) = default;
  std::string text() const { return address.to_string() + "/" + std::to_string(length); }
};

}  // namespace corvane::engine::stack
