/*
 * Checks whether the network can still reach the servers named in proxy configurations.
 * literalServers and serverAddresses both walk each config's outbounds through eachLiteralServer,
 * keeping only servers written as IP addresses and dropping duplicates. anyServerAnswers then
 * opens one marked, non-blocking TCP connect per node through startConnect and polls them all
 * together with the context's descriptor until one answers, every one fails, the deadline passes
 * or the context ends.
 */
#include "corvaned/server_reach.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/json.h"
#include "corvaned/listen_unix.h"

namespace corvane {
namespace {

// At most this many sockets are opened per check, so one poll watches no more than 17 descriptors;
// nodes after the sixteenth are never tried.
constexpr size_t kMaxNodes = 16;

// A refusal is an answer: the packet came back from the server's host.
bool answered(int err) { return err == 0 || err == ECONNREFUSED; }

// A non-blocking socket whose connect to node is under way; empty when the
// connect already failed without an answer. done is set when it already ended.
UniqueFd startConnect(const NodeAddr& node, uint32_t mark, bool& done) {
  // The zeroed storage fits either family, so fields that are not set here, such as the IPv6 flow
  // info and scope id, stay zero; len records the size of the struct actually filled.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (node.IP.v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(node.Port);
    std::memcpy(&sa->sin6_addr, node.IP.bytes.data(), 16);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(node.Port);
    std::memcpy(&sa->sin_addr, node.IP.bytes.data(), 4);
    len = sizeof *sa;
  }
  // Non-blocking, so connect returns EINPROGRESS and every node can be tried at once instead of
  // one after another; CLOEXEC keeps the socket out of any child process.
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  // Without the privilege to mark, the connect still tells something.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  // An immediate success or an immediate refusal already counts as an answer: done is set and the
  // empty handle closes the socket, since the caller needs nothing more from it.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0 || answered(errno)) {
    done = true;
    return {};
  }
  // Any other immediate error means no answer from this node, so done stays false and the empty
  // handle makes the caller drop it.
  if (errno != EINPROGRESS) return {};
  return fd;
}

}  // namespace

namespace {

// Calls f(type, address, outbound) for each outbound of config whose server
// is written as an address.
template <class F>
void eachLiteralServer(const std::string& config, F&& f) {
  // A config that is not JSON, or is not an object, simply produces no calls instead of an error.
  auto doc = parseJson(config);
  if (!doc || !doc->is_object()) return;
  const Json* outbounds = findMember(*doc, "outbounds");
  if (!outbounds || !outbounds->is_array()) return;
  for (const Json& o : *outbounds) {
    if (!o.is_object()) continue;
    const Json* type = findMember(o, "type");
    const Json* server = findMember(o, "server");
    // Outbounds without a string type and a string server are skipped, and only servers that
    // IPAddr::parse accepts reach f.
    if (!type || !type->is_string() || !server || !server->is_string()) continue;
    if (auto addr = IPAddr::parse(server->get_ref<const std::string&>()))
      f(type->get_ref<const std::string&>(), *addr, o);
  }
}

}  // namespace

std::vector<NodeAddr> literalServers(const std::vector<std::string>& configs) {
  std::vector<NodeAddr> out;
  for (const auto& config : configs) {
    eachLiteralServer(config, [&](const std::string& type, const IPAddr& addr, const Json& o) {
      const Json* port = findMember(o, "server_port");
      if (type != "vless" || !port || !port->is_number()) return;
      double p = port->get<double>();
      // The negated range test also rejects NaN. A fractional port passes and is truncated by the
      // cast, so 443.5 becomes 443.
      if (!(p >= 1 && p < 65536)) return;
      NodeAddr n{addr, static_cast<uint16_t>(p), static_cast<uint16_t>(p)};
      // Comparing whole NodeAddr values means a server listed by several configs is connected to
      // only once.
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    });
  }
  return out;
}

std::vector<IPAddr> serverAddresses(const std::string& config) {
  std::vector<IPAddr> out;
  eachLiteralServer(config, [&](const std::string&, const IPAddr& addr, const Json&) {
    // Every protocol counts here, but one address used by several outbounds is listed only once.
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  });
  return out;
}

bool anyServerAnswers(const ContextPtr& ctx, const std::vector<NodeAddr>& nodes, uint32_t mark,
                      std::chrono::milliseconds timeout) {
  // One deadline covers every node, so the whole check waits no longer than timeout, however many
  // nodes there are.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<UniqueFd> pending;
  for (size_t i = 0; i < nodes.size() && i < kMaxNodes; ++i) {
    bool done = false;
    UniqueFd fd = startConnect(nodes[i], mark, done);
    // The first immediate answer ends the check; sockets already in pending are closed when the
    // vector is destroyed.
    if (done) return true;
    if (fd) pending.push_back(std::move(fd));
  }
  while (!pending.empty() && !ctx->done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is recomputed on every pass: with a 2000 ms timeout and 1500 ms already spent,
    // poll gets 500 ms.
    if (left.count() <= 0) return false;
    std::vector<pollfd> fds;
    for (const auto& fd : pending) fds.push_back({fd.get(), POLLOUT, 0});
    // The context's descriptor goes last, so fds[i] still matches pending[i]; when it becomes
    // readable poll wakes up and the loop condition checks ctx->done().
    fds.push_back({ctx->fd(), POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return false;
    // A poll that timed out, or was interrupted, loops back to the deadline check, which then
    // returns false once time is up.
    if (n <= 0) continue;
    // Walking backwards means each erase shifts only entries that have already been checked, so
    // fds[i] keeps pointing at pending[i].
    for (size_t i = pending.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      // SO_ERROR holds the outcome of the connect once the socket reports writable; if getsockopt
      // itself fails, its errno is used in its place.
      if (::getsockopt(pending[i].get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (answered(err)) return true;
      // A connect that failed without an answer, such as an unreachable host, is dropped; once
      // pending is empty the loop ends and returns false.
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return false;
}

}  // namespace corvane
