#include "api/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <memory>
#include <mutex>
#include <string_view>

namespace corvane::app {
namespace {

constexpr long kConnectTimeoutSec = 6;
constexpr long kOverallTimeoutSec = 20;
constexpr long kMaxRedirects = 5;
constexpr const char* kUserAgent = "CorvaneDesktop/" CORVANE_APP_VERSION;
// Idle transfer handles kept for reuse: as many as a connect runs at once.
constexpr size_t kMaxIdleHandles = 8;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Body {
  std::string data;
  bool overflow = false;
};

size_t collect(char* ptr, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t len = size * n;
  if (body->data.size() + len > kBodyLimit) {
    body->overflow = true;
    return 0;
  }
  body->data.append(ptr, len);
  return len;
}

// curl's global set-up is not thread-safe; do it once before any handle.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The trusted roots as one store that every TLS context uses, read once:
// reading a system bundle of some 150 certificates again for each request
// cost more than the request itself. Without caFile, the same file and
// directory that curl would read. Null when they cannot be read; curl then
// reads them itself and reports the failure as it always did.
X509_STORE* loadTrust(const std::string& caFile) {
  std::string file = caFile, dir;
  if (file.empty()) {
    CURL* c = curl_easy_init();
    char* info = nullptr;
    char* path = nullptr;
    if (c && curl_easy_getinfo(c, CURLINFO_CAINFO, &info) == CURLE_OK && info) file = info;
    if (c && curl_easy_getinfo(c, CURLINFO_CAPATH, &path) == CURLE_OK && path) dir = path;
    curl_easy_cleanup(c);
  }
  X509_STORE* store = X509_STORE_new();
  bool ok = store != nullptr;
  if (ok && !file.empty()) ok = X509_STORE_load_file(store, file.c_str()) == 1;
  if (ok && !dir.empty()) ok = X509_STORE_load_path(store, dir.c_str()) == 1;
  if (ok && file.empty() && dir.empty()) ok = X509_STORE_set_default_paths(store) == 1;
  // The flags curl sets on the store it builds itself.
  if (ok) ok = X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
  ERR_clear_error();
  if (!ok) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

// Only an OpenSSL context can take the shared store.
bool curlUsesOpenSsl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && info->ssl_version && std::string_view(info->ssl_version).starts_with("OpenSSL/");
}

CURLcode installTrust(CURL*, void* sslCtx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

struct HttpClient::Shared {
  HttpOptions options;
  // Name lookups and TLS sessions, shared by every handle under these locks.
  // Connections are not shared this way (curl does not support that across
  // threads); each pooled handle keeps its own.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::once_flag trustOnce;
  X509_STORE* trust = nullptr;
  std::mutex poolMu;
  std::vector<CURL*> idle;

  ~Shared() {
    for (CURL* c : idle) curl_easy_cleanup(c);
    if (share) curl_share_cleanup(share);
    X509_STORE_free(trust);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[size_t(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Shared*>(self)->locks[size_t(data)].unlock(); }

  X509_STORE* trustStore() {
    std::call_once(trustOnce, [this] {
      if (curlUsesOpenSsl()) trust = loadTrust(options.caFile);
    });
    return trust;
  }

  // An idle handle with its options cleared (its connections, cached
  // certificates and share stay), or a new one.
  CURL* take() {
    {
      std::lock_guard lock(poolMu);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        curl_easy_reset(c);
        return c;
      }
    }
    return curl_easy_init();
  }

  void giveBack(CURL* c) {
    {
      std::lock_guard lock(poolMu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(c);
        return;
      }
    }
    curl_easy_cleanup(c);
  }
};

HttpClient::HttpClient(HttpOptions options) : shared_(std::make_unique<Shared>()) {
  globalInit();
  shared_->options = std::move(options);
  shared_->share = curl_share_init();
  if (CURLSH* s = shared_->share) {
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(s, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpClient::~HttpClient() = default;

Result<HttpReply> HttpClient::exchange(const HttpRequest& request) {
  const HttpOptions& options = shared_->options;
  CURL* c = shared_->take();
  if (!c) return Error{"curl: cannot create a handle"};
  struct GiveBack {
    Shared* shared;
    CURL* c;
    ~GiveBack() { shared->giveBack(c); }
  } giveBack{shared_.get(), c};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& h : request.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  for (const auto& r : options.resolve) resolve.reset(curl_slist_append(resolve.release(), r.c_str()));

  Body body;
  if (shared_->share) curl_easy_setopt(c, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Custom authorization headers go only to the host they were meant for.
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kOverallTimeoutSec);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  X509_STORE* trust = shared_->trustStore();
  bool shared = trust && curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, installTrust) == CURLE_OK;
  if (shared) {
    // curl reads no file of its own; the context gets the shared store.
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, trust);
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  } else if (!options.caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
  }
  // An empty proxy turns off the proxy variables of the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(kBodyLimit));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  if (request.post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return Error{curl_easy_strerror(rc)};
  HttpReply reply;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(body.data);
  return reply;
}

}  // namespace corvane::app
