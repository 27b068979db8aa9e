// Whether the network still reaches the candidates' servers: TCP connects
// from sockets that carry the engine's routing mark, so they neither enter a
// tunnel that may be dead nor meet the kill switch's block. It tells a lost
// network from a lost server.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/context.h"
#include "corvaned/killswitch.h"

namespace corvane {

// The servers of the configurations' vless outbounds that are written as
// addresses. Names are not looked up (there may be no resolver to ask while
// the tunnel is down); hysteria2 servers listen on UDP, where a silent server
// and a silent network look alike.
std::vector<NodeAddr> literalServers(const std::vector<std::string>& configs);

// The server addresses of every outbound of config, whatever its protocol,
// that names its server by address: the hosts a candidate depends on.
std::vector<IPAddr> serverAddresses(const std::string& config);

// True when any of nodes (at most the first 16) answers a TCP connect on its
// first port within timeout; a refusal counts, since it comes from the host.
// False at once when ctx ends.
bool anyServerAnswers(const ContextPtr& ctx, const std::vector<NodeAddr>& nodes, uint32_t mark,
                      std::chrono::milliseconds timeout);

}  // namespace corvane
