/*
 * Tests the binary rule-set reader against the source reader. Rules are parsed from source JSON,
 * encoded by the test encoder in srs_writer.h or laid out by hand as bytes, and decoded with
 * readRuleSetBinary. They are then compared field by field with what readRuleSetSource gives for
 * the expected document. The cases cover a round trip, a hand-written succinct trie, ranges split
 * into prefixes, a table of malformed files with their exact error texts, and reading through
 * readRuleSet and readRuleSetFile. Expected values always come from the source reader, so the two
 * readers are checked against each other rather than against hand-built Rule structs.
 */
#include "engine/router/rule_set_binary.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/router/rule_set_file.h"
#include "engine/router/succinct_trie.h"
#include "engine/tests/srs_writer.h"
#include "engine/tests/temp_dir.h"

namespace corvane::engine {
namespace {

using namespace std::string_literals;

// Reinterprets the string's characters as unsigned bytes, so the tests can keep binary files in
// std::string literals with the s suffix, embedded zero bytes included.
Result<std::vector<Rule>> decode(std::string_view file) {
  return readRuleSetBinary({reinterpret_cast<const uint8_t*>(file.data()), file.size()});
}

// Wraps the bare rules array in a source document carrying the given version, so each case names
// only its rules. A parse failure is recorded as a non-fatal failure naming the input, and an
// empty vector comes back, so the caller's size check reports a mismatch instead of dereferencing
// a failed result.
std::vector<Rule> sourceRules(std::string_view rules, int version = 3) {
  auto r = readRuleSetSource(R"({"version": )" + std::to_string(version) + R"(, "rules": )" +
                             std::string(rules) + "}");
  EXPECT_TRUE(r) << r.error().text << " in " << rules;
  return r ? *r : std::vector<Rule>{};
}

// Prefixes are compared by their text alone, which keeps mismatches readable in the failure
// output.
std::vector<std::string> texts(const std::vector<AddressPrefix>& prefixes) {
  std::vector<std::string> out;
  for (const AddressPrefix& p : prefixes) out.push_back(p.text);
  return out;
}

// Compares two rule lists pair by pair and recurses into logical rules with a growing path such as
// rules[1].rules[0], so each message says where the difference is. ASSERT_EQ on the size returns
// from this call only, so a nested size mismatch stops that branch while the sibling rules are
// still compared.
void expectSameRules(const std::vector<Rule>& got, const std::vector<Rule>& want,
                     const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (size_t i = 0; i < got.size(); i++) {
    std::string at = where + ".rules[" + std::to_string(i) + "]";
    const Rule &g = got[i], &w = want[i];
    EXPECT_EQ(g.kind, w.kind) << at;
    EXPECT_EQ(g.mode, w.mode) << at;
    EXPECT_EQ(g.invert, w.invert) << at;
    // The list fields are checked one by one before the whole match, so a failure names the field
    // that differs.
    EXPECT_EQ(g.match.domain, w.match.domain) << at;
    EXPECT_EQ(g.match.domain_suffix, w.match.domain_suffix) << at;
    EXPECT_EQ(texts(g.match.ip_cidr), texts(w.match.ip_cidr)) << at;
    EXPECT_EQ(texts(g.match.source_ip_cidr), texts(w.match.source_ip_cidr)) << at;
    // Catches every match field not listed above, such as ports, query types or process fields, at
    // the cost of a less specific message.
    EXPECT_TRUE(g.match == w.match) << at << ": other match fields differ";
    expectSameRules(g.rules, w.rules, at);
  }
}

// Rules compiled by the test encoder come back as the source reader reads the
// equivalent source document: domains in trie order (names sorted back to
// front) and IP ranges as the fewest covering prefixes.
TEST(RuleSetBinary, RoundTripsWhatTheSourceFormatHolds) {
  struct Case {
    std::string name;
    int version;
    std::string rules, expected;  // expected empty: the rules themselves
  };
  const std::vector<Case> cases = {
      {"exact names and both suffix forms", 3,
       R"([{"domain": ["b.example", "a.example"], "domain_suffix": [".c.example", "example.net"]}])",
       R"([{"domain": ["a.example", "b.example"], "domain_suffix": [".c.example", "example.net"]}])"},
      {"a plain suffix before version 2 is the name plus its subdomains", 1,
       R"([{"domain_suffix": ["example.net"]}])",
       R"([{"domain": ["example.net"], "domain_suffix": [".example.net"]}])"},
      {"names sharing the trie with keywords and expressions", 2,
       R"([{"domain": ["example.org"], "domain_suffix": ["org"], "domain_keyword": ["ads", "track"],
            "domain_regex": ["^cdn[0-9]+\\.example\\.org$"]}])",
       R"([{"domain": ["example.org"], "domain_suffix": ["org"], "domain_keyword": ["ads", "track"],
            "domain_regex": ["^cdn[0-9]+\\.example\\.org$"]}])"},
      {"prefixes merge and split again", 3,
       R"([{"ip_cidr": ["198.51.100.128/25", "2001:db8:8000::/33", "198.51.100.0/25", "192.0.2.7",
                        "2001:db8::/33", "198.51.100.3/32"],
            "source_ip_cidr": ["203.0.113.9/32", "203.0.113.64/26"]}])",
       R"([{"ip_cidr": ["192.0.2.7/32", "198.51.100.0/24", "2001:db8::/32"],
            "source_ip_cidr": ["203.0.113.9/32", "203.0.113.64/26"]}])"},
      {"a range that is no prefix", 3,
       R"([{"ip_cidr": ["192.0.2.5/32", "192.0.2.6/31", "192.0.2.8/29", "192.0.2.16/30", "192.0.2.20/32",
                        "2001:db8::ffff/128", "2001:db8::1:0/128"]}])",
       ""},
      {"host bits in a prefix", 3, R"([{"ip_cidr": ["192.0.2.77/24"]}])",
       R"([{"ip_cidr": ["192.0.2.0/24"]}])"},
      {"ports and port ranges", 3,
       R"([{"port": [443, 80], "port_range": ["1000:2000", ":99", "60000:"],
            "source_port": [53], "source_port_range": ["5000:5001"]}])",
       ""},
      {"query types, networks and invert", 3,
       R"([{"query_type": ["A", "AAAA", 65], "network": ["tcp", "udp"], "invert": true}, {}])", ""},
      {"logical rules nest with their own invert", 3,
       R"([{"type": "logical", "mode": "or", "rules": [
             {"domain": "a.example"},
             {"type": "logical", "mode": "and", "invert": true,
              "rules": [{"port": 443}, {"network": "udp", "invert": true}]}]},
           {"type": "logical", "mode": "and", "rules": [{"domain_suffix": ".example"}]}])",
       ""},
      {"fields this engine reads but never matches", 3,
       R"([{"process_name": ["curl"], "process_path": ["/usr/bin/curl"], "process_path_regex": ["^/usr/"],
            "package_name": ["com.example.app"], "wifi_ssid": ["home"], "wifi_bssid": ["00:11:22:33:44:55"],
            "network_type": ["wifi", "cellular", "ethernet", "other"], "network_is_expensive": true,
            "network_is_constrained": true}])",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are read with the case's version, because the source reader interprets a plain
    // suffix differently before version 2.
    auto rules = sourceRules(c.rules, c.version);
    auto want = sourceRules(c.expected.empty() ? c.rules : c.expected, c.version);
    // The case's version is also written into the encoded file, so the decoder reads it under the
    // same version as the source.
    auto got = decode(srs::encode(rules, static_cast<uint8_t>(c.version)));
    ASSERT_TRUE(got) << got.error().text;
    expectSameRules(*got, want, c.name);
  }
}

