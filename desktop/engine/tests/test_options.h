// Small builders for instance options in tests, so a case reads as the
// document it stands for.
#pragma once

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/options/options.h"

namespace corvane::testing {

using engine::AddressPrefix;
using engine::DialOptions;
using engine::IpAddress;
using engine::IpFamily;
using engine::Options;
using engine::OutboundOptions;

// Text is parsed as IPv4 first, and only text that is not an IPv4 address is parsed as IPv6 and
// tagged v6; the original string is kept in text either way.
inline IpAddress ip(const std::string& text) {
  IpAddress a;
  a.text = text;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.family = IpFamily::v4;
  } else {
    ::inet_pton(AF_INET6, text.c_str(), a.bytes.data());
    a.family = IpFamily::v6;
  }
  return a;
}

inline AddressPrefix prefix(const std::string& text) {
  size_t slash = text.find('/');
  AddressPrefix p;
  p.address = ip(text.substr(0, slash));
  p.length = static_cast<uint8_t>(std::stoi(text.substr(slash + 1)));
  p.text = text;
  return p;
}

// The type string and the payload are set together so they always agree; the dial options are
// passed through, and the payload's last two fields get "" and 0.
inline OutboundOptions direct(std::string tag, DialOptions dial = {}) {
  return OutboundOptions{"direct", std::move(tag), engine::DirectOutbound{std::move(dial), "", 0}};
}

inline OutboundOptions block(std::string tag) {
  return OutboundOptions{"block", std::move(tag), engine::BlockOutbound{}};
}

// def is passed through as given, so leaving it out puts an empty default into the selector
// options.
inline OutboundOptions selector(std::string tag, std::vector<std::string> members,
                                std::string def = "") {
  return OutboundOptions{"selector", std::move(tag),
                         engine::SelectorOutbound{std::move(members), std::move(def), false}};
}

// Each address goes through prefix(), so every entry needs a /length; without an mtu argument the
// device asks for 65535.
inline engine::Inbound tun(std::string name, std::vector<std::string> addresses,
                           uint32_t mtu = 65535) {
  engine::Inbound in;
  in.type = "tun";
  in.tun.interface_name = std::move(name);
  for (const auto& a : addresses) in.tun.address.push_back(prefix(a));
  in.tun.mtu = mtu;
  return in;
}

// The options are returned as a shared pointer to const, the form Instance::create and
// createInstance take here; inbounds default to none.
inline std::shared_ptr<const Options> options(std::vector<OutboundOptions> outbounds,
                                              std::vector<engine::Inbound> inbounds = {}) {
  auto o = std::make_shared<Options>();
  o->outbounds = std::move(outbounds);
  o->inbounds = std::move(inbounds);
  return o;
}

}  // namespace corvane::testing
