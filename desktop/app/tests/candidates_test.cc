/*
 * Tests fetch_candidates and auto_location_ids against a FakeBackend whose onConfig hook decides
 * every reply. A fetch request carries a base address, a token, a location, a protocol, a flag and
 * a supplier of extra location ids. The tests check three things: the ordered candidate labels
 * "location|protocol|variant" built from each grant, the exact backend calls recorded, and which
 * error surfaces. Parallel fetching is proven by making every extra job block until all of them
 * have started.
 */
#include "fallback/candidates.h"

#include <algorithm>
#include <condition_variable>

#include <gtest/gtest.h>

#include "fake_backend.h"

namespace corvane::app {
namespace {

using testing::echoGrant;
using testing::FakeBackend;
using testing::jobText;

// Wraps a fixed list in the supplier shape the request expects; the lambda holds its own copy, so
// it outlives the argument.
std::function<std::vector<std::string>()> ids(std::vector<std::string> list) {
  return [list] { return list; };
}

// Reduces a set to its labels in order, so expectations check order and duplicates without
// comparing configs.
std::vector<std::string> labels(const Candidates& set) {
  std::vector<std::string> out;
  for (const auto& c : set) out.push_back(c.label);
  return out;
}

TEST(CandidatesTest, UsableLocationIds) {
  // Kept are objects with a string id whose status is absent, "online" or null. The auto entry,
  // the "offline" one, the numeric id and the bare string are all dropped.
  Json list = Json::parse(R"([{"id":"auto","country_code":"AUTO"},{"id":"x","status":"offline"},{"id":"y"},
                              {"id":"z","status":"online"},{"id":7},"w",{"id":"v","status":null}])");
  EXPECT_EQ(auto_location_ids(list), (std::vector<std::string>{"y", "z", "v"}));
  // Input that is not an array gives an empty list rather than an error.
  EXPECT_TRUE(auto_location_ids(Json::object()).empty());
  EXPECT_TRUE(auto_location_ids(nullptr).empty());
}

TEST(CandidatesTest, FixedProtocolGivesOneCandidateLabelledFromTheReply) {
  FakeBackend backend;
  backend.onConfig = [](const std::string&, const ConfigRequest& r) {
    // The grant claims four variants, yet a fixed protocol keeps only one candidate. Its label
    // takes the reply's location "de-fra", not the requested "auto".
    return ConfigResult(ConfigGrant{"de-fra", "vless", Json{{"c", 1}}, 0, 4});
  };
  auto r = fetch_candidates(backend, {"base", "tok", "auto", "vless", true, ids({"nl"})});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.set, (Candidates{{"de-fra|vless|0", Json{{"c", 1}}}}));
  // One config call only: the extra id "nl" is never asked for when the protocol is fixed.
  EXPECT_EQ(backend.calls(), std::vector<std::string>{"config auto/vless/0 with tok"});

