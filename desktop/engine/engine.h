// The tunnel engine as the daemon sees it: parse a configuration document,
// build an instance from it, start and close it, and open streams through
// one of its outbounds. Everything here is safe to call from plain threads;
// the engine's own I/O runs on its event loop behind these calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/result.h"

namespace corvane::engine {

// "name-version": the text the daemon reports as its engine version.
std::string_view versionText();

struct Options;  // options/options.h

// Reads a whole document into typed options. An error reads "<path>: <text>"
// in the format's own wording, e.g. `outbounds[1].tls: json: unknown field "foo"`.
Result<std::shared_ptr<const Options>> parseOptions(std::string_view document);

// Where a connection goes: a domain name (passed on unresolved) or an IP
// literal, and a port.
struct Destination {
  std::string host;
  uint16_t port = 0;
  // Dialled for a connection that came in through an inbound, rather than
  // for the engine's own work (probes, lookups, downloads).
  bool fromInbound = false;
  // Route options for an outbound that dials the destination itself: its
  // happy-eyeballs delay (0: the dial fields'), and a UDP socket connected to
  // it, which then takes replies from that peer only.
  std::chrono::nanoseconds fallbackDelay{0};
  bool udpConnect = false;
};

// A byte stream through an outbound, driven by blocking calls. Every wait ends
// with the context's error as soon as the context is done.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to buf.size() bytes; 0 means the peer closed its side.
  virtual Result<size_t> read(std::span<std::byte> buf, Context& ctx) = 0;
  virtual Status write(std::span<const std::byte> data, Context& ctx) = 0;
  // Aborts pending reads and writes and releases the connection.
  virtual void close() = 0;
};

class Instance {
 public:
  // Builds an instance and runs the semantic checks (tags, references,
  // addresses). The instance's background work ends when ctx is done. The
  // cache file and local rule sets (rule-sets/...) are files below
  // stateDir, the host's own directory; without one, a document that names
  // either fails to start.
  static Result<std::unique_ptr<Instance>> create(std::shared_ptr<const Options> options,
                                                  ContextPtr ctx, std::string stateDir = {});
  virtual ~Instance() = default;

  // Brings up the TUN device and the outbounds.
  virtual Status start() = 0;
  // Brings everything down and releases the device; safe to call twice.
  virtual Status close() = 0;

  virtual bool hasOutbound(std::string_view tag) const = 0;
  // Opens a TCP stream to dest through the outbound tagged tag.
  virtual Result<std::unique_ptr<Stream>> dialTcp(std::string_view tag, const Destination& dest,
                                                  Context& ctx) = 0;
};

}  // namespace corvane::engine
