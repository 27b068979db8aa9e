// The kill switch's ties to the running system: the nftables firewall driven
// through the `nft` program, and the kernel's boot id.
#pragma once

#include <string>

#include "corvaned/killswitch.h"

namespace corvane {

// Installs, detects and removes the table "inet corvane_ks" by running "nft"
// (found through the search path) as a child process. The ruleset travels on
// the child's standard input; no argument is built from outside input.
class nftFirewall : public Firewall {
 public:
  Status Apply(const ksPolicy& policy) override;
  bool Present() override;
  Status Remove() override;
};

// The content of /proc/sys/kernel/random/boot_id without surrounding white
// space; empty when it cannot be read.
std::string bootID();

}  // namespace corvane
