/*
 * Wraps connections so their bytes are counted into a State shared by the tracker and every
 * wrapper, which is why a tracked connection stays valid after the tracker is gone. track files a
 * TrackedEntry under a fresh id with a function that closes both sides, then returns a wrapper
 * whose Entry adds successful reads to download and successful writes to upload. The entry leaves
 * the live map when the wrapper is destroyed or, earlier, when close removes it. outboundChain
 * separately follows group choices down to the outbound that is finally used.
 */
#include "engine/control/connection_tracker.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "engine/outbound/selector/selector_outbound.h"
#include "engine/outbound/urltest/urltest_outbound.h"

namespace corvane::engine::control {
namespace {

using State = ConnectionTracker::State;

// Ids look like UUIDs, as dashboards expect; the counter keeps them unique.
std::string newId(State& s) {
  // One generator for the whole process, seeded once; the counter fills the last two groups, so
  // ids from one State never repeat while the counter stays below 2^60.
  static std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = s.next++;
  char buf[40];
  // The groups come from a's top 32 bits, its next 16 bits, and its low 12 bits behind a fixed 4,
  // then from b's bits 48-59 behind a fixed 8 and from b's low 48 bits, so counter 1 ends in
  // "-8000-000000000001".
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>((b >> 48) & 0xfff),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

// One tracked connection's entry: bytes counted into it and the totals, and
// the entry gone with the connection.
class Entry {
 public:
  Entry(std::shared_ptr<State> state, std::string id) : state_(std::move(state)), id_(std::move(id)) {}
  // Erasing by id does nothing when close already removed the entry, so closing and destruction
  // may come in either order.
  ~Entry() { state_->live.erase(id_); }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  void download(size_t n) { count(&TrackedEntry::download, &State::downloadTotal, n); }
  void upload(size_t n) { count(&TrackedEntry::upload, &State::uploadTotal, n); }

 private:
  // Totals always grow, but the per-connection count grows only while the entry is still in live,
  // so bytes moved after close appear in the totals alone.
  void count(uint64_t TrackedEntry::*field, uint64_t State::*total, size_t n) {
    (*state_).*total += n;
    if (auto it = state_->live.find(id_); it != state_->live.end()) it->second.*field += n;
  }

  std::shared_ptr<State> state_;
  std::string id_;
};

class TrackedConn final : public Conn {
 public:
  TrackedConn(std::unique_ptr<Conn> inner, std::shared_ptr<State> state, std::string id)
      : inner_(std::move(inner)), entry_(std::move(state), std::move(id)) {}

  asio::awaitable<Result<size_t>> readSome(std::span<std::byte> buf) override {
    auto n = co_await inner_->readSome(buf);
    if (n) entry_.download(*n);
    co_return n;
  }
  asio::awaitable<Status> writeAll(std::span<const std::byte> data) override {
    auto s = co_await inner_->writeAll(data);
    // The whole buffer is counted only once writeAll has succeeded; a failed write counts nothing.
    if (s) entry_.upload(data.size());
    co_return s;
  }
  asio::awaitable<Status> shutdownWrite() override { return inner_->shutdownWrite(); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<Conn> inner_;
  // entry_ is declared after inner_, so it is destroyed first and drops the map entry, whose close
  // function holds a raw pointer into inner_, before inner_ is freed.
  Entry entry_;
};

class TrackedPacketConn final : public PacketConn {
 public:
  TrackedPacketConn(std::unique_ptr<PacketConn> inner, std::shared_ptr<State> state, std::string id)
      : inner_(std::move(inner)), entry_(std::move(state), std::move(id)) {}

  asio::awaitable<Result<Packet>> readPacket(std::span<std::byte> buf) override {
    auto p = co_await inner_->readPacket(buf);
    if (p) entry_.download(p->size);
    co_return p;
  }
  asio::awaitable<Status> writePacket(std::span<const std::byte> data,
                                      const Destination& to) override {
    auto s = co_await inner_->writePacket(data, to);
    if (s) entry_.upload(data.size());
    co_return s;
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<PacketConn> inner_;
  Entry entry_;
};

}  // namespace

std::unique_ptr<Conn> ConnectionTracker::track(std::unique_ptr<Conn> remote, TrackedInfo info,
                                               std::function<void()> closeClient) {
  std::string id = newId(*state_);
  Conn* raw = remote.get();
  // The fields in order are info, the start time, upload and download at zero, and a close
  // function that ends the remote side through raw and then the client side.
  state_->live.emplace(id, TrackedEntry{std::move(info), std::chrono::system_clock::now(), 0, 0,
                                        [raw, closeClient = std::move(closeClient)] {
                                          raw->close();
                                          closeClient();
                                        }});
  return std::make_unique<TrackedConn>(std::move(remote), state_, std::move(id));
}

std::unique_ptr<PacketConn> ConnectionTracker::track(std::unique_ptr<PacketConn> remote,
                                                     TrackedInfo info) {
  std::string id = newId(*state_);
  PacketConn* raw = remote.get();
  state_->live.emplace(id, TrackedEntry{std::move(info), std::chrono::system_clock::now(), 0, 0,
                                        [raw] { raw->close(); }});
  return std::make_unique<TrackedPacketConn>(std::move(remote), state_, std::move(id));
}

bool ConnectionTracker::close(const std::string& id) {
  auto it = state_->live.find(id);
  if (it == state_->live.end()) return false;
  // Gone from the list at once, though the relay ends a little later.
  auto close = std::move(it->second.close);
  // The function is moved out first because erasing the entry destroys it; calling it after the
  // erase means the later Entry destructor finds nothing to remove.
  state_->live.erase(it);
  close();
  return true;
}

void ConnectionTracker::closeAll() {
  std::vector<std::string> ids;
  // The ids are copied first because close erases from live, which would break a loop over the map
  // itself.
  for (const auto& [id, entry] : state_->live) ids.push_back(id);
  for (const auto& id : ids) close(id);
}

std::vector<std::string> outboundChain(Outbound* out,
                                       const std::function<Outbound*(std::string_view)>& lookup) {
  std::vector<std::string> chain;
  // Groups nest without cycles (the instance's checks refuse them); the
  // bound only guards against a lookup that disagrees.
  for (int depth = 0; out != nullptr && depth < 32; depth++) {
    chain.push_back(out->tag());
    std::string next;
    if (auto* s = dynamic_cast<Selector*>(out)) next = s->selected();
    else if (auto* u = dynamic_cast<UrlTest*>(out)) next = u->selected();
    else break;
    out = lookup(next);
  }
  // With group A choosing group B, and B choosing plain C, the loop pushes A, B, C and stops at C;
  // reversing gives C, B, A. A null lookup ends the walk after the last tag found.
  std::reverse(chain.begin(), chain.end());
  return chain;
}

}  // namespace corvane::engine::control
