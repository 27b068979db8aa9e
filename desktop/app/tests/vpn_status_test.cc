/*
 * Checks that mapStatus, given either a transport error or a parsed daemon reply, yields the
 * expected status record once vpnStatusToJson renders it. A table compares the whole dumped JSON
 * text, so key order and every field matter. A final check covers a connection slot that holds no
 * pair. The expectations show that location and protocol come from the Conn slot and not from the
 * reply's fallback entry, and that a denial is recognised both from a socket error and from the
 * daemon's own refusal.
 */
#include "lib/vpn_status.h"

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

// Maps and renders in one step, so each case compares as a single dumped string.
Json mapped(const Result<DaemonResponse>& outcome, const Conn& conn) { return vpnStatusToJson(mapStatus(outcome, conn)); }

// Goes through the real reply parser, so the cases also depend on how parseDaemonResponse reads
// the line.
Result<DaemonResponse> reply(const char* line) { return parseDaemonResponse(line); }

TEST(VpnStatusTest, DaemonOutcomesMapToTheStatusRecord) {
  Conn filled;
  // One filled slot serves every row; in the running rows its pair, not the reply's fallback
  // entry, becomes location and protocol.
  filled.set({"de", "vless"});
  struct Case {
    const char* name;
    // Either an Error standing for a failed connection, or the outcome of parsing a reply line.
    Result<DaemonResponse> outcome;
    // In these expectations location, protocol and health are set only while running, probe_failed
    // is true only when running, and daemon_denied comes with daemon_reachable false.
    const char* want;
  } cases[] = {
      {"daemon unreachable", Error{"/var/run/corvaned.sock: Connection refused (os error 111)"},
       R"j({"state":"stopped","since":null,"uptime_sec":0,"error":"/var/run/corvaned.sock: Connection refused (os error 111)","daemon_reachable":false,"location":null,"protocol":null,"kill_switch":null,"health":null,"daemon_denied":false,"probe_failed":false})j"},
      {"running with everything",
       reply(R"({"ok":true,"status":{"state":"running","since":"2026-12-15T19:44:29Z","uptime_sec":61,"kill_switch":"armed","health":"no_network","fallback":{"active":"nl|hysteria2|0"}}})"),
       R"j({"state":"running","since":"2026-12-15T19:44:29Z","uptime_sec":61,"error":null,"daemon_reachable":true,"location":"de","protocol":"vless","kill_switch":"armed","health":"no_network","daemon_denied":false,"probe_failed":false})j"},
      {"stopped hides pair and health, keeps the kill switch and last error",
       reply(R"({"ok":true,"status":{"state":"stopped","error":"start instance: boom","kill_switch":"blocking","health":"ok"}})"),
       R"j({"state":"stopped","since":null,"uptime_sec":0,"error":"start instance: boom","daemon_reachable":true,"location":null,"protocol":null,"kill_switch":"blocking","health":null,"daemon_denied":false,"probe_failed":false})j"},
      {"refusal carries the response's error",
       reply(R"({"ok":false,"error":"config rejected: empty config","status":{"state":"error","error":"older"}})"),
       R"j({"state":"error","since":null,"uptime_sec":0,"error":"config rejected: empty config","daemon_reachable":true,"location":null,"protocol":null,"kill_switch":null,"health":null,"daemon_denied":false,"probe_failed":false})j"},
      {"no status at all", reply(R"({"ok":false,"error":"unknown method x"})"),
       R"j({"state":"stopped","since":null,"uptime_sec":0,"error":"unknown method x","daemon_reachable":true,"location":null,"protocol":null,"kill_switch":null,"health":null,"daemon_denied":false,"probe_failed":false})j"},
      {"socket denies this user", Error{"/run/corvane/corvaned.sock: Permission denied (os error 13)"},
       R"j({"state":"stopped","since":null,"uptime_sec":0,"error":"/run/corvane/corvaned.sock: Permission denied (os error 13)","daemon_reachable":false,"location":null,"protocol":null,"kill_switch":null,"health":null,"daemon_denied":true,"probe_failed":false})j"},
      {"daemon turns this user away", reply(R"({"id":0,"ok":false,"error":"unauthorized peer"})"),
       R"j({"state":"stopped","since":null,"uptime_sec":0,"error":"unauthorized peer","daemon_reachable":false,"location":null,"protocol":null,"kill_switch":null,"health":null,"daemon_denied":true,"probe_failed":false})j"},
      {"left up unproved", reply(R"({"ok":true,"status":{"state":"running","kill_switch":"armed","health":"ok","fallback":{"active":"de|vless|0","attempts":3,"probe_failed":true}}})"),
       R"j({"state":"running","since":null,"uptime_sec":0,"error":null,"daemon_reachable":true,"location":"de","protocol":"vless","kill_switch":"armed","health":"ok","daemon_denied":false,"probe_failed":true})j"},
      {"unproved but stopped", reply(R"({"ok":true,"status":{"state":"stopped","fallback":{"probe_failed":true}}})"),
       R"j({"state":"stopped","since":null,"uptime_sec":0,"error":null,"daemon_reachable":true,"location":null,"protocol":null,"kill_switch":null,"health":null,"daemon_denied":false,"probe_failed":false})j"},
      {"empty texts count as absent", reply(R"({"ok":true,"status":{"state":"running","kill_switch":"","health":""}})"),
       R"j({"state":"running","since":null,"uptime_sec":0,"error":null,"daemon_reachable":true,"location":"de","protocol":"vless","kill_switch":null,"health":null,"daemon_denied":false,"probe_failed":false})j"},
  };
  // The case name is streamed into the failure message, so a mismatch names its row.
  for (const auto& c : cases) EXPECT_EQ(mapped(c.outcome, filled).dump(), c.want) << c.name;

  // After a restart of the application the slot is empty: running, but no pair.
  Json fresh = mapped(reply(R"({"ok":true,"status":{"state":"running"}})"), Conn{});
  // A default Conn holds no pair, so both fields stay null even though the state is running.
  EXPECT_TRUE(fresh["location"].is_null());
  EXPECT_TRUE(fresh["protocol"].is_null());
}

}  // namespace
}  // namespace corvane::app
