// Request lines as a peer may send them: reading never crashes, and whatever
// is read writes back to text that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvaned/ipc.h"

namespace {

// An engine that does nothing, so dispatch runs its whole path.
class IdleEngine : public corvane::Engine {
 public:
  corvane::Status Start(std::string_view) override { return corvane::Error{"start refused"}; }
  corvane::TunnelStatus Status() override {
    corvane::TunnelStatus s;
    s.state = "stopped";
    return s;
  }
  corvane::Status Stop() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  static corvane::Server server(std::make_shared<IdleEngine>(), nullptr);
  auto resp = server.dispatch(line);
  if (!corvane::decodeResponse(corvane::encodeResponse(resp))) std::abort();

  auto req = corvane::decodeRequest(line);
  if (!req) return 0;
  auto text = corvane::encodeRequest(*req);
  if (!text) std::abort();  // configurations taken from a valid line are valid JSON
  auto again = corvane::decodeRequest(*text);
  if (!again || again->id != req->id || again->method != req->method ||
      again->candidates.size() != req->candidates.size() || again->killSwitch != req->killSwitch)
    std::abort();
  return 0;
}