// Written out by hand: exact "a.cn", suffix "cn" (v2 '\n' mark) and ".b.cn"
// ('\r' mark). Level order: root -n-> 1 -c-> 2, node 2 -'\n'-> 3 and -'.'->
// 4, node 4 -a-> 5 and -b-> 6, 6 -'.'-> 7 -'\r'-> 8. Keys end at 3, 5 and 8.
const std::string kTrie = std::string("\x01", 1) +            // reserved
                          "\x01" + std::string("\0\0\0\0\0\0\x01\x28", 8) +  // leaves 3, 5, 8
                          "\x01" + std::string("\0\0\0\0\0\x01\xac\xca", 8) +
                          // label bitmap 01 01 001 1 001 1 01 01 1, bit 0 first
                          "\x08" + "nc\n.ab.\r";

// Fills a SuccinctTrie with the same leaf, bitmap and label values as kTrie and walks its keys. It
// then checks that the test encoder produces kTrie byte for byte from those keys. Finally it wraps
// kTrie in a rule body and decodes it under versions 2 and 1, then decodes a one-key trie under
// version 3.
TEST(RuleSetBinary, ReadsAHandWrittenTrie) {
  std::vector<std::string> keys;
  SuccinctTrie trie;
  // 0x128 sets bits 3, 5 and 8 (8 + 32 + 256), the nodes where the comment above kTrie says keys
  // end.
  trie.leaves = {0x128};
  // 0x1acca read from bit 0 up gives 0 1 0 1 0 0 1 1 0 0 1 1 0 1 0 1 1, the label bitmap written
  // out above kTrie.
  trie.labelBitmap = {0x1acca};
  trie.labels = "nc\n.ab.\r";
  auto walked = forEachTrieKey(trie, 64, [&](std::string_view key) -> Status {
    keys.emplace_back(key);
    return {};
  });
  ASSERT_TRUE(walked) << walked.error().text;
  // Keys come out as stored, reversed with their marks, in level order: the shortest key "nc\n"
  // first, then "nc.a" and "nc.b.\r". Reversed, these are "cn", "a.cn" and ".b.cn".
  EXPECT_EQ(keys, (std::vector<std::string>{"nc\n", "nc.a", "nc.b.\r"}));
  EXPECT_EQ(srs::trie(keys), kTrie) << "the test encoder lays the trie out the same way";

  // The bytes before and after kTrie frame it as a single rule; the source text passed to
  // expectSameRules below spells out what that rule must decode to.
  std::string body = "\x01\x00\x09\x01\x01\xbb\x02"s + kTrie + "\xff\x00"s;
  // Under version 2, the '\n' key is the suffix "cn", which also covers the bare name, and the
  // '\r' key is the dotted suffix ".b.cn".
  auto got = decode(srs::file(body, 2));
  ASSERT_TRUE(got) << got.error().text;
  expectSameRules(*got,
                  sourceRules(R"([{"port": 443, "domain": "a.cn", "domain_suffix": ["cn", ".b.cn"]}])", 2),
                  "hand-written");

  // Version 1 has no '\n' mark: that key is an (unmatchable) exact name.
  auto first = decode(srs::file(body, 1));
  ASSERT_TRUE(first) << first.error().text;
  // Reversed, "nc\n" becomes "\ncn" and is kept among the exact names.
  EXPECT_EQ(first->at(0).match.domain, (std::vector<std::string>{"\ncn", "a.cn"}));
  EXPECT_EQ(first->at(0).match.domain_suffix, std::vector<std::string>{".b.cn"});

  // A '\r' suffix stored without its dot still means subdomains only.
  auto undotted = decode(srs::file("\x01\x00\x02"s + srs::trie({"ten\r"}) + "\xff\x00"s, 3));
  ASSERT_TRUE(undotted) << undotted.error().text;
  // "ten\r" reversed is "net" with the subdomain-only mark, so the decoder reports it with a
  // leading dot.
  EXPECT_EQ(undotted->at(0).match.domain_suffix, std::vector<std::string>{".net"});
}