  // A failed main request is returned with its text unchanged.
  backend.onConfig = [](const std::string&, const ConfigRequest&) { return ConfigResult(ConfigError{false, "API 403: no"}); };
  r = fetch_candidates(backend, {"base", "tok", "de", "hysteria2", true, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text(), "API 403: no");
}

// Every extra job waits until all of them have started: they only finish
// when they really run at the same time.
TEST(CandidatesTest, AutoFetchesTheExtrasInParallelAndKeepsJobOrder) {
  FakeBackend backend;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  // Trace: the main grant claims 3 variants, giving jobs for variants 1 and 2 plus
  // loc/hysteria2/0. Add vless and hysteria2 for nl-ams and fi-hel, and that makes 7 extras, 8
  // candidates in all.
  const int extraJobs = 7;
  backend.onConfig = [&](const std::string&, const ConfigRequest& r) {
    // Only the main request answers at once, so it completes before any extra starts.
    if (r.location == "loc" && r.protocol == "vless" && r.sni_variant == 0) return ConfigResult(echoGrant(r, 3));
    std::unique_lock lock(mu);
    started++;
    cv.notify_all();
    // If the seven jobs never run together, each times out after five seconds and fails. Failed
    // jobs are dropped, so the label list would come out short.
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return started == extraJobs; }))
      return ConfigResult(ConfigError{false, "not parallel"});
    return ConfigResult(echoGrant(r));
  };
  auto r = fetch_candidates(backend, {"base", "tok", "loc", "auto", false, ids({"nl-ams", "fi-hel", "se-sto"})});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(labels(*r.set), (std::vector<std::string>{"loc|vless|0", "loc|vless|1", "loc|vless|2", "loc|hysteria2|0",
                                                      "nl-ams|vless|0", "nl-ams|hysteria2|0", "fi-hel|vless|0",
                                                      "fi-hel|hysteria2|0"}));
  // Index 5 is nl-ams|hysteria2|0, and its config still echoes its own job, so parallel completion
  // does not mix configs between jobs.
  EXPECT_EQ((*r.set)[5].config, Json({{"job", "nl-ams/hysteria2/0"}}));
  auto calls = backend.calls();
  // 1 main plus 7 extras.
  EXPECT_EQ(calls.size(), 8u) << "a third extra location is never fetched";
}

