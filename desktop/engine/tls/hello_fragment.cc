#include "engine/tls/hello_fragment.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr uint8_t kChangeCipherSpecRecord = 20;
constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHello = 1;
constexpr uint16_t kServerNameExtension = 0;
constexpr size_t kRecordHeader = 5;
constexpr size_t kHandshakeHeader = 4;

// Bounds-checked reads through one handshake message.
struct Cursor {
  std::span<const std::byte> bytes;
  size_t pos = 0;

  bool skip(size_t n) {
    if (bytes.size() - pos < n) return false;
    pos += n;
    return true;
  }
  std::optional<size_t> number(size_t width) {
    if (bytes.size() - pos < width) return std::nullopt;
    size_t value = 0;
    for (size_t i = 0; i < width; i++) value = value << 8 | std::to_integer<size_t>(bytes[pos + i]);
    pos += width;
    return value;
  }
  bool skipVector(size_t lengthWidth) {
    auto n = number(lengthWidth);
    return n && skip(*n);
  }
};

// Offset and length of the host name inside a ClientHello message (header
// included), or nothing when it carries none.
std::optional<std::pair<size_t, size_t>> findServerName(std::span<const std::byte> message) {
  Cursor c{message};
  // Header, legacy version, random, session id, cipher suites, compression.
  if (!c.skip(kHandshakeHeader + 2 + 32) || !c.skipVector(1) || !c.skipVector(2) ||
      !c.skipVector(1))
    return std::nullopt;
  auto total = c.number(2);
  if (!total || message.size() - c.pos < *total) return std::nullopt;
  size_t end = c.pos + *total;
  while (c.pos + 4 <= end) {
    auto type = c.number(2);
    auto length = c.number(2);
    if (!type || !length || end - c.pos < *length) return std::nullopt;
    if (*type == kServerNameExtension) {
      // server_name_list length, name type, name length, name.
      Cursor e{message.first(c.pos + *length), c.pos};
      if (!e.skip(2 + 1)) return std::nullopt;
      auto nameLength = e.number(2);
      if (!nameLength || e.bytes.size() - e.pos < *nameLength) return std::nullopt;
      return std::pair{e.pos, *nameLength};
    }
    c.pos += *length;
  }
  return std::nullopt;
}