TEST(RuleSetBinary, RangesBecomeTheFewestCoveringPrefixes) {
  struct Case {
    std::string first, last;
    std::vector<std::string> prefixes;  // all of them, or the first ones and the last
    size_t count = 0;                   // how many in all; 0 = prefixes.size()
  };
  // The last range runs from 8000:: up to one below the top address, so it cannot use 8000::/1. It
  // takes /2, /3, /4 and so on down to a lone /128, one prefix per length from 2 to 128, which is
  // 127 in all. Only the first three and the last are listed.
  const std::vector<Case> cases = {
      {"192.0.2.5", "192.0.2.20",
       {"192.0.2.5/32", "192.0.2.6/31", "192.0.2.8/29", "192.0.2.16/30", "192.0.2.20/32"}},
      {"203.0.113.255", "203.0.114.0", {"203.0.113.255/32", "203.0.114.0/32"}},
      {"0.0.0.0", "255.255.255.255", {"0.0.0.0/0"}},
      {"255.255.255.254", "255.255.255.255", {"255.255.255.254/31"}},
      {"2001:db8::ffff", "2001:db8::1:0", {"2001:db8::ffff/128", "2001:db8::1:0/128"}},
      {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", {"::/0"}},
      {"8000::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe",
       {"8000::/2", "c000::/3", "e000::/4", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/128"}, 127},
  };
  // Turns an address into its 4 or 16 network-order bytes; a colon in the text selects IPv6.
  auto bytes = [](const std::string& text) {
    bool v6 = text.find(':') != std::string::npos;
    std::string out(v6 ? 16 : 4, '\0');
    EXPECT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), out.data()), 1) << text;
    return out;
  };
  for (const Case& c : cases) {
    std::string body = "\x01\x00\x06"s + srs::ipSet({{bytes(c.first), bytes(c.last)}}) + "\xff\x00"s;
    auto got = decode(srs::file(body, 3));
    ASSERT_TRUE(got) << c.first << ": " << got.error().text;
    auto prefixes = texts(got->at(0).match.ip_cidr);
    // When a case lists only some prefixes and the full count matches, the middle of the result is
    // cut so that the first prefixes.size() - 1 entries and the very last remain. With 127 results
    // and 4 listed, entries 3 through 125 are erased. Any other count falls through to the size
    // assertion.
    if (c.count != 0 && prefixes.size() == c.count) {
      prefixes.erase(prefixes.begin() + c.prefixes.size() - 1, prefixes.end() - 1);
    } else {
      ASSERT_EQ(prefixes.size(), c.prefixes.size()) << c.first << " - " << c.last;
    }
    EXPECT_EQ(prefixes, c.prefixes) << c.first << " - " << c.last;
  }
}