TEST(CandidatesTest, MainFallsBackToHysteria2ButNotOnUnauthorized) {
  FakeBackend backend;
  backend.onConfig = [](const std::string&, const ConfigRequest& r) {
    // A non-unauthorized vless failure makes the main request retry with hysteria2.
    if (r.protocol == "vless" && r.location == "de") return ConfigResult(ConfigError{false, "API 403: vless off"});
    return ConfigResult(echoGrant(r, 5));
  };
  auto r = fetch_candidates(backend, {"base", "tok", "de", "auto", true, ids({"nl"})});
  ASSERT_TRUE(r.ok());
  // No variant jobs after a hysteria2 main; its own job is a duplicate label.
  EXPECT_EQ(labels(*r.set), (std::vector<std::string>{"de|hysteria2|0", "nl|vless|0", "nl|hysteria2|0"}));

  FakeBackend fresh;
  fresh.onConfig = [](const std::string&, const ConfigRequest&) { return ConfigResult(ConfigError::Unauthorized()); };
  r = fetch_candidates(fresh, {"base", "tok", "de", "auto", true, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error.unauthorized);
  // An Unauthorized main ends the fetch at once with that error.
  EXPECT_EQ(fresh.calls().size(), 1u) << "hysteria2 is not tried after Unauthorized";

  fresh.onConfig = [](const std::string&, const ConfigRequest& r) {
    // Both main attempts fail, and the error reported is the hysteria2 attempt's.
    return ConfigResult(ConfigError{false, r.protocol == "vless" ? "API 400: a" : "code:api_unreachable"});
  };
  r = fetch_candidates(fresh, {"base", "tok", "de", "auto", true, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text(), "code:api_unreachable") << "the hysteria2 attempt's error";
}

// The daemon refuses more than eight candidates: the set keeps its order and
// is cut there, the main configuration first and the last extra location's
// jobs dropped first; what would be cut is never fetched. A reply may also
// claim any number of variants, which must not turn into as many threads.
TEST(CandidatesTest, ManyVariantsAreCutAtTheDaemonsLimit) {
  // variants is the count the main reply claims; want is the expected label order.
  struct Case {
    uint32_t variants;
    std::vector<std::string> want;
  };
  // Trace with 3: de gives 4 labels, nl 2, fi 2, which is 8, so se is cut. With 4: de gives 5, nl
  // 2 and fi's vless, which is 8. With 8 or more, only de|vless|0 to de|vless|7 remain.
  const Case cases[] = {
      {3, {"de|vless|0", "de|vless|1", "de|vless|2", "de|hysteria2|0", "nl|vless|0", "nl|hysteria2|0", "fi|vless|0",
           "fi|hysteria2|0"}},
      {4, {"de|vless|0", "de|vless|1", "de|vless|2", "de|vless|3", "de|hysteria2|0", "nl|vless|0", "nl|hysteria2|0",
           "fi|vless|0"}},
      {6, {"de|vless|0", "de|vless|1", "de|vless|2", "de|vless|3", "de|vless|4", "de|vless|5", "de|hysteria2|0",
           "nl|vless|0"}},
      {8, {"de|vless|0", "de|vless|1", "de|vless|2", "de|vless|3", "de|vless|4", "de|vless|5", "de|vless|6",
           "de|vless|7"}},
      {0xFFFFFFFF, {"de|vless|0", "de|vless|1", "de|vless|2", "de|vless|3", "de|vless|4", "de|vless|5", "de|vless|6",
                    "de|vless|7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variants);
    FakeBackend backend;
    backend.onConfig = [&](const std::string&, const ConfigRequest& r) { return ConfigResult(echoGrant(r, c.variants)); };
    auto r = fetch_candidates(backend, {"base", "tok", "de", "auto", true, ids({"nl", "fi", "se"})});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(labels(*r.set), c.want);
    std::vector<std::string> fetched;
    // Calls read "config de/vless/0 with tok"; substr(7) skips "config " and stops before " with".
    for (const auto& call : backend.calls()) fetched.push_back(call.substr(7, call.find(" with") - 7));
    // The first call is the main one and stays in place; parallel extras record in any order, so
    // the rest are sorted.
    std::sort(fetched.begin() + 1, fetched.end());
    std::vector<std::string> asked;
    for (const auto& label : c.want) {
      auto bar = label.find('|'), bar2 = label.rfind('|');
      // Turns a label such as "de|vless|1" into the job form "de/vless/1".
      asked.push_back(label.substr(0, bar) + "/" + label.substr(bar + 1, bar2 - bar - 1) + "/" + label.substr(bar2 + 1));
    }
    std::sort(asked.begin() + 1, asked.end());
    EXPECT_EQ(fetched, asked) << "exactly the configurations that stay are fetched";
  }
}

// With location "auto" the backend may serve the same place for several
// jobs: equal labels are dropped, failed jobs skipped, the first label wins.
TEST(CandidatesTest, DuplicateLabelsAndFailedJobsAreDropped) {
  FakeBackend backend;
  backend.onConfig = [](const std::string&, const ConfigRequest& r) {
    // A throwing job counts as a failure and is skipped; the exception does not escape the fetch.
    if (r.location == "bad") throw std::runtime_error("worker died");
    if (r.location == "nl" && r.protocol == "hysteria2") return ConfigResult(ConfigError::Unauthorized());
    ConfigGrant g = echoGrant(r, 2);
    // Every auto job reports de, producing equal labels.
    if (r.location == "auto") g.location = "de";
    // Variant 1 comes back as variant 0, so its label repeats de|vless|0 and is dropped.
    if (r.sni_variant == 1) g.sni_variant = 0;  // the backend ignored the variant asked for
    return ConfigResult(g);
  };
  auto r = fetch_candidates(backend, {"base", "tok", "auto", "auto", true, ids({"bad", "nl"})});
  ASSERT_TRUE(r.ok());
  // Trace: de|vless|0 is the main; variant 1 is a duplicate; de|hysteria2|0 follows; both bad jobs
  // throw; nl vless stays; nl hysteria2 is Unauthorized but only that job is skipped, not the
  // fetch.
  EXPECT_EQ(labels(*r.set), (std::vector<std::string>{"de|vless|0", "de|hysteria2|0", "nl|vless|0"}));
  // The kept de|vless|0 carries the main job's config, so the earliest label wins.
  EXPECT_EQ(r.set->front().config, Json({{"job", "auto/vless/0"}}));
}

}  // namespace
}  // namespace corvane::app
