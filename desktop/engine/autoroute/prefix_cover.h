// Turns "these networks, minus those" into the shortest list of prefixes
// that covers exactly the difference: how route_address and
// route_exclude_address become routes.
#pragma once

#include <span>
#include <vector>

#include "engine/stack/address_prefix.h"

namespace corvane::engine::autoroute {

using stack::AddressPrefix;

// Only prefixes of the given family count; an include without any of the
// family means the family's whole address space. Host bits of the inputs are ignored.
std::vector<AddressPrefix> coverPrefixes(std::span<const AddressPrefix> include,
                                         std::span<const AddressPrefix> exclude, bool v6);

}  // namespace corvane::engine::autoroute