// Wraps the bytes of a single rule into a complete file of the given version, so each malformed
// case writes only the rule under test.
std::string oneRule(std::string_view rule, uint8_t version = 3) {
  return srs::file("\x01"s + std::string(rule), version);
}

// Builds depth logical rules, each holding the next as its only member, around an innermost
// default rule.
std::string nested(int depth) {
  if (depth == 0) return "\x00\xff\x00"s;
  return "\x01\x00\x01"s + nested(depth - 1) + "\x00"s;
}

// Each case feeds decode a broken file and expects failure with exactly the given text. Errors
// found inside a rule are prefixed with that rule's path.
TEST(RuleSetBinary, RefusesMalformedInputCleanly) {
  // A valid file whose first four bytes are the magic and the version byte, so cases can put a
  // different header in front of good.substr(4).
  std::string good = srs::encode(sourceRules(R"([{"domain": ["a.example"], "port": 443}])"), 3);
  // 64 << 20 is 67108864, so this buffer is one byte more than 64 MiB of zeros; it is used to
  // check that the size limit applies after inflation.
  std::string bomb(size_t(64 << 20) + 1, '\0');
  // rules[0] followed by 32 nested .rules[0] is where nested(40) must be refused, well before its
  // innermost rule.
  std::string deepPath = "rules[0]";
  for (int i = 0; i < 32; i++) deepPath += ".rules[0]";
  // 1100 bytes, longer than any domain name the reader accepts as a trie key.
  std::string longKey(1100, 'a');

  struct Case {
    std::string name, file, error;
  };
  const std::vector<Case> cases = {
      {"empty file", "", "bad magic"},
      {"bad magic", "SRX\x01" + good.substr(4), "bad magic"},
      {"no version", "SRS", "unexpected end of data"},
      {"version 4", "SRS\x04" + good.substr(4), "unsupported version: 4"},
      {"version 0", "SRS\x00"s + good.substr(4), "unsupported version: 0"},
      {"truncated zlib", good.substr(0, good.size() - 3), "zlib: truncated stream"},
      {"not zlib", "SRS\x03garbage", "zlib: incorrect header check"},
      {"inflates past the cap", srs::file(bomb, 3), "rule set too large"},
      {"rule count beyond data", srs::file("\x64\x00\xff\x00"s, 3), "count beyond data"},
      {"rules charged before allocating", srs::file("\xe0\xa7\x12"s + std::string(900000, '\0'), 3),
       "rule set too large"},
      {"rule cut short", srs::file("\x01\x00\x09\x00"s, 3), "rules[0]: unexpected end of data"},
      {"string beyond data", oneRule("\x00\x03\x01\x32" "abc"s), "rules[0]: unexpected end of data"},
      {"u16 list beyond data", oneRule("\x00\x09\x05\x01\xbb\xff\x00"s), "rules[0]: count beyond data"},
      {"IP range count beyond data", oneRule("\x00\x06\x01\x00\x00\x01\x00\x00\x00\x00\x00\xff\x00"s),
       "rules[0]: count beyond data"},
      {"unknown IP set version", oneRule("\x00\x06\x02"s + std::string(8, '\0') + "\xff\x00"s),
       "rules[0]: unknown IP set version: 2"},
      {"IP range of two families",
       oneRule("\x00\x06"s + srs::ipSet({{"\xc0\x00\x02\x01"s, std::string(16, '\1')}}) + "\xff\x00"s),
       "rules[0]: bad IP range"},
      {"IP range backwards",
       oneRule("\x00\x06"s + srs::ipSet({{"\xc0\x00\x02\x09"s, "\xc0\x00\x02\x01"s}}) + "\xff\x00"s),
       "rules[0]: bad IP range"},
      {"IP address of 5 bytes",
       oneRule("\x00\x06"s + srs::ipSet({{"\xc0\x00\x02\x01\x00"s, "\xc0\x00\x02\x09\x00"s}}) + "\xff\x00"s),
       "rules[0]: bad IP range"},
      {"trie label no edge leads to",  // bitmap 0 1 1 1 with labels "ab"
       oneRule("\x00\x02\x01\x00\x01"s + std::string(7, '\0') + "\x0e\x02" "ab\xff\x00"s),
       "rules[0]: bad domain trie"},
      {"trie edge back to an earlier node",  // bitmap 0 1 1 0 1: node 2 names itself as child
       oneRule("\x00\x02\x01\x01"s + std::string(7, '\0') + "\x04\x01"s + std::string(7, '\0') +
               "\x16\x02" "ab\xff\x00"s),
       "rules[0]: bad domain trie"},
      {"trie edge back to the node itself",  // bitmap 1 0 1 1
       oneRule("\x00\x02\x01\x00\x01"s + std::string(7, '\0') + "\x0d\x01" "a\xff\x00"s),
       "rules[0]: bad domain trie"},
      {"trie leaf past the last node",
       oneRule("\x00\x02\x01\x01"s + std::string(7, '\0') + "\x40\x01"s + std::string(7, '\0') +
               "\x06\x01" "a\xff\x00"s),
       "rules[0]: bad domain trie"},
      {"trie bitmap too short", oneRule("\x00\x02\x01\x00\x00\x02" "ab\xff\x00"s),
       "rules[0]: bad domain trie"},
      {"trie bits after the last node",
       oneRule("\x00\x02\x01\x00\x01"s + std::string(6, '\0') + "\x01\x06\x01" "a\xff\x00"s),
       "rules[0]: bad domain trie"},
      {"trie key longer than any name",
       oneRule("\x00\x02"s + srs::trie({longKey}) + "\xff\x00"s), "rules[0]: domain trie key too long"},
      {"AdGuard domain rules", oneRule("\x00\x10\x01\x00\xff\x00"s),
       "rules[0]: unsupported by this engine: AdGuard domain rules"},
      {"unknown item", oneRule("\x00\x15\xff\x00"s), "rules[0]: unknown rule item: 21"},
      {"unknown rule type", oneRule("\x02\xff\x00"s), "rules[0]: unknown rule type: 2"},
      {"unknown logical mode", oneRule("\x01\x02\x01\x00\xff\x00\x00"s),
       "rules[0]: unknown logical mode: 2"},
      {"logical rule without rules", oneRule("\x01\x00\x00\x00\x00\x00"s),
       "rules[0]: missing logical rules"},
      {"error inside a logical rule", oneRule("\x01\x01\x02\x00\xff\x00\x00\x15\xff\x00\x00"s),
       "rules[0].rules[1]: unknown rule item: 21"},
      {"nesting too deep", oneRule(nested(40)), deepPath + ": logical rules nested too deep"},
      {"bad invert flag", oneRule("\x00\xff\x02"s), "rules[0]: bad invert flag: 2"},
      {"varint longer than 64 bits", srs::file(std::string(10, '\xff') + "\x01"s, 3), "bad varint"},
      {"bad port range", oneRule("\x00\x0a\x01\x03" "9:1\xff\x00"s), R"(rules[0]: bad port range: "9:1")"},
      {"unknown network", oneRule("\x00\x01\x01\x04" "icmp\xff\x00"s), R"(rules[0]: unknown network: "icmp")"},
      {"control bytes in a message are escaped", oneRule("\x00\x01\x01\x02" "\x1b\xff\xff\x00"s),
       R"(rules[0]: unknown network: "\x1b\xff")"},
  };
  // ASSERT_FALSE stops the test at the first file that decodes, since reading the error of a
  // successful result would be meaningless.
  for (const Case& c : cases) {
    auto got = decode(c.file);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text, c.error) << c.name;
  }
}

