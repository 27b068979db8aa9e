// ClientHello fragmentation: networks that filter on the server name look for
// it whole in one TCP segment or one TLS record. A Conn under a TLS client
// cuts each ClientHello inside the server name, into several records, several
// segments, or both: the first, and the second one after a HelloRetryRequest.
// Every byte after the hellos passes unchanged.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "engine/outbound/outbound.h"

namespace corvane::engine {

struct HelloFragmentOptions {
  bool segments = false;  // send the pieces as separate TCP segments; default false
  bool records = false;   // carry the pieces in separate TLS records; default false
  // Wait between segments when the kernel cannot say when one was acknowledged;
  // also the longest wait for that acknowledgement.
  std::chrono::nanoseconds fallbackDelay{std::chrono::milliseconds(500)};
};

// A hello flight cut as options say: one piece per segment to send. A flight
// that is not one whole ClientHello record, after any ChangeCipherSpec
// records, comes back as a single piece.
std::vector<std::vector<std::byte>> splitClientHello(std::span<const std::byte> flight,
                                                     const HelloFragmentOptions& options);

// Wraps inner so that its first write is sent as splitClientHello says.
std::unique_ptr<Conn> fragmentClientHello(std::unique_ptr<Conn> inner,
                                          HelloFragmentOptions options);

}  // namespace corvane::engine
