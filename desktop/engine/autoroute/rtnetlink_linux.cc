/*
 * Builds route-netlink messages in a byte buffer and exchanges them with the kernel over one
 * socket. Each send stamps the next sequence number. request and dump then read replies until one
 * carrying that number ends the exchange, skipping answers to earlier messages. Both wait for
 * their own answer before returning, so exchanges on one socket run one after another.
 */
#include "engine/autoroute/rtnetlink_linux.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace corvane::engine::autoroute {
namespace {

Error errnoText(const std::string& what, int err) {
  return Error{what + ": " + std::strerror(err)};
}

}  // namespace

void NetlinkMessage::init(uint16_t type, uint16_t flags, const void* header, size_t size) {
  // NLMSG_SPACE pads the fixed header to netlink alignment and zero-fills it, so attributes
  // appended by add start aligned.
  buf_.assign(NLMSG_SPACE(size), 0);
  auto* nh = reinterpret_cast<nlmsghdr*>(buf_.data());
  nh->nlmsg_type = type;
  nh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  std::memcpy(NLMSG_DATA(nh), header, size);
  nh->nlmsg_len = static_cast<uint32_t>(buf_.size());
}

NetlinkMessage NetlinkMessage::resend(const nlmsghdr& dumped, uint16_t type) {
  NetlinkMessage m;
  auto* p = reinterpret_cast<const uint8_t*>(&dumped);
  // Copies the dumped message whole, attributes included, so a delete names the very same object.
  // The flags are reset to a bare request, which drops dump flags such as NLM_F_MULTI.
  m.buf_.assign(p, p + dumped.nlmsg_len);
  auto* nh = reinterpret_cast<nlmsghdr*>(m.buf_.data());
  nh->nlmsg_type = type;
  nh->nlmsg_flags = NLM_F_REQUEST;
  return m;
}

void NetlinkMessage::add(uint16_t type, const void* data, size_t size) {
  size_t at = buf_.size();
  // RTA_SPACE rounds each attribute up to alignment, while rta_len keeps the unpadded length.
  // nlmsg_len is rewritten after every add, so the message is complete at any point.
  buf_.resize(at + RTA_SPACE(size), 0);
  auto* rta = reinterpret_cast<rtattr*>(buf_.data() + at);
  rta->rta_type = type;
  rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(rta), data, size);
  reinterpret_cast<nlmsghdr*>(buf_.data())->nlmsg_len = static_cast<uint32_t>(buf_.size());
}

Result<RtNetlink> RtNetlink::open() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return errnoText("open route netlink", errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Port id zero lets the kernel assign one. errno is saved before close can change it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    int err = errno;
    ::close(fd);
    return errnoText("bind route netlink", err);
  }
  return RtNetlink(fd);
}

// The moved-from object gets -1, so its destructor closes nothing.
RtNetlink::RtNetlink(RtNetlink&& o) noexcept : fd_(std::exchange(o.fd_, -1)), seq_(o.seq_) {}

RtNetlink::~RtNetlink() {
  if (fd_ >= 0) ::close(fd_);
}

Status RtNetlink::send(NetlinkMessage& msg) {
  auto* nh = reinterpret_cast<nlmsghdr*>(msg.bytes().data());
  nh->nlmsg_seq = ++seq_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(fd_, msg.bytes().data(), msg.bytes().size(), 0,
                 reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errnoText("send route netlink", errno);
  return {};
}

Status RtNetlink::request(NetlinkMessage& msg, const std::string& what, int tolerated) {
  // NLM_F_ACK makes the kernel answer even a success, with an NLMSG_ERROR message carrying error
  // 0.
  reinterpret_cast<nlmsghdr*>(msg.bytes().data())->nlmsg_flags |= NLM_F_ACK;
  if (Status st = send(msg); !st) return st;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoText(what, errno);
    int len = static_cast<int>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, len);
         nh = NLMSG_NEXT(nh, len)) {
      // Messages of other sequence numbers are stale answers and are skipped. Only the error
      // message of this request ends the loop.
      if (nh->nlmsg_seq != seq_ || nh->nlmsg_type != NLMSG_ERROR) continue;
      // The kernel reports a negative errno. Negating it gives the value strerror and tolerated
      // expect.
      int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(nh))->error;
      if (err == 0 || err == tolerated) return {};
      return errnoText(what, err);
    }
  }
}

Status RtNetlink::dump(NetlinkMessage& msg, const std::function<void(const nlmsghdr&)>& each) {
  reinterpret_cast<nlmsghdr*>(msg.bytes().data())->nlmsg_flags |= NLM_F_DUMP;
  if (Status st = send(msg); !st) return st;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoText("dump route netlink", errno);
    int len = static_cast<int>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, len);
         nh = NLMSG_NEXT(nh, len)) {
      // A multipart answer ends with NLMSG_DONE. Each message before it goes to each, whose
      // reference points into buf and is valid only during the call.
      if (nh->nlmsg_seq != seq_) continue;
      if (nh->nlmsg_type == NLMSG_DONE) return {};
      if (nh->nlmsg_type == NLMSG_ERROR) {
        int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(nh))->error;
        return errnoText("dump route netlink", err);
      }
      each(*nh);
    }
  }
}

}  // namespace corvane::engine::autoroute
