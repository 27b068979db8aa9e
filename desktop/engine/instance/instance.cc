/*
 * Builds and runs the instance from validated options. The constructor fixes the outbound tags,
 * the Clash mode and a context hook that cancels loop work; start() then runs its build steps in a
 * fixed order under mu_, starts the loop, and only afterwards loads remote rule sets, brings up
 * TUN paths, the control server and the updater. close() stops the loop before destroying anything
 * made on it and destroys the io_context last. dialTcp() hands each dial to the loop through
 * runBlocking and wraps the resulting stream state in a LoopStream.
 */
#include "engine/instance/instance.h"

#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <variant>

#include "engine/instance/blocking_call.h"
#include "engine/instance/instance_checks.h"
#include "engine/instance/loop_stream.h"
#include "common/text.h"
#include "engine/cache/cache_file.h"
#include "engine/control/log_levels.h"
#include "engine/control/saved_choices.h"
#include "engine/dns/resolution_cycles.h"
#include "engine/files/certificate_files.h"
#include "engine/log/engine_log.h"

namespace corvane::engine {
namespace {

// Any family that is not v4 is given as AF_INET6.
InterfaceAddress interfaceAddress(const AddressPrefix& p) {
  InterfaceAddress a;
  a.family = p.address.family == IpFamily::v4 ? AF_INET : AF_INET6;
  a.addr = p.address.bytes;
  a.prefixLen = p.length;
  return a;
}

// Runs on the loop; a dial error is returned unchanged, otherwise the connection is adopted into
// stream state tied to this loop.
asio::awaitable<Result<std::shared_ptr<StreamState>>> dialOn(Outbound* out, Destination dest,
                                                             EventLoop* loop) {
  auto conn = co_await out->dialTcp(std::move(dest));
  if (!conn) co_return conn.error();
  co_return adoptConn(*loop, std::move(*conn));
}

}  // namespace

InstanceImpl::InstanceImpl(std::shared_ptr<const Options> options, ContextPtr ctx,
                           const OutboundRegistry& registry, std::string stateDir)
    : options_(std::move(options)),
      ctx_(std::move(ctx)),
      registry_(registry),
      stateDir_(std::move(stateDir)),
      loop_(std::make_shared<EventLoop>()) {
  // Untagged outbounds get their index as text, so tags_[i] matches options_->outbounds[i]; e.g. a
  // third, untagged outbound is tagged "2".
  for (size_t i = 0; i < options_->outbounds.size(); ++i) {
    tags_.push_back(outboundTag(options_->outbounds[i], i));
  }
  if (const auto& clash = options_->experimental.clash_api) {
    // An empty default_mode becomes "Rule"; mode_ stays null without clash_api, and the tracker
    // exists only when a controller address is set.
    mode_ = std::make_shared<std::string>(clash->default_mode.empty() ? "Rule" : clash->default_mode);
    if (!clash->external_controller.empty()) tracker_ = std::make_shared<control::ConnectionTracker>();
  }
  // When the instance's context ends, so does every dial and stream on the loop.
  ctxHook_ = ctx_->onDone([weak = std::weak_ptr<EventLoop>(loop_)] {
    // The weak pointer fails once the loop is gone, and post() refuses after shutdown, so a late
    // context end queues nothing.
    if (auto loop = weak.lock()) loop->post([l = loop.get()] { l->cancelAll(); });
  });
}

InstanceImpl::~InstanceImpl() { static_cast<void>(close()); }

Status InstanceImpl::start() {
  std::lock_guard lock(mu_);
  // A closed instance cannot be started again, and a second start() is an error.
  if (phase_ == Phase::closed) return instanceClosedError();
  if (phase_ == Phase::started) return Error{"instance already started"};
  if (auto e = ctx_->err(); !e) return e;
  applyLog(logSettings(options_->log));
  // Set before the steps that can fail, so close() restores the log defaults even after a failed
  // start().
  logApplied_ = true;
  // Must run first: it replaces options_ with a copy holding the certificate text, which every
  // later step reads.
  if (auto s = loadCertificates(); !s) return s;
  if (auto s = dns::checkResolutionCycles(*options_, tags_, clashMode()); !s) return s;
  if (auto s = buildOutbounds(); !s) return s;
  // After buildOutbounds because stored choices are restored onto the built outbounds, and before
  // prepareRuleSets and buildDns, which take cache_ and ruleSets_.
  if (auto s = openCache(); !s) return s;
  if (auto s = prepareRuleSets(); !s) return s;
  if (auto s = buildDns(); !s) return s;
  // Started before loadRemoteRuleSets, whose work runs on the loop; with the loop stopped that
  // wait would not end.
  loop_->start();
  if (auto s = loadRemoteRuleSets(); !s) return s;
  if (auto s = bringUpInbounds(); !s) return s;
  if (auto s = startControl(); !s) return s;
  // Registered as a canceller so that cancelAll(), from shutdown or the context ending, stops the
  // updater.
  loop_->post([updater = updater_, loop = loop_.get()] {
    // A loop already cancelling has run the canceller at once: nothing to start.
    if (loop->addCanceller([updater] { updater->stop(); }) == 0) return;
    updater->start();
  });
  // Set only after every step succeeded; until then dialTcp() refuses with "instance not started".
  phase_ = Phase::started;
  return {};
}

Status InstanceImpl::openCache() {
  const auto& cacheOptions = options_->experimental.cache_file;
  const auto& clash = options_->experimental.clash_api;
  bool enabled = cacheOptions && cacheOptions->enabled;
  // The deprecated clash_api.store_selected keeps choices in its own file
  // when the cache_file section does not turn one on.
  bool legacy = !enabled && clash && clash->store_selected;
  if (!enabled && !legacy) return {};
  // An empty name falls back to "cache.db"; the file name and cache_id come from whichever section
  // turned the file on.
  std::string name = enabled ? cacheOptions->path : clash->cache_file;
  auto opened = CacheFile::open(StateDir(stateDir_), name.empty() ? "cache.db" : name,
                                enabled ? cacheOptions->cache_id : clash->cache_id);
  if (!opened) return opened.error();
  cache_ = std::move(*opened);
  // Set in both the cache_file and the legacy case, so choices are stored either way.
  storeChoices_ = true;
  std::vector<Outbound*> groups;
  // Every outbound is handed over in tag order, not only groups.
  for (const auto& tag : tags_) groups.push_back(outbound(tag));
  control::restoreChoices(groups, cache_);
  return {};
}

Status InstanceImpl::startControl() {
  const auto& clash = options_->experimental.clash_api;
  if (!clash || clash->external_controller.empty()) return {};
  auto settings = control::controlSettings(*clash);
  if (!settings) return settings.error();
  control::ControlEnv env;
  env.loop = loop_;
  env.tags = tags_;
  // These lambdas capture this; close() resets control_ before it clears outbounds_ and default_.
  env.outbound = [this](std::string_view tag) { return outbound(tag); };
  env.finalOutbound = [this] { return default_; };
  env.mode = mode_;
  env.modes = clashModes();
  env.tracker = tracker_;
  if (storeChoices_) env.choices = cache_;
  env.rules = options_->route.rules;
  // No level means trace, the most verbose.
  const LogOptions& log = options_->log;
  // An empty level is read as trace, a name that does not parse falls back to info, and disabled
  // logging forces silent.
  auto level = control::parseStreamLevel(log.level.empty() ? "trace" : log.level);
  env.logLevel = control::streamLevelName(log.disabled ? control::StreamLevel::silent
                                                       : level.value_or(control::StreamLevel::info));
  auto server = control::ControlServer::start(std::move(*settings), std::move(env));
  if (!server) return server.error();
  control_ = std::move(*server);
  return {};
}

std::vector<std::string> InstanceImpl::clashModes() const {
  // mode_ is only dereferenced here, and startControl() returns early without clash_api, when
  // mode_ would be null.
  std::vector<std::string> modes = {*mode_};
  auto add = [&modes](const std::string& m) {
    if (m.empty()) return;
    // Duplicates are dropped ignoring case, keeping the first spelling; e.g. default "Rule" and a
    // rule naming "rule" give one entry, "Rule".
    for (const auto& known : modes)
      if (equalFold(known, m)) return;
    modes.push_back(m);
  };
  for (const auto& rule : options_->route.rules) add(rule.rule.match.clash_mode);
  if (options_->dns)
    for (const auto& rule : options_->dns->rules) add(rule.rule.match.clash_mode);
  return modes;
}

Status InstanceImpl::prepareRuleSets() {
  const auto& sets = options_->route.rule_set;
  const auto& cacheOptions = options_->experimental.cache_file;
  ruleSets_ = std::make_shared<RuleSetStore>(sets);
  updater_ = std::make_shared<RuleSetUpdater>(
      sets, ruleSets_, cacheOptions && cacheOptions->enabled ? cache_ : nullptr, StateDir(stateDir_),
      [this](std::string_view tag) { return outbound(tag); },
      options_->route.final.empty() && !tags_.empty() ? tags_.front() : options_->route.final,
      loop_->executor(), ruleSetTuning_);
  // Only local sets load here; remote ones wait for the running loop.
  return updater_->loadLocal();
}

Status InstanceImpl::loadRemoteRuleSets() {
  // kCancelAndWait: if ctx ends during the load, the load is cancelled and start() still waits for
  // it to end, then returns the context's error.
  return runBlocking<void>(
      loop_, *ctx_, [updater = updater_] { return updater->loadRemote(); },
      OnContextDone::kCancelAndWait);
}

Status InstanceImpl::loadCertificates() {
  bool named = false;
  // Options are copied only when some tls object names a certificate path; otherwise the caller's
  // options are kept as they are.
  for (const auto& [path, tls] : tlsObjects(*options_)) named = named || !tls->certificate_path.empty();
  if (!named) return {};
  auto loaded = std::make_shared<Options>(*options_);
  if (auto s = loadCertificateFiles(*loaded, StateDir(stateDir_)); !s) return s;
  options_ = std::move(loaded);
  return {};
}

DialDefaults InstanceImpl::dialDefaults() const {
  DialDefaults d;
  d.defaultMark = options_->route.default_mark;
  d.defaultInterface = options_->route.default_interface;
  d.autoDetectInterface = options_->route.auto_detect_interface;
  return d;
}

bool InstanceImpl::usesDns() const {
  if (options_->dns) return true;
  return std::any_of(options_->route.rules.begin(), options_->route.rules.end(),
                     [](const RouteRule& r) {
                       return std::holds_alternative<HijackDnsAction>(r.action) ||
                              std::holds_alternative<ResolveAction>(r.action);
                     });
}

Status InstanceImpl::buildOutbounds() {
  const RouteOptions& route = options_->route;
  OutboundEnv env{loop_->executor(), dialDefaults(),
                  [this](std::string_view tag) { return outbound(tag); }};
  if (usesDns()) {
    // Server names go to the DNS module once it is built (after the outbounds,
    // whose detours its servers may use).
    NameResolution& names = env.dialDefaults.names;
    // dns_ is read when a lookup is made, not when the lambda is built, so lookups before
    // buildDns() see it still null.
    names.dns = [this](std::string host, std::string outbound,
                       std::optional<DomainResolver> resolver) {
      return dns::lookupServerNameOf(dns_, std::move(host), std::move(outbound),
                                     std::move(resolver));
    };
    names.defaultResolver = route.default_domain_resolver;
    // Rule-based name resolution needs a dns section with at least one server.
    names.byRules = options_->dns && !options_->dns->servers.empty();
  }
  for (size_t i = 0; i < options_->outbounds.size(); ++i) {
    // A copy, so the derived tag can be set without changing options_.
    OutboundOptions o = options_->outbounds[i];
    o.tag = tags_[i];
    const OutboundFactory* factory = registry_.find(o.type);
    if (!factory) return Error{"outbound type " + o.type + " is not supported yet"};
    // Set before each factory call so every outbound is built with its own tag in the
    // name-resolution settings.
    env.dialDefaults.names.outbound = o.tag;
    auto made = (*factory)(o, env);
    if (!made) return made.error();
    outbounds_.emplace(o.tag, std::move(*made));
  }
  // default_ stays null with no outbounds; checkOptions has already made sure route.final names an
  // existing tag.
  if (!tags_.empty()) default_ = outbound(route.final.empty() ? tags_.front() : route.final);
  return {};
}

Status InstanceImpl::buildDns() {
  const RouteOptions& route = options_->route;
  if (!usesDns()) return {};
  // A missing or unreadable file leaves the text empty.
  std::ifstream resolvConf("/etc/resolv.conf");
  std::stringstream text;
  text << resolvConf.rdbuf();
  dns::DnsClientEnv env{loop_->executor(), dialDefaults(),
                        [this](std::string_view tag) { return outbound(tag); },
                        route.final.empty() && !tags_.empty() ? tags_.front() : route.final,
                        text.str(), clashMode(), ruleSets_, route.default_domain_resolver};
  auto client = dns::DnsClient::create(options_->dns, env);
  if (!client) return client.error();
  dns_ = std::move(*client);
  return {};
}

std::shared_ptr<Router> InstanceImpl::makeRouter(const Inbound& in) {
  RouterSettings settings;
  settings.inbound = in.tag;
  settings.rules = options_->route.rules;
  settings.ruleSets = ruleSets_;
  settings.sniff = in.tun.sniff;
  settings.sniffOverrideDestination = in.tun.sniff_override_destination;
  settings.sniffTimeout = in.tun.sniff_timeout;
  settings.clashMode = clashMode();
  settings.tracker = tracker_;
  // The lambdas read outbounds_ and default_ when called, not when the router is made.
  return std::make_shared<Router>(
      std::move(settings), [this](std::string_view tag) { return outbound(tag); },
      [this] { return default_; }, dns_);
}

Status InstanceImpl::bringUpInbounds() {
  for (const Inbound& in : options_->inbounds) {
    // Only TUN inbounds are brought up; all other types are skipped.
    if (in.type != "tun") continue;
    TunSettings settings;
    settings.name = in.tun.interface_name;
    settings.mtu = in.tun.mtu;
    for (const auto& p : in.tun.address) settings.addresses.push_back(interfaceAddress(p));
    auto dev = bringUpTun(settings);
    // Devices already up stay in tuns_ until close().
    if (!dev) return dev.error();
    tuns_.push_back(std::move(*dev));
    // paths_ grows in step with tuns_, each path over the device just added.
    auto path = PacketPath::start(in.tun, options_->route, tuns_.back(), loop_, makeRouter(in));
    if (!path) return path.error();
    paths_.push_back(std::move(*path));
  }
  return {};
}

Status InstanceImpl::close() {
  std::lock_guard lock(mu_);
  // Idempotent, so the destructor can call it after an explicit close().
  if (phase_ == Phase::closed) return {};
  phase_ = Phase::closed;
  // Work left on the loop holds the updater until the context goes.
  updater_.reset();
  // The loop stops first: nothing on it may touch an outbound or device after
  // this. Their timers and sockets go before the context they were made on.
  loop_->shutdown();
  control_.reset();
  default_ = nullptr;
  outbounds_.clear();
  paths_.clear();
  dns_.reset();
  tuns_.clear();
  // The io_context goes last, after every object made on it; handlers still queued are dropped
  // unrun.
  loop_->release();
  // Removed after shutdown, so a hook firing meanwhile finds post() refusing.
  ctx_->removeOnDone(ctxHook_);
  // The process log is restored only if start() changed it.
  if (logApplied_) logDefaults();
  return {};
}

bool InstanceImpl::hasOutbound(std::string_view tag) const {
  // Checks tags_, fixed at creation, so this holds before start() built any outbound.
  return std::find(tags_.begin(), tags_.end(), tag) != tags_.end();
}

// std::less<> lets the map be searched with a string_view without building a string.
Outbound* InstanceImpl::outbound(std::string_view tag) const {
  auto it = outbounds_.find(tag);
  return it == outbounds_.end() ? nullptr : it->second.get();
}

Outbound* InstanceImpl::defaultOutbound() const { return default_; }

Result<std::unique_ptr<Stream>> InstanceImpl::dialTcp(std::string_view tag,
                                                      const Destination& dest, Context& ctx) {
  Outbound* out = nullptr;
  {
    std::lock_guard lock(mu_);
    // mu_ is held only for the phase check and lookup, so a long dial never blocks close().
    if (phase_ == Phase::closed) return instanceClosedError();
    if (phase_ != Phase::started) return Error{"instance not started"};
    out = outbound(tag);
  }
  if (!out) return Error{"outbound not found: " + std::string(tag)};
  EventLoop* loop = loop_.get();
  // kReturnAtOnce: a done ctx returns its error at once, and a stream that connects later is
  // closed on the loop by the discard handler; failed late dials need nothing.
  auto state = runBlocking<std::shared_ptr<StreamState>>(
      loop_, ctx, [out, dest, loop] { return dialOn(out, dest, loop); },
      OnContextDone::kReturnAtOnce,
      [loop](Result<std::shared_ptr<StreamState>> late) {
        if (late) closeStreamState(*loop, **late);
      });
  if (!state) return state.error();
  return std::unique_ptr<Stream>(std::make_unique<LoopStream>(loop_, std::move(*state)));
}

Result<std::unique_ptr<Instance>> createInstance(std::shared_ptr<const Options> options,
                                                 ContextPtr ctx,
                                                 const OutboundRegistry& registry,
                                                 std::string stateDir) {
  if (!options) return Error{"no options"};
  // A null context is replaced by the background context.
  if (!ctx) ctx = Context::background();
  // Options are checked before anything is built; the first error is returned.
  if (auto s = checkOptions(*options); !s) return s.error();
  return std::unique_ptr<Instance>(
      std::make_unique<InstanceImpl>(std::move(options), std::move(ctx), registry,
                                     std::move(stateDir)));
}

}  // namespace corvane::engine
