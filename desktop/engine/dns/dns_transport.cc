/*
 * Sends one DNS query to one server and returns its response, with the wire format chosen by
 * DnsNetwork. Transport::exchange runs once, which races one attempt against a timer. once picks
 * overUdp, overTcp, overTls or overHttps, and each opens a connection of its own through the
 * shared Dialer. TCP and TLS share framedExchange's two-byte length framing; HTTPS sends a
 * hand-built HTTP/1.1 POST and unwraps the body with dnsMessageOfHttpResponse. A UDP answer with
 * the TC bit set is asked again over TCP, and the resolv.conf helpers read nameserver lines.
 */
#include "engine/dns/dns_transport.h"

#include <sstream>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/text.h"

namespace corvane::engine::dns {
namespace {

// The largest message a two-byte length can describe; UDP reads use a buffer of this size.
constexpr size_t kMaxMessage = 65535;

// A message's ID, or 0 when it is shorter than two bytes.
uint16_t idOf(std::span<const uint8_t> m) { return m.size() < 2 ? 0 : static_cast<uint16_t>(m[0] << 8 | m[1]); }

asio::awaitable<Result<Bytes>> overUdp(Dialer& dialer, Destination server,
                                       std::span<const uint8_t> query) {
  auto conn = co_await dialer.dialUdp(server);
  if (!conn) co_return conn.error();
  if (Status st = co_await (*conn)->writePacket(std::as_bytes(query), server); !st) {
    (*conn)->close();
    co_return st.error();
  }
  Bytes buf(kMaxMessage);
  // The loop has no limit of its own; the timer race in Transport::once ends a wait that never
  // sees a matching ID.
  for (;;) {
    auto got = co_await (*conn)->readPacket(std::as_writable_bytes(std::span(buf)));
    if (!got) {
      (*conn)->close();
      co_return got.error();
    }
    // A stray datagram with another ID is not the answer; keep waiting.
    if (got->size >= 12 && idOf(buf) == idOf(query)) {
      // Trims the 65535-byte buffer to the datagram actually received.
      buf.resize(got->size);
      (*conn)->close();
      co_return buf;
    }
  }
}

// Repeats partial reads until out is full. A zero-byte read means the peer closed early and is an
// error, as is any read error.
asio::awaitable<Status> readExactly(Conn& conn, std::span<uint8_t> out) {
  size_t have = 0;
  while (have < out.size()) {
    auto n = co_await conn.readSome(std::as_writable_bytes(out.subspan(have)));
    if (!n) co_return n.error();
    if (*n == 0) co_return Error{"dns: connection closed"};
    have += *n;
  }
  co_return Status{};
}

// The response to one length-prefixed query on a stream; the stream is closed.
asio::awaitable<Result<Bytes>> framedExchange(Conn& conn, std::span<const uint8_t> query) {
  Bytes framed(2 + query.size());
  // Prefixes the query with its length as two big-endian bytes.
  framed[0] = static_cast<uint8_t>(query.size() >> 8);
  framed[1] = static_cast<uint8_t>(query.size());
  std::copy(query.begin(), query.end(), framed.begin() + 2);
  Bytes length(2), response;
  Status st = co_await conn.writeAll(std::as_bytes(std::span(framed)));
  // Each step runs only if the previous one succeeded; the first error is kept, and the stream is
  // still closed below.
  if (st) st = co_await readExactly(conn, length);
  if (st) {
    // The response length comes from the two-byte prefix, so a prefix of 0 gives an empty
    // response.
    response.resize(static_cast<size_t>(length[0] << 8 | length[1]));
    st = co_await readExactly(conn, response);
  }
  conn.close();
  if (!st) co_return st.error();
  co_return response;
}

asio::awaitable<Result<std::unique_ptr<Conn>>> dialTls(Dialer& dialer, const Destination& server,
                                                       const DnsSecurity& security) {
  auto conn = co_await dialer.dialTcp(server);
  if (!conn) co_return conn.error();
  // The TCP connection is moved into the TLS handshake; a handshake error comes back wrapped with
  // "dns".
  auto tls = co_await TlsConn::handshake(security.tls, std::move(*conn));
  if (!tls) co_return wrap("dns", tls.error());
  // Returned as a plain Conn so that framedExchange and the HTTPS path can both use it.
  co_return std::unique_ptr<Conn>(std::move(*tls));
}

asio::awaitable<Result<Bytes>> overTcp(Dialer& dialer, Destination server,
                                       std::span<const uint8_t> query) {
  auto conn = co_await dialer.dialTcp(server);
  if (!conn) co_return conn.error();
  co_return co_await framedExchange(**conn, query);
}

asio::awaitable<Result<Bytes>> overTls(Dialer& dialer, Destination server,
                                       const DnsSecurity& security,
                                       std::span<const uint8_t> query) {
  auto conn = co_await dialTls(dialer, server, security);
  if (!conn) co_return conn.error();
  co_return co_await framedExchange(**conn, query);
}

// Builds the raw request text: the request line, a Host header from security.host unless one is
// configured, every configured header value, the DNS content headers, and the query as the body.
std::string httpRequest(const DnsSecurity& security, std::span<const uint8_t> query) {
  bool hostGiven = false;
  std::string extra;
  for (const auto& [name, values] : security.headers) {
    // Host is matched without regard to case, so a configured "HOST" also suppresses the default
    // Host line.
    if (equalFold(name, "host")) hostGiven = true;
    // A header with several values is written once per value.
    for (const auto& value : values) extra += name + ": " + value + "\r\n";
  }
  std::string request = "POST " + security.path + " HTTP/1.1\r\n";
  if (!hostGiven) request += "Host: " + security.host + "\r\n";
  request += extra +
             "Content-Type: application/dns-message\r\n"
             "Accept: application/dns-message\r\n"
             "Content-Length: " + std::to_string(query.size()) + "\r\n"
             "Connection: close\r\n\r\n";
  request.append(query.begin(), query.end());
  return request;
}

asio::awaitable<Result<Bytes>> overHttps(Dialer& dialer, Destination server,
                                         const DnsSecurity& security,
                                         std::span<const uint8_t> query) {
  auto conn = co_await dialTls(dialer, server, security);
  if (!conn) co_return conn.error();
  std::string request = httpRequest(security, query);
  if (Status sent = co_await (*conn)->writeAll(std::as_bytes(std::span(request))); !sent) {
    (*conn)->close();
    co_return sent.error();
  }
  // Reads the whole HTTP response, passing kMaxMessage to readResponse as its limit.
  auto response = co_await readResponse(**conn, kMaxMessage);
  (*conn)->close();
  if (!response) co_return response.error();
  co_return dnsMessageOfHttpResponse(*response);
}

class Transport : public DnsTransport {
 public:
  Transport(std::shared_ptr<Dialer> dialer, Destination server, DnsNetwork network,
            std::chrono::milliseconds timeout, DnsSecurity security)
      : dialer_(std::move(dialer)),
        server_(std::move(server)),
        network_(network),
        timeout_(timeout),
        security_(std::move(security)) {}

