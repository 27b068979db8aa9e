#include "corvaned/engine.h"

#include <malloc.h>

#include <ctime>

#include "common/duration.h"
#include "common/log.h"
#include "corvaned/validate.h"

namespace corvane {
namespace {

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

std::shared_ptr<ProxyEngine> NewProxyEngine(std::string stateDir) {
  return std::make_shared<ProxyEngine>(std::move(stateDir));
}

corvane::Status ProxyEngine::Start(std::string_view config) {
  if (auto s = validateConfig(config); !s) return wrap("config rejected", s.error());
  std::lock_guard lock(mu_);
  stopLocked();
  report(State(kStarting), "");

  // The instance outlives the request that started it, so its context hangs
  // off nothing but the background.
  ContextPtr ctx = Context::withCancel(Context::background());
  auto options = engine::parseOptions(config);
  if (!options) {
    ctx->cancel();
    return failLocked(wrap("decode config", options.error()));
  }
  // Files are read and written only below the state directory, and only
  // regular files of bounded size are read, so nothing here waits on a file
  // while the lock is held.
  auto inst = engine::Instance::create(*options, ctx, stateDir_);
  if (!inst) {
    ctx->cancel();
    return failLocked(wrap("create instance", inst.error()));
  }
  if (auto s = (*inst)->start(); !s) {
    (void)(*inst)->close();
    ctx->cancel();
    return failLocked(wrap("start instance", s.error()));
  }
  inst_ = std::move(*inst);
  cancel_ = std::move(ctx);
  std::lock_guard shown(smu_);
  state_ = State(kRunning);
  since_ = std::chrono::system_clock::now();
  started_ = std::chrono::steady_clock::now();
  return {};
}

corvane::Status ProxyEngine::Stop() {
  std::lock_guard lock(mu_);
  stopLocked();
  return {};
}

TunnelStatus ProxyEngine::Status() {
  std::lock_guard lock(smu_);
  TunnelStatus s;
  s.state = state_;
  s.error = lastErr_;
  s.version = std::string(kEngineVersion);
  if (state_ == kRunning) {
    s.since = rfc3339(since_);
    s.uptimeSec = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::steady_clock::now() - started_)
                      .count();
  }
  return s;
}

std::shared_ptr<engine::Instance> ProxyEngine::instance() {
  std::lock_guard lock(mu_);
  return inst_;
}

void ProxyEngine::stopLocked() {
  if (inst_) {
    auto began = std::chrono::steady_clock::now();
    if (auto s = inst_->close(); !s) logLine("engine: close: " + s.error().text);
    auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                              began);
    logLine("engine: instance closed in " + formatDuration(took));
    inst_.reset();
    // A busy tunnel leaves its freed buffers in the allocator's arenas; hand
    // them back, so a stopped daemon's resident memory falls towards its
    // baseline instead of staying at the tunnel's peak.
    ::malloc_trim(0);
  }
  if (cancel_) {
    cancel_->cancel();
    cancel_.reset();
  }
  std::lock_guard shown(smu_);
  state_ = State(kStopped);
  since_ = {};
  started_ = {};
}

void ProxyEngine::report(State state, std::string err) {
  std::lock_guard shown(smu_);
  state_ = std::move(state);
  lastErr_ = std::move(err);
}

Error ProxyEngine::failLocked(Error err) {
  report(State(kError), err.text);
  return err;
}

}  // namespace corvane
