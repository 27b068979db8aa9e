/*
 * Loads rule sets into a shared RuleSetStore and keeps them current. The constructor splits the
 * sets into Local and Remote entries and parses each remote URL, creating a TLS context for https
 * URLs; the first setup failure is kept and later returned by loadRemote. loadLocal and loadRemote
 * give each set its first rules. start then spawns one refreshLoop per remote and a single
 * watchLoop for all local files, all on the one executor. The coroutines hold a shared_from_this
 * pointer and refer to entries of remotes_ by reference, so the vectors must not change after
 * start. stop sets stopped_ and cancels every timer and every in-flight download deadline.
 */
#include "engine/router/rule_set_updater.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "common/duration.h"
#include "engine/log/engine_log.h"
#include "engine/router/rule_set_file.h"

namespace corvane::engine {
namespace {

// Gives "304 Not Modified", or just "503" when the reason is empty.
std::string statusText(const HttpResponse& r) {
  return r.reason.empty() ? std::to_string(r.status) : std::to_string(r.status) + " " + r.reason;
}

}  // namespace

RuleSetUpdater::RuleSetUpdater(std::vector<RuleSet> sets, std::shared_ptr<RuleSetStore> store,
                               std::shared_ptr<CacheFile> cache, StateDir files,
                               OutboundLookup lookup,
                               std::string defaultOutbound, asio::any_io_executor executor,
                               RuleSetTuning tuning)
    : store_(std::move(store)),
      cache_(std::move(cache)),
      files_(std::move(files)),
      lookup_(std::move(lookup)),
      defaultOutbound_(std::move(defaultOutbound)),
      executor_(executor),
      tuning_(std::move(tuning)),
      watchTimer_(executor) {
  for (RuleSet& set : sets) {
    if (auto* local = std::get_if<LocalRuleSet>(&set.settings)) {
      // The stamp starts empty and is filled by readLocal.
      locals_.push_back(Local{set.tag, std::move(*local), {}});
      continue;
    }
    auto* remote = std::get_if<RemoteRuleSet>(&set.settings);
    if (!remote) continue;
    // updated starts at the clock's epoch, and etag starts empty, until loadRemote sets them from
    // the cache or a download.
    Remote r{set.tag, std::move(*remote), {}, nullptr, {}, {},
             std::make_unique<asio::steady_timer>(executor)};
    // "0s" would download without pause; it means the default.
    if (r.options.update_interval.count() <= 0) r.options.update_interval = std::chrono::hours(24);
    auto url = parseHttpUrl(r.options.url);
    if (!url) {
      // Only the first failure is kept; the set is left out of remotes_.
      if (!setupError_) setupError_ = wrap("initial rule-set: " + set.tag, url.error());
      continue;
    }
    r.url = std::move(*url);
    if (r.url.tls) {
      // The system's roots verify the server, by the URL's host name.
      auto tls = TlsClientContext::create(TlsOptions{}, r.url.host);
      if (!tls) {
        if (!setupError_) setupError_ = wrap("initial rule-set: " + set.tag, tls.error());
        continue;
      }
      r.tls = std::move(*tls);
    }
    remotes_.push_back(std::move(r));
  }
}

Status RuleSetUpdater::readLocal(Local& local) {
  // The stamp goes first: a write racing with the read is seen next time.
  local.stamp = files_.stamp(local.options.path);
  auto rules = readRuleSetFile(local.options.format, files_, local.options.path);
  // On failure the store is not touched, so a reload keeps the rules put earlier.
  if (!rules) return wrap("rule-set " + local.tag, rules.error());
  store_->put(local.tag, std::move(*rules));
  return {};
}

Status RuleSetUpdater::loadLocal() {
  for (Local& local : locals_)
    if (auto s = readLocal(local); !s) return s;
  return {};
}

asio::awaitable<Result<HttpResponse>> RuleSetUpdater::download(Remote& remote, bool conditional) {
  const std::string& detour =
      remote.options.download_detour.empty() ? defaultOutbound_ : remote.options.download_detour;
  if (stopped_) co_return Error{"context canceled"};
  Outbound* out = lookup_(detour);
  if (!out) co_return Error{"download detour not found: " + detour};
  HttpHeaderList headers;
  // Only refresh asks conditionally; an initial download has no copy to compare against.
  if (conditional && !remote.etag.empty()) headers.emplace_back("If-None-Match", remote.etag);

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(executor_, tuning_.downloadTimeout);
  // Registered so stop can cancel it. The timer lives in this coroutine frame, so it must be
  // removed before the function returns.
  deadlines_.insert(&deadline);
  std::error_code ec;
  // Hops to another server (public lists often redirect to a CDN) get a
  // context of their own, verified by that server's name.
  TlsForUrl tlsFor = [&remote](const HttpUrl& u) -> Result<std::shared_ptr<TlsClientContext>> {
    if (remote.tls && u.host == remote.url.host) return remote.tls;
    return TlsClientContext::create(TlsOptions{}, u.host);
  };
  // The || operator waits for whichever side finishes first and cancels the other. Index 0 is the
  // download's result; index 1 means the deadline expired or stop cancelled it.
  auto first = co_await (httpGetFollowing(*out, remote.url, tlsFor, headers, tuning_.maxDownload) ||
                         deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  deadlines_.erase(&deadline);
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  // A deadline cancelled by stop reports cancellation rather than a timeout.
  if (stopped_) co_return Error{"context canceled"};
  co_return Error{"download timed out after " + formatDuration(tuning_.downloadTimeout)};
}

Status RuleSetUpdater::accept(Remote& remote, HttpResponse& response) {
  // The body is parsed before anything changes, so a bad document leaves the store, etag, time and
  // cache as they were.
  auto rules = readRuleSet(remote.options.format, response.body);
  if (!rules) return rules.error();
  store_->put(remote.tag, std::move(*rules));
  // An ETag missing from the response is empty here, and then the next refresh sends no
  // If-None-Match.
  remote.etag = response.header("ETag");
  remote.updated = tuning_.now();
  if (cache_) {
    auto saved = cache_->saveRuleSet(remote.tag, {std::move(response.body), remote.etag, remote.updated});
    // A failed cache write is only logged; the new rules are already live.
    if (!saved) logAt(LogLevel::error, saved.error().text);
  }
  return {};
}

asio::awaitable<Status> RuleSetUpdater::loadRemote() {
  // A URL or TLS failure from the constructor fails the load before any remote is read.
  if (setupError_) co_return *setupError_;
  for (Remote& remote : remotes_) {
    if (cache_) {
      if (auto saved = cache_->ruleSet(remote.tag)) {
        auto rules = readRuleSet(remote.options.format, saved->content);
        if (rules) {
          store_->put(remote.tag, std::move(*rules));
          remote.etag = saved->etag;
          remote.updated = saved->updated;
          // A readable cached copy brings its own ETag and time, so refreshLoop schedules the next
          // download from when that copy was fetched.
          continue;
        }
        // An unreadable cached copy is logged, and the set falls through to a download.
        logAt(LogLevel::warn, "cache file " + cache_->path() + ": rule-set " + remote.tag +
                                  ": ignored: " + rules.error().text);
      }
    }
    auto response = co_await download(remote, false);
    Status loaded = response ? Status{} : Status{response.error()};
    if (loaded && response->status != 200)
      loaded = Error{"unexpected status: " + statusText(*response)};
    if (loaded) loaded = accept(remote, *response);
    // The first remote that fails ends the load; later remotes stay unloaded.
    if (!loaded) co_return wrap("initial rule-set: " + remote.tag, loaded.error());
  }
  co_return Status{};
}

void RuleSetUpdater::start() {
  auto self = shared_from_this();
  for (Remote& remote : remotes_) {
    // self keeps the updater alive while the coroutine runs; remote is a reference into remotes_.
    asio::co_spawn(executor_, [self, &remote]() { return self->refreshLoop(remote); },
                   asio::detached);
  }
  if (!locals_.empty()) {
    asio::co_spawn(executor_, [self] { return self->watchLoop(); }, asio::detached);
  }
}

void RuleSetUpdater::stop() {
  stopped_ = true;
  // Cancelling makes each pending async_wait finish with an error, which redirect_error stores in
  // ec, and the loops then see stopped_.
  for (Remote& remote : remotes_) remote.timer->cancel();
  watchTimer_.cancel();
  for (auto* deadline : deadlines_) deadline->cancel();
}

asio::awaitable<void> RuleSetUpdater::refreshLoop(Remote& remote) {
  // The first refresh is due one interval after the copy in use was fetched;
  // later ones one interval after the previous attempt, whatever its outcome.
  auto due = remote.updated + remote.options.update_interval;
  while (!stopped_) {
    std::error_code ec;
    // Clamped at zero. Example: with a 24h interval and a saved copy 30h old, due was 6h ago, so
    // the wait is 0 and the refresh starts at once.
    auto wait = std::max<std::chrono::system_clock::duration>(due - tuning_.now(), {});
    remote.timer->expires_after(wait);
    // ec is not checked: expiry and cancellation both lead to the stopped_ test.
    co_await remote.timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_) break;
    co_await refresh(remote);
    due = tuning_.now() + remote.options.update_interval;
  }
}

asio::awaitable<void> RuleSetUpdater::refresh(Remote& remote) {
  const std::string prefix = "rule-set " + remote.tag + ": ";
  auto response = co_await download(remote, true);
  // After stop, the cancelled download's error is not logged.
  if (stopped_) co_return;
  if (!response) {
    logAt(LogLevel::error, prefix + response.error().text);
    co_return;
  }
  if (response->status == 304) {
    // A 304 keeps the rules and the ETag; only the fetch time moves forward, in memory and in the
    // cache file.
    remote.updated = tuning_.now();
    if (cache_) {
      if (auto s = cache_->touchRuleSet(remote.tag, remote.updated); !s)
        logAt(LogLevel::error, s.error().text);
    }
    co_return;
  }
  if (response->status != 200) {
    logAt(LogLevel::error, prefix + "unexpected status: " + statusText(*response));
    co_return;
  }
  if (auto s = accept(remote, *response); !s) {
    logAt(LogLevel::error, prefix + s.error().text);
    co_return;
  }
  logAt(LogLevel::info, prefix + "updated");
}

asio::awaitable<void> RuleSetUpdater::watchLoop() {
  while (!stopped_) {
    std::error_code ec;
    watchTimer_.expires_after(tuning_.localPollInterval);
    co_await watchTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_) break;
    for (Local& local : locals_) {
      // Only the stamp is compared, so an unchanged file costs one stat per poll.
      if (files_.stamp(local.options.path) == local.stamp) continue;
      // readLocal takes the new stamp even when the read fails, so a broken file is not read again
      // until it changes, and the store keeps its previous rules.
      if (auto s = readLocal(local); !s) {
        logAt(LogLevel::error, s.error().text);
      } else {
        logAt(LogLevel::info, "rule-set " + local.tag + ": reloaded");
      }
    }
  }
}

}  // namespace corvane::engine