  asio::awaitable<Result<Bytes>> exchange(std::span<const uint8_t> query) override {
    auto response = co_await once(network_, query);
    // A truncated answer over UDP is asked again over TCP, which carries it whole.
    if (network_ == DnsNetwork::udp && response && response->size() > 2 && ((*response)[2] & 0x02)) {
      // TC is bit 0x02 of byte 2. The retry is a full second attempt under its own timer, so the
      // call can take up to twice the timeout.
      co_return co_await once(DnsNetwork::tcp, query);
    }
    co_return response;
  }

 private:
  asio::awaitable<Result<Bytes>> once(DnsNetwork network, std::span<const uint8_t> query) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timeout_);
    // Only creates the coroutine for the chosen network; asio awaitables are lazy and start when
    // awaited below.
    auto exchange = [&] {
      switch (network) {
        case DnsNetwork::udp: return overUdp(*dialer_, server_, query);
        case DnsNetwork::tcp: return overTcp(*dialer_, server_, query);
        case DnsNetwork::tls: return overTls(*dialer_, server_, security_, query);
        case DnsNetwork::https: break;
      }
      // https breaks out of the switch to reach this line, as does any value outside the four
      // named ones.
      return overHttps(*dialer_, server_, security_, query);
    }();
    // The || operator runs the exchange and the timer together and cancels whichever loses.
    auto done = co_await (std::move(exchange) ||
                          timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    // Index 1 means the timer finished first.
    if (done.index() == 1) co_return Error{"dns: " + server_.host + ": timed out"};
    co_return std::get<0>(std::move(done));
  }

  std::shared_ptr<Dialer> dialer_;
  Destination server_;
  DnsNetwork network_;
  std::chrono::milliseconds timeout_;
  DnsSecurity security_;
};

}  // namespace

std::unique_ptr<DnsTransport> makeTransport(std::shared_ptr<Dialer> dialer, Destination server,
                                            DnsNetwork network,
                                            std::chrono::milliseconds timeout,
                                            DnsSecurity security) {
  return std::make_unique<Transport>(std::move(dialer), std::move(server), network, timeout,
                                     std::move(security));
}

Result<Bytes> dnsMessageOfHttpResponse(const HttpResponse& response) {
  // Any status other than 200 is an error naming the status and, when present, the reason, as in
  // "http status 404 Not Found".
  if (response.status != 200) {
    std::string status = std::to_string(response.status);
    return Error{"dns: http status " +
                 (response.reason.empty() ? status : status + " " + response.reason)};
  }
  // A body shorter than the 12-byte header cannot be a DNS message.
  if (response.body.size() < 12) return Error{"dns: http response carries no DNS message"};
  return Bytes(response.body.begin(), response.body.end());
}

std::vector<std::string> nameservers(std::string_view resolvConf) {
  std::vector<std::string> out;
  std::istringstream in{std::string(resolvConf)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Only each line's first two words are read. Lines with another key or no second word are
    // skipped, and anything after the address is ignored.
    if (words >> key >> value && key == "nameserver") out.push_back(value);
  }
  return out;
}

std::optional<std::string> firstNameserver(std::string_view resolvConf) {
  auto all = nameservers(resolvConf);
  if (all.empty()) return std::nullopt;
  return all.front();
}

}  // namespace corvane::engine::dns
