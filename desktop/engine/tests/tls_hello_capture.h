// For tests of ClientHello fragmentation: the first flight of an OpenSSL
// client, and what left as which TCP segment towards a port on loopback.
#pragma once

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::testing {

// The first flight OpenSSL's client sends; serverName "" sends none.
inline std::vector<std::byte> openSslHello(const std::string& serverName) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  if (!serverName.empty()) SSL_set_tlsext_host_name(ssl, serverName.c_str());
  SSL_connect(ssl);
  char* data;
  long size = BIO_get_mem_data(out, &data);
  std::vector<std::byte> hello(reinterpret_cast<std::byte*>(data),
                               reinterpret_cast<std::byte*>(data) + size);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// Records the payload of every TCP segment sent to one port on loopback.
class SegmentCapture {
 public:
  explicit SegmentCapture(uint16_t port) : port_(port) {
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
      throw std::runtime_error("packet capture");
  }
  ~SegmentCapture() { ::close(fd_); }
  SegmentCapture(const SegmentCapture&) = delete;
  SegmentCapture& operator=(const SegmentCapture&) = delete;

  // Payloads captured so far, in order.
  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    char buf[70000];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      if (size_t(n) < sizeof(iphdr)) continue;
      const auto* ip = reinterpret_cast<const iphdr*>(buf);
      size_t ipLength = ip->ihl * 4u;
      if (ip->protocol != IPPROTO_TCP || size_t(n) < ipLength + sizeof(tcphdr)) continue;
      const auto* tcp = reinterpret_cast<const tcphdr*>(buf + ipLength);
      size_t headers = ipLength + tcp->doff * 4u;
      if (ntohs(tcp->dest) != port_ || size_t(n) <= headers) continue;
      out.emplace_back(buf + headers, size_t(n) - headers);
    }
    return out;
  }

 private:
  int fd_ = -1;
  uint16_t port_;
};

}  // namespace corvane::testing