TEST(RuleSetBinary, LocalFilesAndTheFormatEntryPointReadIt) {
  std::string file = srs::encode(sourceRules(R"([{"domain_suffix": ["example.net"]}])"), 3);
  auto direct = readRuleSet(RuleSetFormat::binary, file);
  ASSERT_TRUE(direct) << direct.error().text;
  // Encoded as version 3, the plain suffix stays "example.net" and does not split into a name and
  // a dotted suffix as in version 1.
  EXPECT_EQ(direct->at(0).match.domain_suffix, std::vector<std::string>{"example.net"});

  testing::TempDir dir("srs");
  std::filesystem::create_directory(dir / "rule-sets");
  std::ofstream(dir / "rule-sets/geo.srs", std::ios::binary) << file;
  // Only a magic and an unsupported version byte, enough to reach the decoder's version check.
  std::ofstream(dir / "rule-sets/bad.srs", std::ios::binary) << "SRS\x09";

  auto loaded = readRuleSetFile(RuleSetFormat::binary, StateDir(dir.path()), "rule-sets/geo.srs");
  auto refused = readRuleSetFile(RuleSetFormat::binary, StateDir(dir.path()), "rule-sets/bad.srs");
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->at(0).match.domain_suffix, std::vector<std::string>{"example.net"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "unsupported version: 9");
}

}  // namespace
}  // namespace corvane::engine
