// The urltest outbound: a group whose connections go through the member with
// the lowest measured delay to a probe URL. Measuring starts with the first
// use, repeats every interval and pauses after idle_timeout without use. Until
// a round has finished, the first member is used; the first round picks the
// fastest. Later the choice moves only when another member beats the current
// one by more than the tolerance, or when the current one failed its probe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "engine/outbound/direct/dialer.h"
#include "engine/outbound/group_conns.h"
#include "engine/outbound/urltest/url_probe.h"

namespace corvane::engine {

inline constexpr std::string_view kDefaultProbeUrl = "https://www.gstatic.com/generate_204";

struct UrlTestSettings {
  std::vector<std::string> members;  // tags, in order; at least one
  std::string url;                   // empty = kDefaultProbeUrl
  std::chrono::nanoseconds interval{std::chrono::minutes(3)};
  std::chrono::milliseconds tolerance{50};
  // Whether a change of choice also closes the inbounds' connections on the
  // member left; the engine's own connections are always closed.
  bool interruptExistConnections = false;
  std::chrono::nanoseconds idleTimeout{std::chrono::minutes(30)};
  // Trust for https probe URLs; the system's roots by default.
  TlsOptions tls;
  // A probe that has no response head by then counts as failed.
  std::chrono::nanoseconds probeTimeout{std::chrono::seconds(5)};
};

class UrlTest : public Outbound {
 public:
  // Members are found by tag when used, so they may be built after the group.
  static Result<std::unique_ptr<UrlTest>> create(std::string tag, UrlTestSettings settings,
                                                 asio::any_io_executor executor,
                                                 OutboundLookup lookup,
                                                 SteadyClock clock = std::chrono::steady_clock::now);

  std::string_view type() const override { return "urltest"; }
  const std::string& tag() const override { return tag_; }
  asio::awaitable<Result<std::unique_ptr<Conn>>> dialTcp(Destination dest) override;
  asio::awaitable<Result<std::unique_ptr<PacketConn>>> dialUdp(Destination dest) override;

  // The rest runs on the group's executor.
  const std::string& selected() const { return selected_; }
  // The last measured delay of a member; empty when untested or failed.
  std::optional<std::chrono::nanoseconds> delay(const std::string& member) const;
  const std::vector<std::string>& members() const { return settings_.members; }
  // Whether the periodic measuring is running.
  bool testing() const { return testing_; }
  // Uses member until the first round has measured, as a saved choice
  // carries over from the last run; false when it is no member.
  bool restore(const std::string& member);
  // Called with every new choice a round makes.
  void onChoice(std::function<void(const std::string& member)> f) { onChoice_ = std::move(f); }
  // Measures every member at once and updates the choice.
  asio::awaitable<void> testAll();
  // Ends the measuring and any probe in flight; later use does not restart it.
  void close();

 private:
  UrlTest(std::string tag, UrlTestSettings settings, HttpUrl url,
          std::shared_ptr<TlsClientContext> tls, asio::any_io_executor executor,
          OutboundLookup lookup, SteadyClock clock);
  // Marks a use and starts measuring when it is paused.
  void touch();
  asio::awaitable<void> run();
  asio::awaitable<void> probe(const std::string& member);
  void choose();
  // Whether a connection dialled for dest must close when the choice moves.
  bool interruptible(const Destination& dest) const;

  std::string tag_;
  UrlTestSettings settings_;
  HttpUrl url_;
  std::shared_ptr<TlsClientContext> tls_;
  asio::any_io_executor executor_;
  OutboundLookup lookup_;
  SteadyClock clock_;

  std::string selected_;
  std::map<std::string, std::optional<std::chrono::nanoseconds>> delays_;
  std::chrono::steady_clock::time_point lastUse_;
  bool measured_ = false;  // a round has chosen a member
  bool testing_ = false;
  bool closed_ = false;
  asio::steady_timer wait_;                // between rounds
  std::set<asio::steady_timer*> probing_;  // deadlines of probes in flight
  GroupConns conns_;                       // handed out and interruptible
  std::function<void(const std::string&)> onChoice_;
};

}  // namespace corvane::engine
