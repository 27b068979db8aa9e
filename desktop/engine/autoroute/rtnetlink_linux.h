// A route-netlink socket for the requests auto_route makes: rules and routes
// added and deleted one acknowledged request at a time, and dumps to find
// what an earlier run left behind.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace corvane::engine::autoroute {

// One request under construction: a fixed header followed by attributes.
class NetlinkMessage {
 public:
  template <class Header>
  NetlinkMessage(uint16_t type, uint16_t flags, const Header& header) {
    init(type, flags, &header, sizeof header);
  }
  // A dumped object's own bytes sent back under another type (a delete).
  static NetlinkMessage resend(const nlmsghdr& dumped, uint16_t type);

  void add(uint16_t type, const void* data, size_t size);
  void add32(uint16_t type, uint32_t value) { add(type, &value, sizeof value); }
  void add8(uint16_t type, uint8_t value) { add(type, &value, sizeof value); }
  void addString(uint16_t type, const std::string& s) { add(type, s.c_str(), s.size() + 1); }
  std::vector<uint8_t>& bytes() { return buf_; }

 private:
  NetlinkMessage() = default;
  void init(uint16_t type, uint16_t flags, const void* header, size_t size);
  std::vector<uint8_t> buf_;
};

class RtNetlink {
 public:
  static Result<RtNetlink> open();
  RtNetlink(RtNetlink&& o) noexcept;
  RtNetlink& operator=(RtNetlink&&) = delete;
  ~RtNetlink();

  // Sends msg with NLM_F_ACK and returns the kernel's answer; an error reads
  // "<what>: <strerror>". The errno value tolerated (if not 0) counts as success.
  Status request(NetlinkMessage& msg, const std::string& what, int tolerated = 0);
  // Sends a dump request and calls each for every message of the answer.
  Status dump(NetlinkMessage& msg, const std::function<void(const nlmsghdr&)>& each);

 private:
  explicit RtNetlink(int fd) : fd_(fd) {}
  Status send(NetlinkMessage& msg);
  int fd_ = -1;
  uint32_t seq_ = 0;
};

}  // namespace corvane::engine::autoroute
