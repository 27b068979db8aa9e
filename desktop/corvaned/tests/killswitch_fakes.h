// A firewall double for the kill switch's logic without nft.
#pragma once

#include <optional>

#include "corvaned/killswitch.h"

namespace corvane::nstest {

// Records what the kill switch asks of the firewall; a table is "installed"
// between a successful Apply and Remove.
struct FakeFirewall : Firewall {
  bool installed = false;
  std::optional<ksPolicy> last;
  int applies = 0, removes = 0;
  std::optional<Error> applyErr, removeErr;

  Status Apply(const ksPolicy& p) override {
    applies++;
    if (applyErr) return *applyErr;
    installed = true;
    last = p;
    return {};
  }
  bool Present() override { return installed; }
  Status Remove() override {
    removes++;
    if (removeErr) return *removeErr;
    installed = false;
    return {};
  }
};

}  // namespace corvane::nstest
