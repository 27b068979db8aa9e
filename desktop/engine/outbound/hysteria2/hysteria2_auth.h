// The authentication request on a new connection, the server's answer, and
// the send rate both sides' bandwidth figures give.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace corvane::engine::hysteria2 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The request is POST https://hysteria/auth with these fields.
inline constexpr std::string_view kAuthAuthority = "hysteria";
inline constexpr std::string_view kAuthPath = "/auth";
inline constexpr int kAuthOk = 233;

// hysteria-auth, hysteria-cc-rx (receive rate in bytes/s, 0 = unknown) and a
// random hysteria-padding of 256 to 2047 characters.
HeaderList authHeaders(std::string_view password, uint64_t receiveRate);

struct AuthResult {
  bool udp = false;         // the server relays UDP
  bool serverAuto = false;  // the server leaves congestion control to the client
  uint64_t serverRate = 0;  // the server's receive rate in bytes/s; 0 = unlimited
};
// Any status but 233 means the password was refused.
Result<AuthResult> evaluateAuth(int status, const HeaderList& headers);

// Mbit/s as the format writes bandwidth, in bytes/s.
constexpr uint64_t mbpsToBytes(uint32_t mbps) { return uint64_t{mbps} * 125000; }

// Fixed send rate in bytes/s for the connection: the smaller of the client's
// upload and the server's receive rate; 0 means adaptive congestion control.
uint64_t sendRate(uint64_t clientUp, const AuthResult& auth);

}  // namespace corvane::engine::hysteria2
