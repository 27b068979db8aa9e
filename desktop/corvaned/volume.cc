/*
 * Checks that a larger download gets through the engine's probe outbound. ProbeVolume copies the
 * running instance under the lock, then probeVolumeHTTP fetches the volume endpoint under a
 * deadline and sorts the outcome into OK, stalled or refused.
 */
#include "corvaned/volume.h"

#include <array>

#include "corvaned/engine.h"
#include "corvaned/probe.h"

namespace corvane {

volumeResult probeVolumeHTTP(const ContextPtr& ctx, const StreamDialer& dial, const std::string& url,
                             size_t wanted, std::chrono::nanoseconds timeout) {
  auto volumeCtx = Context::withTimeout(ctx, timeout);
  HttpsClient client(dial);
  auto resp = client.get(url, *volumeCtx);
  if (!resp) return volumeResult::volumeStalled;
  int status = (*resp)->status();
  if (status >= 400 && status <= 499) return volumeResult::volumeRefused;
  if (status != 200) return volumeResult::volumeStalled;
  size_t total = 0;
  std::array<std::byte, 16384> buf;
  for (;;) {
    auto n = (*resp)->readBody(buf, *volumeCtx);
    // A read error, the deadline and the end of the body all stop counting; only the byte total
    // then decides the result.
    if (!n || *n == 0) break;
    total += *n;
  }
  return total >= wanted ? volumeResult::volumeOK : volumeResult::volumeStalled;
}

volumeResult ProxyEngine::ProbeVolume(const ContextPtr& ctx, std::chrono::nanoseconds timeout) {
  std::shared_ptr<engine::Instance> inst;
  {
    std::lock_guard lock(mu_);
    // Copying the shared pointer keeps the instance alive after the lock is released.
    inst = inst_;
  }
  if (!inst || !inst->hasOutbound(kProbeOutbound)) return volumeResult::volumeStalled;
  return probeVolumeHTTP(ctx, proxyDial(std::move(inst)), probeEndpoints().volume, kVolumeBytes, timeout);
}

}  // namespace corvane
