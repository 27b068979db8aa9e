/*
 * Runs the urltest group. create validates the settings, and each dial goes through the current
 * selected_ member and calls touch(), which starts run() when measuring is paused. run() repeats
 * testAll(), which spawns one deadline-bounded probe per member into delays_. choose() then
 * applies the tolerance rule and asks conns_ to close connections on the members left. All
 * coroutines share this state on one executor. close() sets closed_ and cancels the timers so they
 * wind down.
 */
#include "engine/outbound/urltest/urltest_outbound.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::engine {

Result<std::unique_ptr<UrlTest>> UrlTest::create(std::string tag, UrlTestSettings settings,
                                                 asio::any_io_executor executor,
                                                 OutboundLookup lookup, SteadyClock clock) {
  if (settings.members.empty()) return Error{"outbound " + tag + ": missing outbounds"};
  // A TLS context is made only for an https URL, so http probes carry a null tls_.
  if (settings.url.empty()) settings.url = std::string(kDefaultProbeUrl);
  auto url = parseHttpUrl(settings.url);
  if (!url) return wrap("outbound " + tag, url.error());
  std::shared_ptr<TlsClientContext> tls;
  if (url->tls) {
    auto made = TlsClientContext::create(settings.tls, url->host);
    if (!made) return wrap("outbound " + tag, made.error());
    tls = std::move(*made);
  }
  return std::unique_ptr<UrlTest>(new UrlTest(std::move(tag), std::move(settings),
                                              std::move(*url), std::move(tls), std::move(executor),
                                              std::move(lookup), std::move(clock)));
}

// The constructor is private, so members has passed create's non-empty check before selected_
// takes members.front().
UrlTest::UrlTest(std::string tag, UrlTestSettings settings, HttpUrl url,
                 std::shared_ptr<TlsClientContext> tls, asio::any_io_executor executor,
                 OutboundLookup lookup, SteadyClock clock)
    : tag_(std::move(tag)),
      settings_(std::move(settings)),
      url_(std::move(url)),
      tls_(std::move(tls)),
      executor_(executor),
      lookup_(std::move(lookup)),
      clock_(std::move(clock)),
      selected_(settings_.members.front()),
      wait_(executor) {}

std::optional<std::chrono::nanoseconds> UrlTest::delay(const std::string& member) const {
  auto it = delays_.find(member);
  return it == delays_.end() ? std::nullopt : it->second;
}

bool UrlTest::restore(const std::string& member) {
  const auto& m = settings_.members;
  if (std::find(m.begin(), m.end(), member) == m.end()) return false;
  // After a round has measured, the measured choice stands and restore only reports membership.
  if (!measured_) selected_ = member;
  return true;
}

void UrlTest::touch() {
  lastUse_ = clock_();
  // testing_ stays true until run() exits, so every dial refreshes lastUse_ but only a paused
  // group spawns a new loop.
  if (testing_ || closed_) return;
  testing_ = true;
  asio::co_spawn(executor_, run(), asio::detached);
}

bool UrlTest::interruptible(const Destination& dest) const {
  return !dest.fromInbound || settings_.interruptExistConnections;
}

asio::awaitable<Result<std::unique_ptr<Conn>>> UrlTest::dialTcp(Destination dest) {
  touch();
  // The tag is copied before suspending, so the connection is tracked under the member actually
  // dialled even if choose() moves selected_ meanwhile.
  std::string tag = selected_;
  Outbound* member = lookup_(tag);
  if (!member) co_return Error{"outbound not found: " + tag};
  bool track = interruptible(dest);
  auto conn = co_await member->dialTcp(std::move(dest));
  // Failed dials and untracked inbound connections are returned as they are; the others go to
  // conns_ under their member's tag.
  if (!conn || !track) co_return conn;
  co_return conns_.track(std::move(*conn), std::move(tag));
}

asio::awaitable<Result<std::unique_ptr<PacketConn>>> UrlTest::dialUdp(Destination dest) {
  touch();
  std::string tag = selected_;
  Outbound* member = lookup_(tag);
  if (!member) co_return Error{"outbound not found: " + tag};
  bool track = interruptible(dest);
  auto conn = co_await member->dialUdp(std::move(dest));
  if (!conn || !track) co_return conn;
  co_return conns_.track(std::move(*conn), std::move(tag));
}

asio::awaitable<void> UrlTest::run() {
  // The dial that started measuring goes first.
  co_await asio::post(executor_, asio::use_awaitable);
  while (!closed_) {
    co_await testAll();
    // Example: with the 30-minute idleTimeout and the last dial 31 minutes ago, measuring stops
    // after this round until the next touch().
    if (closed_ || clock_() - lastUse_ >= settings_.idleTimeout) break;
    std::error_code ec;
    wait_.expires_after(settings_.interval);
    // The cancellation error from close() is swallowed, so the loop just rechecks closed_.
    co_await wait_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  testing_ = false;
}

asio::awaitable<void> UrlTest::testAll() {
  // Probes run side by side; the last one to finish wakes this round.
  auto left = std::make_shared<size_t>(settings_.members.size());
  auto done = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
  for (const auto& member : settings_.members) {
    // The handler runs on success and on exception alike. With three members, the third completion
    // drops left to zero and cancels the never-expiring done timer.
    asio::co_spawn(executor_, probe(member), [left, done](std::exception_ptr) {
      if (--*left == 0) done->cancel();
    });
  }
  // Probes that finish without suspending are done before this point.
  if (*left > 0) {
    std::error_code ec;
    co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!closed_) choose();
}

asio::awaitable<void> UrlTest::probe(const std::string& member) {
  // After close, or for an unknown tag, the member is marked failed without dialling.
  Outbound* out = closed_ ? nullptr : lookup_(member);
  if (!out) {
    delays_[member] = std::nullopt;
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(executor_, settings_.probeTimeout);
  probing_.insert(&deadline);
  std::error_code ec;
  // The || operator cancels whichever side loses, so a probe still running at probeTimeout is
  // abandoned. The deadline stays in probing_ only while awaited, so close() can cancel it.
  auto first = co_await (probeDelay(*out, url_, tls_, clock_) ||
                         deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  probing_.erase(&deadline);
  // Index 0 means probeDelay finished first; it must also have succeeded for a delay to be
  // recorded.
  if (first.index() == 0 && std::get<0>(first).ok()) {
    delays_[member] = *std::get<0>(first);
  } else {
    delays_[member] = std::nullopt;
  }
}

void UrlTest::choose() {
  std::optional<std::chrono::nanoseconds> best;
  std::string bestTag;
  for (const auto& member : settings_.members) {
    auto d = delay(member);
    if (d && (!best || *d < *best)) {
      best = d;
      bestTag = member;
    }
  }
  if (!best) return;  // nothing answered: keep the current choice
  // The first measured choice is free; later ones must beat the tolerance.
  auto current = delay(selected_);
  // Example: with a 50 ms tolerance, a current of 180 ms and a best of 120 ms, 60 > 50, so the
  // choice moves; with a current of 160 ms it stays. A failed current always moves.
  bool move = !measured_ || !current || *current - *best > settings_.tolerance;
  measured_ = true;
  // measured_ is set even when the choice stays, so restore() stops overriding it.
  if (!move || bestTag == selected_) return;
  selected_ = bestTag;
  conns_.closeAllBut(selected_);
  if (onChoice_) onChoice_(selected_);
}

void UrlTest::close() {
  closed_ = true;
  // closed_ keeps run() from looping again and touch() from restarting it.
  wait_.cancel();
  for (auto* deadline : probing_) deadline->cancel();
}

}  // namespace corvane::engine
