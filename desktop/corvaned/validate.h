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
// endpoints or services, a clash_api that listens on loopback only, no
// v2ray_api, and files only below the state directory: the cache file as
// a "*.db" name, local rule sets below rule-sets/. The document is read as
// the engine reads it (keys without regard to case, the last one winning),
// and the rules hold for the options the engine will run from it. The error
// names the first rule the document breaks.
Status validateConfig(std::string_view document);

}  // namespace corvane
