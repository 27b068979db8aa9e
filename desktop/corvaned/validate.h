// The admission check that every tunnel configuration passes before it
// reaches the privileged engine or the kill switch.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/result.h"

namespace corvane {

// Largest admitted document, in bytes as it arrived.
inline constexpr size_t kMaxConfigBytes = 262144;

// Admits only TUN inbounds, the outbound kinds the engine should offer, no
// endpoints or services, a clash_api that listens on loopback only and no
// v2ray_api. The error names the first rule the document breaks.
Status validateConfig(std::string_view document);

}  // namespace corvane
