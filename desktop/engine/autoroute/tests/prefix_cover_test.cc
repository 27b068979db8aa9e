/*
 * Table-driven check of coverPrefixes. Each case parses its include and exclude texts, runs one
 * family and compares the result as text. A failing case thus prints readable prefixes under its
 * name.
 */
#include "engine/autoroute/prefix_cover.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::engine::autoroute {
namespace {

// Turns each address/length text into an AddressPrefix, splitting at the slash.
std::vector<AddressPrefix> prefixes(const std::vector<std::string>& texts) {
  std::vector<AddressPrefix> out;
  for (const std::string& t : texts) {
    size_t slash = t.find('/');
    out.push_back({asio::ip::make_address(t.substr(0, slash)), std::stoi(t.substr(slash + 1))});
  }
  return out;
}

std::vector<std::string> texts(const std::vector<AddressPrefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.text());
  return out;
}

TEST(CoverPrefixes, MinimalCoverOfIncludeMinusExclude) {
  struct Case {
    std::string name;
    std::vector<std::string> include, exclude;
    bool v6;
    std::vector<std::string> want;
  };
  std::vector<Case> cases{
      {"default v4", {}, {}, false, {"0.0.0.0/0"}},
      {"default v6", {}, {}, true, {"::/0"}},
      {"other family only still means everything", {"fdfe::/16"}, {}, false, {"0.0.0.0/0"}},
      {"host bits dropped, overlaps merged", {"198.51.100.77/24", "198.51.100.0/25"}, {}, false,
       {"198.51.100.0/24"}},
      {"adjacent halves merge", {"198.51.100.0/25", "198.51.100.128/25"}, {}, false, {"198.51.100.0/24"}},
      {"hole in the middle", {"198.51.100.0/24"}, {"198.51.100.64/26"}, false,
       {"198.51.100.0/26", "198.51.100.128/25"}},
      {"exclude one host from everything", {}, {"203.0.113.5/32"}, false,
       {"0.0.0.0/1", "128.0.0.0/2", "192.0.0.0/5", "200.0.0.0/7", "202.0.0.0/8", "203.0.0.0/18",
        "203.0.64.0/19", "203.0.96.0/20", "203.0.112.0/24", "203.0.113.0/30", "203.0.113.4/32",
        "203.0.113.6/31", "203.0.113.8/29", "203.0.113.16/28", "203.0.113.32/27",
        "203.0.113.64/26", "203.0.113.128/25", "203.0.114.0/23", "203.0.116.0/22",
        "203.0.120.0/21", "203.0.128.0/17", "203.1.0.0/16", "203.2.0.0/15", "203.4.0.0/14",
        "203.8.0.0/13", "203.16.0.0/12", "203.32.0.0/11", "203.64.0.0/10", "203.128.0.0/9",
        "204.0.0.0/6", "208.0.0.0/4", "224.0.0.0/3"}},
      {"exclude covers all", {"198.51.100.0/24"}, {"198.51.0.0/16"}, false, {}},
      {"exclude at the top end", {}, {"255.255.255.255/32"}, false,
       {"0.0.0.0/1", "128.0.0.0/2", "192.0.0.0/3", "224.0.0.0/4", "240.0.0.0/5", "248.0.0.0/6",
        "252.0.0.0/7", "254.0.0.0/8", "255.0.0.0/9", "255.128.0.0/10", "255.192.0.0/11",
        "255.224.0.0/12", "255.240.0.0/13", "255.248.0.0/14", "255.252.0.0/15", "255.254.0.0/16",
        "255.255.0.0/17", "255.255.128.0/18", "255.255.192.0/19", "255.255.224.0/20",
        "255.255.240.0/21", "255.255.248.0/22", "255.255.252.0/23", "255.255.254.0/24",
        "255.255.255.0/25", "255.255.255.128/26", "255.255.255.192/27", "255.255.255.224/28",
        "255.255.255.240/29", "255.255.255.248/30", "255.255.255.252/31", "255.255.255.254/32"}},
      {"v6 exclude first half", {}, {"::/1"}, true, {"8000::/1"}},
      {"v6 private hole", {"fc00::/7"}, {"fd00::/8"}, true, {"fc00::/8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto include = prefixes(c.include), exclude = prefixes(c.exclude);
    // Comparing vectors checks order as well, so the cover must come out in ascending address
    // order.
    EXPECT_EQ(texts(coverPrefixes(include, exclude, c.v6)), c.want);
  }
}

}  // namespace
}  // namespace corvane::engine::autoroute
