/*
 * Checks reachability by fetching URLs through the tunnel engine's "proxy" outbound. probeHTTP
 * repeats sweeps until one succeeds or the deadline passes. Each sweep runs one thread per URL,
 * and the threads report into a ResultQueue that the caller drains in arrival order. The endpoint
 * table is a function-local static guarded by endpointsMu.
 */
#include "corvaned/probe.h"

#include "corvaned/engine.h"

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/log.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kSweepDeadline = 3500ms;
constexpr auto kSweepPause = 700ms;

std::mutex endpointsMu;

// Returns a reference, so every reader and writer holds endpointsMu around it.
ProbeEndpoints& endpoints() {
  static ProbeEndpoints e{
      {CORVANE_CONNECTIVITY_URL, "https://" CORVANE_BACKEND_HOST "/v1/health"},
      "https://" CORVANE_BACKEND_HOST "/v1/probe?bytes=65536",
  };
  return e;
}

// Results of one sweep's requests; never blocks a sender.
class ResultQueue {
 public:
  // pending_ counts senders that have not yet pushed; next() ends only when it reaches zero, so
  // every started request, and every failed thread start, must push exactly once.
  explicit ResultQueue(size_t senders) : pending_(senders) {}

  void push(SweepResult answered) {
    std::lock_guard lock(mu_);
    results_.push_back(answered);
    --pending_;
    cv_.notify_one();
  }

  // The next result in arrival order, or none once every sender reported.
  std::optional<SweepResult> next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return read_ < results_.size() || pending_ == 0; });
    if (read_ < results_.size()) return results_[read_++];
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SweepResult> results_;
  size_t read_ = 0;
  size_t pending_;
};

}  // namespace

ProbeEndpoints probeEndpoints() {
  std::lock_guard lock(endpointsMu);
  return endpoints();
}

void setProbeEndpointsForTesting(ProbeEndpoints e) {
  std::lock_guard lock(endpointsMu);
  endpoints() = std::move(e);
}

std::vector<std::string> defaultProbeURLs() { return probeEndpoints().reachability; }

bool refusedByPeer(const Error& err) {
  std::string text = err.text;
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A write after the reset reports the broken pipe instead.
  return text.ends_with("connection refused") || text.ends_with("connection reset by peer") ||
         text.ends_with("broken pipe");
}

SweepResult sweep(const ContextPtr& ctx, const HttpsClient& client, const std::vector<std::string>& urls) {
  auto sweepCtx = Context::withTimeout(ctx, kSweepDeadline);
  ResultQueue queue(urls.size());
  std::vector<std::thread> tasks;
  tasks.reserve(urls.size());
  for (const auto& url : urls) {
    try {
      // The threads capture queue, client and sweepCtx by reference, so every thread must be
      // joined before this function returns.
      tasks.emplace_back([&, url] {
        auto resp = client.get(url, *sweepCtx);
        if (resp.ok() && (*resp)->status() > 0 && (*resp)->status() < 500) {
          queue.push(SweepResult::answered);
        } else {
          queue.push(!resp.ok() && refusedByPeer(resp.error()) ? SweepResult::refused : SweepResult::unanswered);
        }
      });
    } catch (const std::system_error& e) {
      // Without a thread the address counts as not answering.
      logLine(std::string("probe: no thread for a request: ") + e.what());
      queue.push(SweepResult::unanswered);
    }
  }
  // Starts at refused and drops to unanswered at the first such result. For example, refused,
  // unanswered, refused gives unanswered, while refused, refused gives refused. With no URLs the
  // result is unanswered.
  SweepResult result = urls.empty() ? SweepResult::unanswered : SweepResult::refused;
  while (auto r = queue.next()) {
    if (*r == SweepResult::answered) {
      result = SweepResult::answered;
      break;
    }
    if (*r == SweepResult::unanswered) result = SweepResult::unanswered;
  }
  // Threads still running after an early answer keep pushing into the queue, which stays alive
  // until the joins below.
  sweepCtx->cancel();  // aborts the requests still in flight
  for (auto& t : tasks) t.join();
  return result;
}

StreamDialer proxyDial(std::shared_ptr<engine::Instance> inst) {
  return [inst](const engine::Destination& dest, Context& ctx) { return inst->dialTcp(kProbeOutbound, dest, ctx); };
}

bool probeHTTP(const ContextPtr& ctx, const StreamDialer& dial, const std::vector<std::string>& urls,
               std::chrono::nanoseconds timeout) {
  auto probeCtx = Context::withTimeout(ctx, timeout);
  HttpsClient client(dial);
  while (!probeCtx->done()) {
    switch (sweep(probeCtx, client, urls)) {
      case SweepResult::answered:
        return true;
      case SweepResult::refused:
        return false;
      case SweepResult::unanswered:
        break;
    }
    // The loop condition re-checks the probe deadline after each pause.
    probeCtx->waitFor(kSweepPause);
  }
  return false;
}

// Reads the instance under the engine's lock and probes outside it.
bool ProxyEngine::Probe(const ContextPtr& ctx, const std::vector<std::string>& urls,
                        std::chrono::nanoseconds timeout) {
  std::shared_ptr<engine::Instance> inst;
  {
    std::lock_guard lock(mu_);
    // Copying the shared pointer keeps the instance alive for the probe after the lock is
    // released.
    inst = inst_;
  }
  if (!inst || !inst->hasOutbound(kProbeOutbound)) return false;
  return probeHTTP(ctx, proxyDial(std::move(inst)), urls, timeout);
}

}  // namespace corvane