std::vector<std::byte> record(std::span<const std::byte> header, std::span<const std::byte> body) {
  std::vector<std::byte> out(header.begin(), header.begin() + 3);
  out.push_back(std::byte(body.size() >> 8));
  out.push_back(std::byte(body.size() & 0xff));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Waits until the socket's sent bytes are acknowledged, so the next write
// leaves as a segment of its own; the fallback delay when the kernel cannot
// say, and at most that long in any case.
asio::awaitable<void> awaitSegmentLeft(asio::ip::tcp::socket* socket,
                                       std::chrono::nanoseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::error_code ec;
  auto deadline = steady_clock::now() + limit;
  if (socket) {
    milliseconds step{1};
    for (;;) {
      tcp_info info{};
      socklen_t length = sizeof info;
      if (::getsockopt(socket->native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) break;
      if (info.tcpi_unacked == 0 || steady_clock::now() >= deadline) co_return;
      timer.expires_after(std::min<std::chrono::nanoseconds>(step, deadline - steady_clock::now()));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      step = std::min(step * 2, milliseconds(16));
    }
  }
  timer.expires_at(deadline);
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// What a flight written during the handshake starts with, past the
// ChangeCipherSpec records a client may put before its second hello.
enum class Flight { clientHello, changeCipherSpecOnly, other };

// Offset of the first record that is not a ChangeCipherSpec.
size_t pastChangeCipherSpec(std::span<const std::byte> flight) {
  size_t pos = 0;
  while (flight.size() - pos >= kRecordHeader &&
         std::to_integer<uint8_t>(flight[pos]) == kChangeCipherSpecRecord) {
    size_t length =
        std::to_integer<size_t>(flight[pos + 3]) << 8 | std::to_integer<size_t>(flight[pos + 4]);
    if (flight.size() - pos - kRecordHeader < length) break;
    pos += kRecordHeader + length;
  }
  return pos;
}

Flight flightKind(std::span<const std::byte> flight) {
  size_t pos = pastChangeCipherSpec(flight);
  if (pos == flight.size() && pos > 0) return Flight::changeCipherSpecOnly;
  auto rest = flight.subspan(pos);
  if (rest.size() > kRecordHeader && std::to_integer<uint8_t>(rest[0]) == kHandshakeRecord &&
      std::to_integer<uint8_t>(rest[kRecordHeader]) == kClientHello)
    return Flight::clientHello;
  return Flight::other;
}

// Cuts every ClientHello the client writes: the first, and the second one
// after a HelloRetryRequest, which names the server just the same. The first
// flight of another kind ends the handshake's hellos.
class HelloFragmentConn final : public Conn {
 public:
  HelloFragmentConn(std::unique_ptr<Conn> inner, HelloFragmentOptions options)
      : inner_(std::move(inner)), options_(options) {}

  asio::awaitable<Result<size_t>> readSome(std::span<std::byte> buf) override {
    co_return co_await inner_->readSome(buf);
  }

  asio::awaitable<Status> writeAll(std::span<const std::byte> data) override {
    if (hellosDone_) co_return co_await inner_->writeAll(data);
    wrote_ = true;
    if (Flight kind = flightKind(data); kind != Flight::clientHello) {
      hellosDone_ = kind == Flight::other;
      co_return co_await inner_->writeAll(data);
    }
    auto pieces = splitClientHello(data, options_);
    asio::ip::tcp::socket* socket = inner_->plainSocket();
    if (socket && pieces.size() > 1) {
      std::error_code ec;
      socket->set_option(asio::ip::tcp::no_delay(true), ec);
    }
    for (size_t i = 0; i < pieces.size(); i++) {
      if (i > 0) co_await awaitSegmentLeft(socket, options_.fallbackDelay);
      if (auto s = co_await inner_->writeAll(pieces[i]); !s) co_return s;
    }
    co_return Status{};
  }

  asio::awaitable<Status> shutdownWrite() override { co_return co_await inner_->shutdownWrite(); }
  void close() override { inner_->close(); }
  asio::ip::tcp::socket* plainSocket() override {
    return wrote_ ? inner_->plainSocket() : nullptr;
  }

 private:
  std::unique_ptr<Conn> inner_;
  HelloFragmentOptions options_;
  bool wrote_ = false;       // the first flight went out
  bool hellosDone_ = false;  // a flight other than a hello went out
};

}  // namespace

std::vector<std::vector<std::byte>> splitClientHello(std::span<const std::byte> flight,
                                                     const HelloFragmentOptions& options) {
  auto whole = [&] { return std::vector<std::vector<std::byte>>{{flight.begin(), flight.end()}}; };
  // A second hello may follow a ChangeCipherSpec; that leaves with the first piece.
  auto leading = flight.first(pastChangeCipherSpec(flight));
  auto hello = flight.subspan(leading.size());
  if (hello.size() < kRecordHeader + kHandshakeHeader ||
      std::to_integer<uint8_t>(hello[0]) != kHandshakeRecord)
    return whole();
  size_t recordLength = std::to_integer<size_t>(hello[3]) << 8 | std::to_integer<size_t>(hello[4]);
  if (hello.size() < kRecordHeader + recordLength) return whole();
  auto message = hello.subspan(kRecordHeader, recordLength);
  Cursor c{message};
  auto type = c.number(1);
  auto messageLength = c.number(3);
  if (*type != kClientHello || *messageLength + kHandshakeHeader != recordLength) return whole();

  // One cut in the middle of the name, so neither side holds it whole; the
  // middle of the hello when it names no server.
  size_t cut = message.size() / 2;
  if (auto name = findServerName(message)) cut = name->first + name->second / 2;

  auto header = hello.first(kRecordHeader);
  auto rest = hello.subspan(kRecordHeader + recordLength);
  std::vector<std::vector<std::byte>> pieces;
  pieces.emplace_back(leading.begin(), leading.end());
  if (options.records) {
    auto first = record(header, message.first(cut));
    pieces[0].insert(pieces[0].end(), first.begin(), first.end());
    pieces.push_back(record(header, message.subspan(cut)));
  } else {
    pieces[0].insert(pieces[0].end(), hello.begin(), hello.begin() + kRecordHeader + cut);
    pieces.emplace_back(hello.begin() + kRecordHeader + cut,
                        hello.begin() + kRecordHeader + recordLength);
  }
  if (!options.segments) {
    pieces[0].insert(pieces[0].end(), pieces[1].begin(), pieces[1].end());
    pieces.pop_back();
  }
  pieces.back().insert(pieces.back().end(), rest.begin(), rest.end());
  return pieces;
}

std::unique_ptr<Conn> fragmentClientHello(std::unique_ptr<Conn> inner,
                                          HelloFragmentOptions options) {
  return std::make_unique<HelloFragmentConn>(std::move(inner), options);
}

}  // namespace corvane::engine
