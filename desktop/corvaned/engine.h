// ProxyEngine: runs one tunnel configuration at a time on the embedded
// engine and reports what it is doing.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/context.h"
#include "corvaned/ipc.h"
#include "corvaned/probe.h"
#include "corvaned/volume.h"
#include "engine/engine.h"

namespace corvane {

class ProxyEngine : public Engine, public Prober, public VolumeProber {
 public:
  // stateDir is the daemon's state directory: the only place below which a
  // configuration's cache file and local rule sets (rule-sets/) may lie;
  // without one, a configuration that names either fails to start.
  explicit ProxyEngine(std::string stateDir = {}) : stateDir_(std::move(stateDir)) {}

  // Replaces whatever runs. A document that fails validateConfig changes nothing.
  corvane::Status Start(std::string_view config) override;
  TunnelStatus Status() override;
  // Never fails.
  corvane::Status Stop() override;

  // The running instance, or null; taken under the lock and used outside it,
  // so a concurrent Stop may close it under the caller.
  std::shared_ptr<engine::Instance> instance();

  // Probes through the running instance's outbound tagged "proxy"; they fail
  // at once when nothing runs or there is no such outbound.
  bool Probe(const ContextPtr& ctx, const std::vector<std::string>& urls,
             std::chrono::nanoseconds timeout) override;
  volumeResult ProbeVolume(const ContextPtr& ctx, std::chrono::nanoseconds timeout) override;

 private:
  void stopLocked();
  Error failLocked(Error err);
  void report(State state, std::string err);

  const std::string stateDir_;
  std::mutex mu_;  // held through the whole of Start and Stop
  std::shared_ptr<engine::Instance> inst_;
  ContextPtr cancel_;  // the context the instance was created with
  // What Status reports, under its own lock: a start or a stop, which may take
  // a while to set up or take down the device and routes, never delays it.
  std::mutex smu_;
  State state_{kStopped};
  std::chrono::system_clock::time_point since_{};     // zero when nothing runs
  std::chrono::steady_clock::time_point started_{};  // since_ on the monotonic clock
  std::string lastErr_;
};

std::shared_ptr<ProxyEngine> NewProxyEngine(std::string stateDir = {});

}  // namespace corvane
