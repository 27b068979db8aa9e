// The server's bytes after the VLESS response: the vision unpadder and the
// inner-TLS detection take them as they come. No input may crash them, the
// content never outgrows the input, and splitting the input anywhere gives
// the same content.
#include <cstdint>
#include <vector>

#include "engine/outbound/vless/vision_padding.h"

using namespace corvane::engine::vless;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the split point; the id is the first 16 bytes after it.
  size_t cut = data[0];
  auto in = std::as_bytes(std::span(data + 1, size - 1));
  UserId id{};
  for (size_t i = 0; i < id.size() && i < in.size(); i++) id[i] = static_cast<uint8_t>(in[i]);
  VisionUnpadder whole(id), split(id);
  std::vector<std::byte> a, b;
  auto sa = whole.feed(in, a);
  cut = std::min(cut, in.size());
  auto sb = split.feed(in.first(cut), b);
  if (sb) sb = split.feed(in.subspan(cut), b);
  if (sa.ok() != sb.ok()) __builtin_trap();
  if (sa && (a != b || whole.phase() != split.phase())) __builtin_trap();
  if (a.size() > in.size()) __builtin_trap();
  VisionTraffic t;
  visionFilter(t, in);
  visionFilter(t, a);
  onlyApplicationData(in);
  for (auto piece : visionSplit(in))
    if (piece.size() > kVisionBlockMax - 21) __builtin_trap();
  return 0;
}
