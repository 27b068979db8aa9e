// The running instance behind engine::Instance: an event loop with its own
// thread, the outbounds built from the options, and the TUN devices.
//
// For code that runs on the loop (inbounds, protocol outbounds):
//   - loop()->executor() is the executor every socket and timer uses;
//   - outbound(tag) finds an outbound by tag (untagged ones by their index
//     as text); defaultOutbound() is `route.final`, else the first outbound;
//   - tunDevices() are the devices start() brought up, their descriptors
//     open until close().
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "engine/cache/cache_file.h"
#include "engine/control/connection_tracker.h"
#include "engine/control/control_server.h"
#include "engine/engine.h"
#include "engine/instance/event_loop.h"
#include "engine/instance/outbound_registry.h"
#include "engine/instance/packet_path.h"
#include "engine/options/options.h"
#include "engine/outbound/outbound.h"
#include "engine/router/router.h"
#include "engine/router/rule_set_store.h"
#include "engine/router/rule_set_updater.h"
#include "engine/tun/tun_device_linux.h"

namespace corvane::engine {

class InstanceImpl final : public Instance {
 public:
  InstanceImpl(std::shared_ptr<const Options> options, ContextPtr ctx,
               const OutboundRegistry& registry, std::string stateDir);
  ~InstanceImpl() override;

  Status start() override;
  Status close() override;
  bool hasOutbound(std::string_view tag) const override;
  Result<std::unique_ptr<Stream>> dialTcp(std::string_view tag, const Destination& dest,
                                          Context& ctx) override;

  const std::shared_ptr<EventLoop>& loop() const { return loop_; }
  // Valid from start() until close(); on the loop, or under the caller's own
  // ordering after start() returned.
  Outbound* outbound(std::string_view tag) const;
  Outbound* defaultOutbound() const;
  const std::vector<TunDevice>& tunDevices() const { return tuns_; }
  // The live rule sets, filled by start().
  std::shared_ptr<const RuleSetStore> ruleSets() const { return ruleSets_; }
  // Download and watch settings of the rule sets; before start().
  void setRuleSetTuning(RuleSetTuning tuning) { ruleSetTuning_ = std::move(tuning); }

 private:
  Status buildOutbounds();
  // Local files at once; remote sets from the cache file or a download on the
  // loop, which start() has started by then.
  Status prepareRuleSets();
  Status loadRemoteRuleSets();
  Status bringUpInbounds();
  // Reads the certificate files the tls objects name into their text.
  Status loadCertificates();
  // The route's socket defaults for every dialer.
  DialDefaults dialDefaults() const;
  // Whether the document uses the DNS module: a dns section, or a rule
  // that hijacks DNS or resolves names.
  bool usesDns() const;
  // The DNS client, built only when the document uses it.
  Status buildDns();
  // The cache file, when the document keeps rule sets or group choices in it.
  Status openCache();
  // The control interface, when clash_api names a listening address.
  Status startControl();
  ClashMode clashMode() const { return mode_; }
  // The modes clash_mode rules name, the default first.
  std::vector<std::string> clashModes() const;
  // The router of one TUN inbound's traffic.
  std::shared_ptr<Router> makeRouter(const Inbound& in);

  std::shared_ptr<const Options> options_;  // start() reads certificate files into it
  const ContextPtr ctx_;
  const OutboundRegistry& registry_;
  const std::string stateDir_;  // below it: the cache file and rule-sets/; empty = neither
  const std::shared_ptr<EventLoop> loop_;
  std::vector<std::string> tags_;  // every outbound's tag, fixed at creation
  // The Clash API mode, changed by the control interface on the loop; null without clash_api.
  std::shared_ptr<std::string> mode_;

  std::mutex mu_;  // held through start() and close(), briefly by dialTcp()
  enum class Phase { created, started, closed } phase_ = Phase::created;
  uint64_t ctxHook_ = 0;
  bool logApplied_ = false;  // start() set the process log from this document
  // Filled by start() before the loop runs, emptied by close() after it stopped.
  std::map<std::string, std::unique_ptr<Outbound>, std::less<>> outbounds_;
  Outbound* default_ = nullptr;
  std::vector<TunDevice> tuns_;
  std::vector<std::unique_ptr<PacketPath>> paths_;  // one per device, in tuns_ order
  std::shared_ptr<dns::DnsClient> dns_;            // null unless usesDns()
  RuleSetTuning ruleSetTuning_;
  std::shared_ptr<RuleSetStore> ruleSets_;         // route.rule_set, kept current by updater_
  std::shared_ptr<RuleSetUpdater> updater_;
  std::shared_ptr<CacheFile> cache_;               // null unless a cache file is in use
  bool storeChoices_ = false;                      // group choices are kept in cache_
  std::shared_ptr<control::ConnectionTracker> tracker_;  // null unless the API is served
  std::shared_ptr<control::ControlServer> control_;
};

// Runs the checks and builds an instance over the given registry.
Result<std::unique_ptr<Instance>> createInstance(std::shared_ptr<const Options> options,
                                                 ContextPtr ctx,
                                                 const OutboundRegistry& registry,
                                                 std::string stateDir = {});

}  // namespace corvane::engine
