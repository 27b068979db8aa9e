// Instance creation checks and lifecycle errors, without devices or sockets.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/tests/test_options.h"

namespace corvane::engine {
namespace {

using namespace corvane::testing;

// Dial options whose only set field is the detour tag.
DialOptions detourTo(std::string tag) {
  DialOptions d;
  d.detour = std::move(tag);
  return d;
}

// Copies the shared const options into a fresh mutable Options, so a case can own or edit it
// without touching the original.
std::shared_ptr<Options> mutableOf(std::shared_ptr<const Options> o) {
  return std::make_shared<Options>(*o);
}

// Dial options with just a routing mark, enough to make a direct outbound non-empty as a detour
// target.
DialOptions marked(uint32_t mark) {
  DialOptions d;
  d.routing_mark = mark;
  return d;
}

TEST(InstanceCreate, RefusesBrokenReferencesInTheFormatsWords) {
  struct Case {
    const char* name;
    std::shared_ptr<Options> opts;
    std::string error;
  };
  // Copies the options and points route.final at the given tag.
  auto withFinal = [](std::shared_ptr<const Options> o, std::string final) {
    auto copy = std::make_shared<Options>(*o);
    copy->route.final = std::move(final);
    return copy;
  };
  // Errors name the offending entry by its index in outbounds or inbounds; an untagged outbound
  // counts under its index, so direct("") at 0 collides with block("0"); cycles print their path
  // back to the start.
  std::vector<Case> cases = {
      {"duplicate tag", mutableOf(options({direct("proxy"), block("proxy")})),
       "outbounds[1]: duplicate outbound/endpoint tag: proxy"},
      {"untagged counts as its index", mutableOf(options({direct(""), block("0")})),
       "outbounds[1]: duplicate outbound/endpoint tag: 0"},
      {"missing selector member",
       mutableOf(options({direct("direct"), selector("proxy", {"direct", "gone"})})),
       "outbounds[1]: outbound not found: gone"},
      {"selector default not a member",
       mutableOf(options({direct("direct"), block("b"), selector("proxy", {"direct"}, "b")})),
       "outbounds[2]: default outbound not found: b"},
      {"missing detour", mutableOf(options({direct("d", detourTo("nope"))})),
       "outbounds[0]: outbound detour not found: nope"},
      {"detour to empty direct", mutableOf(options({direct("a", detourTo("b")), direct("b")})),
       "outbounds[0]: detour to an empty direct outbound makes no sense"},
      {"missing final", withFinal(options({direct("direct")}), "nope"),
       "route: default outbound not found: nope"},
      {"group cycle",
       mutableOf(options({selector("a", {"b"}), selector("b", {"c", "a"}), direct("c")})),
       "outbound dependency cycle: a -> b -> a"},
      {"detour cycle",
       mutableOf(options({direct("a", detourTo("b")),
                          direct("b", detourTo("a"))})),
       "outbound dependency cycle: a -> b -> a"},
      {"duplicate inbound tag",
       [] {
         // Two tuns with distinct addresses are given the same tag afterwards, so the tag clash is
         // their only fault.
         auto o = std::make_shared<Options>(*options({direct("direct")}, {tun("t0", {"192.0.2.1/30"}), tun("t1", {"192.0.2.5/30"})}));
         o->inbounds[0].tag = o->inbounds[1].tag = "in";
         return o;
       }(),
       "inbounds[1]: duplicate inbound tag: in"},
      {"tun without address", mutableOf(options({direct("direct")}, {tun("cvrt0", {})})),
       "inbounds[0].address: missing"},
      {"tun name too long",
       mutableOf(options({direct("direct")}, {tun("cvrt0123456789ab", {"192.0.2.1/30"})})),
       "inbounds[0].interface_name: name too long: cvrt0123456789ab"},
      {"bind address of the wrong family",
       [] {
         // The IPv6 value ::1 placed in the IPv4 bind field must be refused by field name.
         DialOptions d = marked(1);
         d.inet4_bind_address = ip("::1");
         return mutableOf(options({direct("d", d)}));
       }(),
       "outbounds[0].inet4_bind_address: not an IPv4 address: ::1"},
  };
  // Every case must fail at create, before any start, with exactly the expected text.
  for (const auto& c : cases) {
    auto inst = Instance::create(c.opts, Context::background());
    ASSERT_FALSE(inst.ok()) << c.name;
    EXPECT_EQ(inst.error().text, c.error) << c.name;
  }
}

TEST(InstanceCreate, AcceptsDetourToADirectWithDialFieldsAndFindsUntaggedByIndex) {
  // The untagged first outbound detours to m, which carries routing mark 7 and so is not an empty
  // direct; s is a selector over m.
  auto inst = Instance::create(
      options({direct("", detourTo("m")), direct("m", marked(7)), selector("s", {"m"})}),
      Context::background());
  ASSERT_TRUE(inst.ok()) << inst.error().text;
  // The untagged outbound is found as "0" but not as the empty string, and "1" names nothing
  // because index 1 carries the tag m.
  EXPECT_TRUE((*inst)->hasOutbound("0"));
  EXPECT_TRUE((*inst)->hasOutbound("s"));
  EXPECT_FALSE((*inst)->hasOutbound(""));
  EXPECT_FALSE((*inst)->hasOutbound("1"));
}

TEST(InstanceStart, KindsOfLaterReleasesFailTheStart) {
  // The reader refuses these kinds; options built in code still meet the registry.
  for (std::string kind : {"tuic"}) {
    // Create accepts the unsupported kind and only start reports it; close still succeeds after
    // the failed start. Any settings value serves here.
    auto opts = std::make_shared<Options>(*options({direct("direct")}));
    OutboundOptions o;
    o.type = kind;
    o.tag = "proxy";
    o.settings = BlockOutbound{};
    opts->outbounds.push_back(o);
    auto inst = Instance::create(opts, Context::background());
    ASSERT_TRUE(inst.ok()) << inst.error().text;
    auto started = (*inst)->start();
    ASSERT_FALSE(started.ok()) << kind;
    EXPECT_EQ(started.error().text, "outbound type " + kind + " is not supported yet");
    EXPECT_TRUE((*inst)->close().ok());
  }
}

TEST(InstanceDial, RefusesUnknownTagsAndCallsOutsideItsLife) {
  auto inst = Instance::create(options({block("b")}), Context::background());
  ASSERT_TRUE(inst.ok());
  // One instance is walked through before start, while running and after close.
  auto& i = **inst;
  auto ctx = Context::background();
  Destination dest{"127.0.0.1", 9};

  // Before start, dialing even an existing tag fails.
  auto early = i.dialTcp("b", dest, *ctx);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().text, "instance not started");

  ASSERT_TRUE(i.start().ok());
  auto unknown = i.dialTcp("nope", dest, *ctx);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text, "outbound not found: nope");
  // The block outbound's error names the destination as host:port.
  auto blocked = i.dialTcp("b", dest, *ctx);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().text, "dial tcp 127.0.0.1:9: blocked");
  // A second start on a running instance fails.
  EXPECT_FALSE(i.start().ok());

  ASSERT_TRUE(i.close().ok());
  // After close, both dial and start report the closed state instead of "not started".
  auto late = i.dialTcp("b", dest, *ctx);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text, "instance closed");
  EXPECT_EQ(i.start().error().text, "instance closed");
}

TEST(InstanceDial, ADoneCallerContextFailsAtOnce) {
  auto inst = Instance::create(options({block("b")}), Context::background());
  ASSERT_TRUE(inst.ok());
  ASSERT_TRUE((*inst)->start().ok());
  // The context is canceled before the dial, so dialTcp returns the context's error and not the
  // block outbound's "blocked".
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  auto r = (*inst)->dialTcp("b", {"127.0.0.1", 9}, *ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "context canceled");
}

}  // namespace
}  // namespace corvane::engine
