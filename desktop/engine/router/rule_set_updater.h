// Keeps the rule sets of route.rule_set current in a RuleSetStore.
//
// Local files lie below the state directory's rule-sets/ (StateDir); they
// are read at start and read again when their file changes (a cheap stat on
// the loop every poll interval, never under the instance's lock); a file
// that no longer reads keeps the rules it had. Remote sets start from the cache file's copy when
// there is one, else from a download that must succeed. They are then
// downloaded again every update_interval (at once when the saved copy is
// older), with If-None-Match and the saved ETag: 304 keeps the copy, another
// status or a document that does not read is logged and keeps it too.
// Downloads follow up to ten redirects.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "common/result.h"
#include "engine/cache/cache_file.h"
#include "engine/files/state_dir.h"
#include "engine/http/http_client.h"
#include "engine/outbound/direct/dialer.h"
#include "engine/router/rule_set_store.h"

namespace corvane::engine {

struct RuleSetTuning {
  std::chrono::nanoseconds downloadTimeout = std::chrono::seconds(30);
  size_t maxDownload = 64 * 1024 * 1024;  // bytes of one body
  std::chrono::nanoseconds localPollInterval = std::chrono::seconds(1);
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

class RuleSetUpdater : public std::enable_shared_from_this<RuleSetUpdater> {
 public:
  // cache may be null (cache file off). Downloads go through the set's
  // download_detour, else through defaultOutbound. Local files are read below
  // files.
  RuleSetUpdater(std::vector<RuleSet> sets, std::shared_ptr<RuleSetStore> store,
                 std::shared_ptr<CacheFile> cache, StateDir files, OutboundLookup lookup,
                 std::string defaultOutbound, asio::any_io_executor executor, RuleSetTuning tuning);

  // Reads the local files; errors read "rule-set <tag>: <text>". Any thread,
  // before start().
  Status loadLocal();
  // Loop thread: the first copy of each remote set, saved or downloaded;
  // errors read "initial rule-set: <tag>: <text>".
  asio::awaitable<Status> loadRemote();
  // Loop thread: begins refreshing and watching.
  void start();
  // Loop thread: ends every timer and download at once.
  void stop();

 private:
  struct Remote {
    std::string tag;
    RemoteRuleSet options;
    HttpUrl url;
    std::shared_ptr<TlsClientContext> tls;
    std::string etag;
    std::chrono::system_clock::time_point updated;  // of the copy in use
    std::unique_ptr<asio::steady_timer> timer;
  };
  struct Local {
    std::string tag;
    LocalRuleSet options;
    FileStamp stamp;
  };

  Status readLocal(Local& local);
  asio::awaitable<Result<HttpResponse>> download(Remote& remote, bool conditional);
  // Takes a 200 response's body into the store and the cache file.
  Status accept(Remote& remote, HttpResponse& response);
  asio::awaitable<void> refreshLoop(Remote& remote);
  asio::awaitable<void> refresh(Remote& remote);
  asio::awaitable<void> watchLoop();

  std::shared_ptr<RuleSetStore> store_;
  std::shared_ptr<CacheFile> cache_;
  StateDir files_;
  OutboundLookup lookup_;
  std::string defaultOutbound_;
  asio::any_io_executor executor_;
  RuleSetTuning tuning_;
  std::vector<Remote> remotes_;
  std::vector<Local> locals_;
  std::optional<Error> setupError_;  // a URL that cannot work
  asio::steady_timer watchTimer_;
  std::set<asio::steady_timer*> deadlines_;  // of downloads in flight
  bool stopped_ = false;
};

}  // namespace corvane::engine
