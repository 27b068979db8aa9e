// The volume probe: one 64 KiB HTTPS download from the backend through the
// tunnel, catching paths that pass small exchanges but stall once a transfer
// grows past a few kilobytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/context.h"
#include "corvaned/https_client.h"

namespace corvane {

enum class volumeResult {
  volumeOK = 0,       // 200 and at least the wanted bytes arrived
  volumeStalled = 1,  // anything else that is not a 4xx answer
  volumeRefused = 2,  // a 4xx answer: the backend cannot tell, the check is inconclusive
};

class VolumeProber {
 public:
  virtual ~VolumeProber() = default;
  virtual volumeResult ProbeVolume(const ContextPtr& ctx, std::chrono::nanoseconds timeout) = 0;
};

inline constexpr size_t kVolumeBytes = 65536;

// Downloads url, counting body bytes until its end, an error or the deadline.
volumeResult probeVolumeHTTP(const ContextPtr& ctx, const StreamDialer& dial, const std::string& url,
                             size_t wanted, std::chrono::nanoseconds timeout);

}  // namespace corvane
