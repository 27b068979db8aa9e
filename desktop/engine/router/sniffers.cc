#include <array>

#include "engine/router/sniff.h"

namespace corvane::engine {
namespace {

// Strict sniffers first: DNS must win over the looser checks behind it, since
// hijack-dns depends on it, and NTP's check is the loosest of all.
constexpr std::array<NamedSniffer, 6> kStream = {{{"tls", sniffTls},
                                                  {"http", sniffHttp},
                                                  {"dns", sniffDnsStream},
                                                  {"bittorrent", sniffBittorrent},
                                                  {"ssh", sniffSsh},
                                                  {"rdp", sniffRdp}}};
constexpr std::array<NamedSniffer, 6> kDatagram = {{{"quic", sniffQuic},
                                                    {"dns", sniffDns},
                                                    {"stun", sniffStun},
                                                    {"dtls", sniffDtls},
                                                    {"bittorrent", sniffBittorrentDatagram},
                                                    {"ntp", sniffNtp}}};

}  // namespace

std::span<const NamedSniffer> streamSniffers() { return kStream; }
std::span<const NamedSniffer> datagramSniffers() { return kDatagram; }

}  // namespace corvane::engine
