#include "http/client.hpp"

#include "http/content.hpp"
#include "http/proxy.hpp"
#include "http/trust.hpp"
#include "http/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace http {
namespace {

struct EasyDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct ShareDeleter {
  void operator()(CURLSH* s) const noexcept { curl_share_cleanup(s); }
};

// The statuses that are followed when they name where to: the others of
// 3xx (300, 304, 305, 306, ...) are answers.
bool followed(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// What one transfer needs inside libcurl's callbacks.
struct Transfer {
  CURL* easy;
  const context::Context* ctx;
  const BodyFn* body;
  Head* head;
  ContentDecoder* decoder;
  bool headStart = true;   // the next header line is a status line
  bool interim = false;    // the last head was a 1xx
  bool redirect = false;   // the last head is a redirect to follow
  std::optional<std::string> location{};  // where it goes, as sent
  bool headsDone = false;  // the final head has ended
  std::string statusLine{};  // of the last head, without its line end
  std::string decodeError{};  // why the body could not be decoded
  // The consumer needs nothing more: the transfer ends as soon as what has
  // arrived is handled.
  bool stopped = false;
  // What a callback threw; it ended the transfer.
  std::exception_ptr thrown{};
};

// An exception must not unwind through libcurl's C frames: a callback's work
// runs here, and what it throws is kept for Get and stops the transfer.
template <class R, class Work>
R guarded(Transfer* t, R stop, Work&& work) noexcept {
  try {
    return work();
  } catch (...) {
    t->thrown = std::current_exception();
    return stop;
  }
}

std::string thrownText(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c != prefix[i]) return false;
  }
  return true;
}

// "404 Not Found" for the code libcurl read and the status line it read it
// from: HTTP/1 carries its reason phrase, kept as received (even empty);
// later versions carry none, and the standard one stands in.
std::string statusText(long code, std::string_view line) {
  std::string text = std::to_string(code);
  if (startsWithNoCase(line, "http/2") || startsWithNoCase(line, "http/3")) {
    if (auto phrase = StatusText(static_cast<int>(code)); !phrase.empty()) {
      text += ' ';
      text += phrase;
    }
    return text;
  }
  // What follows the version, the spaces after it and the three digits.
  std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.substr(0, 3) == text) return text + std::string(rest.substr(3));
  // A line whose code libcurl did not read from it (it takes some odd ones
  // for 200): its phrase would not belong to the code.
  if (auto phrase = StatusText(static_cast<int>(code)); !phrase.empty()) {
    text += ' ';
    text += phrase;
  }
  return text;
}

// The Location of the last head as libcurl keeps it, trimmed: the first
// one that is not empty, which is the one libcurl itself would follow.
std::optional<std::string> locationOf(CURL* c) {
  curl_header* h = nullptr;
  for (std::size_t i = 0; curl_easy_header(c, "Location", i, CURLH_HEADER, -1, &h) == CURLHE_OK && h; ++i) {
    // libcurl leaves the line's "\r" in a value that is otherwise empty.
    constexpr std::string_view kSpace = " \t\r\n";
    std::string_view v = h->value ? h->value : "";
    while (!v.empty() && kSpace.find(v.front()) != std::string_view::npos) v.remove_prefix(1);
    while (!v.empty() && kSpace.find(v.back()) != std::string_view::npos) v.remove_suffix(1);
    if (!v.empty()) return std::string(v);
    if (i + 1 >= h->amount) break;
  }
  return std::nullopt;
}

// End of a head: libcurl has read its status and its header fields.
void headEnded(Transfer* t) {
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  t->head->status = static_cast<int>(code);
  t->head->statusText = statusText(code, t->statusLine);
  t->interim = code / 100 == 1;
  t->location = followed(code) ? locationOf(t->easy) : std::nullopt;
  // A Location with a broken escape names nothing to go to: the redirect's
  // own answer is the response, as when it has no Location.
  if (t->location && !FollowableLocation(ParseURL(*t->location))) t->location.reset();
  t->redirect = t->location.has_value();
  std::vector<std::string> codings;
  curl_header* h = nullptr;
  for (std::size_t i = 0; curl_easy_header(t->easy, "Content-Encoding", i, CURLH_HEADER, -1, &h) == CURLHE_OK && h;
       ++i) {
    codings.emplace_back(h->value ? h->value : "");
    if (i + 1 >= h->amount) break;
  }
  t->decoder->Start(codings);
  t->head->final = !t->interim && !t->redirect;
  t->headsDone = t->head->final;
}

std::size_t header(Transfer* t, std::string_view line) {
  // Trailers of a chunked body come this way too; they are not a head.
  if (t->headsDone) return line.size();
  if (line == "\r\n" || line == "\n") {
    headEnded(t);
    t->headStart = true;
    return line.size();
  }
  if (t->headStart) {
    // Each response of the exchange, interim ones included, starts with
    // its status line.
    t->headStart = false;
    t->statusLine = line;
    while (!t->statusLine.empty() && (t->statusLine.back() == '\n' || t->statusLine.back() == '\r')) {
      t->statusLine.pop_back();
    }
  }
  return line.size();
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return guarded(t, std::size_t{CURL_WRITEFUNC_ERROR}, [&] { return header(t, std::string_view(data, size * n)); });
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return guarded(t, std::size_t{CURL_WRITEFUNC_ERROR}, [&]() -> std::size_t {
    // Body after a 1xx head: libcurl took that head for the last (101 does
    // this), so it is the response.
    if (t->interim && !t->head->final) {
      t->head->final = true;
      t->headsDone = true;
    }
    // A redirect's own body: the next request follows.
    if (!t->head->final) return size * n;
    // More after the consumer was done: left unread, the connection goes.
    if (t->stopped) return CURL_WRITEFUNC_ERROR;
    const auto result = t->decoder->Write(std::string_view(data, size * n), [t](std::string_view piece) {
      return (*t->body)(*t->head, piece);
    });
    if (result == ContentDecoder::Result::Stopped) t->stopped = true;
    if (result == ContentDecoder::Result::Failed) {
      t->decodeError = t->decoder->Error();
      return CURL_WRITEFUNC_ERROR;
    }
    return size * n;
  });
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return guarded(t, 1, [&] { return t->ctx->Done() ? 1 : 0; });
}

std::string getenvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Hands libcurl the proxy for the next request, or none. The empty string
// means no proxy at all, not "read the environment".
std::string setProxy(CURL* c, const std::optional<Proxy>& proxy) {
  const std::string address = proxy ? proxy->Address() : std::string();
  const bool credentials = proxy && proxy->credentials;
  CURLcode rc = curl_easy_setopt(c, CURLOPT_PROXY, address.c_str());
  if (rc == CURLE_OK) {
    rc = curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, credentials ? proxy->user.c_str() : nullptr);
  }
  if (rc == CURLE_OK) {
    rc = curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, credentials ? proxy->password.c_str() : nullptr);
  }
  return rc == CURLE_OK ? std::string() : std::string("cannot set the proxy: ") + curl_easy_strerror(rc);
}

// The same trust for an https proxy as for the service (see Client::Get).
// A libcurl without https proxies has no such options; such a proxy then
// fails on its own when used.
bool setProxyTrust(CURL* c, const char* file, const char* dir, const std::string& hashed) {
  const auto ok = [](CURLcode rc) {
    return rc == CURLE_OK || rc == CURLE_NOT_BUILT_IN || rc == CURLE_UNKNOWN_OPTION;
  };
  if (file && *file) {
    if (!ok(curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, file))) return false;
  } else if (!hashed.empty()) {
    if (!ok(curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr)))) return false;
    if (!ok(curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, hashed.c_str()))) return false;
  }
  if (dir && *dir && !ok(curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, dir))) return false;
  return true;
}

// libcurl answers a setting it cannot honour with an error and goes on
// without it; the client's safety rests on its settings, so a refusal ends
// the request instead. The first refusal is kept, and later settings are
// not tried.
class Settings {
 public:
  explicit Settings(CURL* c) : c_(c) {}
  template <class T>
  Settings& Set(CURLoption option, const char* name, T value) {
    if (refused_) return *this;
    if (const CURLcode rc = curl_easy_setopt(c_, option, value); rc != CURLE_OK) {
      refused_ = name;
      code_ = rc;
    }
    return *this;
  }
  // "", or the refused setting and libcurl's reason.
  std::string Refusal() const {
    return refused_ ? std::string("libcurl refused ") + refused_ + ": " + curl_easy_strerror(code_) : "";
  }

 private:
  CURL* c_;
  const char* refused_ = nullptr;
  CURLcode code_ = CURLE_OK;
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Connections kept by one handle's connection cache. A request goes to one
// service, perhaps through a proxy or on to a redirect's host, so a few
// cover it. libcurl's default, four per transfer in the multi handle, comes
// to the same with one transfer at a time; it is said here so as not to
// rest on that.
constexpr long kConnectionsKept = 4;

// How long a handle of the shared pool may lie unused before it is freed:
// as long as libcurl keeps an idle connection (118 s), which it checks only
// when the handle is used again. A handle left over after a burst of calls
// would otherwise hold its connections, and their descriptors, for good,
// long after the service has closed its end.
constexpr auto kIdleHandleLife = std::chrono::seconds(120);

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user);
void unlockShared(CURL*, curl_lock_data data, void* user);

}  // namespace

struct Client::Handle {
  // The multi handle holds the idle connections between requests; the easy
  // handle is in it only while a transfer runs. Declared first, freed last.
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  ContentDecoder decoder;
  char errbuf[CURL_ERROR_SIZE] = {};

  // "", or why the handles cannot be made ready for requests.
  std::string SetUp(CURLSH* share);
};

// The share handle with the locks that libcurl asks for by the kind of
// data, and the pool of handles. Declared in this order so that the
// handles, which close their connections when freed, go first, and the
// share handle before its locks.
struct SharedCache::State {
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::unique_ptr<CURLSH, ShareDeleter> share;

  struct Idle {
    std::unique_ptr<Client::Handle> handle;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex poolMu;
  std::vector<Idle> idle;  // guarded by poolMu; the one given back last at the end

  // The handle given back last, or null when there is none. Handles that
  // have lain unused too long are freed on the way, outside the lock:
  // closing their connections may take a while.
  std::unique_ptr<Client::Handle> Take() {
    std::vector<Idle> stale;
    std::unique_ptr<Client::Handle> h;
    {
      const std::lock_guard lock(poolMu);
      const auto now = std::chrono::steady_clock::now();
      const auto fresh =
          std::find_if(idle.begin(), idle.end(), [&](const Idle& i) { return now - i.since < kIdleHandleLife; });
      stale.assign(std::make_move_iterator(idle.begin()), std::make_move_iterator(fresh));
      idle.erase(idle.begin(), fresh);
      if (!idle.empty()) {
        h = std::move(idle.back().handle);
        idle.pop_back();
      }
    }
    return h;
  }

  void GiveBack(std::unique_ptr<Client::Handle> h) noexcept {
    try {
      const std::lock_guard lock(poolMu);
      idle.push_back({std::move(h), std::chrono::steady_clock::now()});
    } catch (...) {
      // Out of memory: the handle is freed instead, with its connections.
    }
  }
};

namespace {

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<SharedCache::State*>(user)->locks[data].lock();
}
void unlockShared(CURL*, curl_lock_data data, void* user) {
  static_cast<SharedCache::State*>(user)->locks[data].unlock();
}

// A handle of the pool, held by one request from its start to its end (its
// redirects included), and given back then. Empty until the pool has lent
// one or a new one is put in.
struct Lease {
  explicit Lease(SharedCache::State& s) : state(s), handle(s.Take()) {}
  ~Lease() {
    if (handle) state.GiveBack(std::move(handle));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  SharedCache::State& state;
  std::unique_ptr<Client::Handle> handle;
};

}  // namespace

SharedCache::SharedCache(std::unique_ptr<State> state) : state_(std::move(state)) {}
SharedCache::~SharedCache() = default;

std::shared_ptr<SharedCache> SharedCache::New() {
  globalInit();
  auto state = std::make_unique<State>();
  state->share.reset(curl_share_init());
  CURLSH* sh = state->share.get();
  if (!sh) return nullptr;
  // Name lookups only. Not connections: libcurl does not support a
  // connection used by threads at once, hence the pool. Not TLS sessions
  // either: libcurl hands one OpenSSL session to every connection that
  // resumes it, and OpenSSL writes to it during the handshake, so threads
  // that resume at once race on it. Each handle keeps its own sessions.
  const bool ok = curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &lockShared) == CURLSHE_OK &&
                  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &unlockShared) == CURLSHE_OK &&
                  curl_share_setopt(sh, CURLSHOPT_USERDATA, state.get()) == CURLSHE_OK &&
                  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  if (!ok) return nullptr;
  return std::shared_ptr<SharedCache>(new SharedCache(std::move(state)));
}

std::string Client::Handle::SetUp(CURLSH* share) {
  multi.reset(curl_multi_init());
  easy.reset(curl_easy_init());
  if (!multi || !easy) return "cannot initialise libcurl";
  if (curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kConnectionsKept) != CURLM_OK) {
    return "cannot set up libcurl's connection cache";
  }
  CURL* c = easy.get();
  Settings set(c);
  set.Set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L)
      // A large body in a few hundred pieces rather than one per 16 KiB.
      .Set(CURLOPT_BUFFERSIZE, "CURLOPT_BUFFERSIZE", 512L * 1024)
      .Set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", errbuf)
      // A name lookup that never returns must not hold the process past
      // its time-out: the resolver thread is left behind, not waited for.
      .Set(CURLOPT_QUICK_EXIT, "CURLOPT_QUICK_EXIT", 1L)
      .Set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "http,https")
      .Set(CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", "http,https")
      .Set(CURLOPT_ACCEPT_ENCODING, "CURLOPT_ACCEPT_ENCODING", "gzip")
      // Undone here (content.hpp), so that a gzip body is read whole.
      .Set(CURLOPT_HTTP_CONTENT_DECODING, "CURLOPT_HTTP_CONTENT_DECODING", 0L)
      .Set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L)
      .Set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L);
  // A proxy's answer to CONNECT is not the service's response.
  set.Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, "CURLOPT_SUPPRESS_CONNECT_HEADERS", 1L);
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = ReadsCertDirs() ? std::getenv("SSL_CERT_DIR") : nullptr;
  const std::string hashed = file && *file ? std::string() : HashedCertDir(dir);
  // A trust store that was asked for and refused would leave libcurl's
  // default store in its place.
  if (file && *file) {
    set.Set(CURLOPT_CAINFO, "CURLOPT_CAINFO", file);
  } else if (!hashed.empty()) {
    // No bundle at all, not even libcurl's default: parsing one costs
    // more than the rest of a request.
    set.Set(CURLOPT_CAINFO, "CURLOPT_CAINFO", static_cast<char*>(nullptr));
    set.Set(CURLOPT_CAPATH, "CURLOPT_CAPATH", hashed.c_str());
  }
  if (dir && *dir) set.Set(CURLOPT_CAPATH, "CURLOPT_CAPATH", dir);
  // Name lookups go to the shared cache, and come from it.
  if (share) set.Set(CURLOPT_SHARE, "CURLOPT_SHARE", share);
  set.Set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", &onHeader)
      .Set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &onBody)
      .Set(CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION", &onProgress)
      .Set(CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 0L);
  if (std::string refusal = set.Refusal(); !refusal.empty()) return refusal;
  // The proxy is chosen by ChooseProxy for every request; an empty
  // exception list keeps libcurl from reading no_proxy itself. An https
  // proxy is trusted as the service is.
  if (curl_easy_setopt(c, CURLOPT_NOPROXY, "") != CURLE_OK) return "cannot set up the proxy";
  if (!setProxyTrust(c, file, dir, hashed)) return "cannot set up the proxy's certificate check";
  return "";
}

Client::Client(Options options) : options_(std::move(options)) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

namespace {

// One transfer on the multi handle. It ends when libcurl is done, or as soon
// as the consumer is stopped or a redirect's head is in while libcurl still
// waits for more: then the transfer is dropped, and with it the connection,
// which libcurl keeps only after a response it has read to its end. The
// result is libcurl's, or CURLE_OK for a transfer ended here.
CURLcode perform(CURLM* m, CURL* c, const Transfer& t, std::string& multiError) {
  if (const CURLMcode mc = curl_multi_add_handle(m, c); mc != CURLM_OK) {
    multiError = curl_multi_strerror(mc);
    return CURLE_FAILED_INIT;
  }
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
        rc = msg->data.result;
        done = true;
      }
    }
    if (done || t.thrown) break;
    if (t.stopped || t.redirect) break;
    // Wakes for the socket or libcurl's own timers, and at least once a
    // second, so that the progress callback sees a cancelled context.
    if (mc == CURLM_OK) mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      multiError = curl_multi_strerror(mc);
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(m, c);
  return rc;
}

}  // namespace

errors::Error Client::Get(const context::Context& ctx, const std::string& url,
                          const std::vector<std::string>& headers, Head& head, const BodyFn& body) {
  head = Head{};
  // The reason may quote what a server sent, such as a redirect's host name.
  // A password in the URL is never shown.
  const auto fail = [&](std::string_view why) {
    std::string text = "Get \"";
    text += Redacted(url);
    text += "\": ";
    errors::Error err = errors::Error::New(std::move(text));
    err.AppendReceived(why);
    return err;
  };

  // libcurl would guess a missing scheme, and take "http:/host" for
  // "http://host"; a service URL is never guessed.
  if (auto fault = RequestURLFault(ParseURL(url)); !fault.empty()) return fail(fault);
  if (auto err = ctx.Err(); !err.empty()) return fail(err);

  // The handles for this request, its redirects included: the client's
  // own, or those lent by the shared pool.
  globalInit();
  std::optional<Lease> lease;
  if (options_.shared) lease.emplace(*options_.shared->state_);
  std::unique_ptr<Handle>& slot = lease ? lease->handle : handle_;
  if (!slot) {
    auto fresh = std::make_unique<Handle>();
    // Not kept when refused: the next request would find a handle that
    // lacks the setting.
    if (auto why = fresh->SetUp(options_.shared ? options_.shared->state_->share.get() : nullptr); !why.empty()) {
      return fail(why);
    }
    slot = std::move(fresh);
  }
  Handle& h = *slot;
  CURL* c = h.easy.get();
  curl_slist* list = nullptr;
  for (const std::string& line : headers) list = curl_slist_append(list, line.c_str());
  h.headers.reset(list);

  // One time-out for the whole exchange, redirects included.
  auto end = context::Clock::now() + options_.timeout;
  bool deadlineFirst = false;  // the context's deadline comes before our own time-out
  if (auto deadline = ctx.Deadline(); deadline && *deadline < end) {
    end = *deadline;
    deadlineFirst = true;
  }

  // Redirects are followed here rather than by libcurl so that each hop
  // gets its own proxy choice: a proxy chosen for one host must not carry a
  // request to another. The first request goes to the URL as given; a
  // redirect's target is resolved here, by the URL reader the proxy rules
  // use, and sent with its unsafe bytes escaped.
  std::string hop = url;
  for (long redirects = 0;; ++redirects) {
    if (auto err = ctx.Err(); redirects > 0 && !err.empty()) return fail(err);
    std::optional<Proxy> proxy;
    if (auto err = ChooseProxy(hop, &getenvText, proxy)) return fail(err.text());
    if (auto why = setProxy(c, proxy); !why.empty()) return fail(why);

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - context::Clock::now());
    const auto timeout = std::max(left, std::chrono::milliseconds(1));
    Transfer t{c, &ctx, &body, &head, &h.decoder};
    head = Head{};
    h.errbuf[0] = '\0';
    Settings set(c);
    set.Set(CURLOPT_URL, "CURLOPT_URL", hop.c_str())
        .Set(CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L)
        .Set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", list)
        .Set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", static_cast<long>(timeout.count()))
        .Set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", &t)
        .Set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &t)
        .Set(CURLOPT_XFERINFODATA, "CURLOPT_XFERINFODATA", &t);
    if (const std::string refusal = set.Refusal(); !refusal.empty()) return fail(refusal);
    std::string multiError;
    const CURLcode rc = perform(h.multi.get(), c, t, multiError);
    if (t.thrown) return fail(thrownText(t.thrown));
    if (!multiError.empty()) return fail(multiError);
    if (!t.decodeError.empty()) return fail(t.decodeError);

    // A 1xx that the connection's end follows is the answer; libcurl
    // counts it as nothing received.
    const bool endedInterim = rc == CURLE_GOT_NOTHING && t.interim;
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped) && !endedInterim) {
      // A deadline shows up as libcurl's time-out; name the context instead.
      if (rc == CURLE_OPERATION_TIMEDOUT && deadlineFirst) return fail("context deadline exceeded");
      if (auto err = ctx.Err(); !err.empty()) return fail(err);
      // A header line longer than libcurl keeps fails as if memory had run
      // out, and libcurl writes no words of its own for it.
      if (rc == CURLE_OUT_OF_MEMORY && !t.headsDone && !h.errbuf[0]) {
        return fail("server response header line exceeds libcurl's limit of " +
                    std::to_string(CURL_MAX_HTTP_HEADER) + " bytes");
      }
      return fail(h.errbuf[0] ? h.errbuf : curl_easy_strerror(rc));
    }
    // An interim head that nothing followed ended the exchange: it is the
    // answer.
    if (t.interim && !head.final) head.final = true;
    if (head.final) return {};
    if (!t.location) return fail(curl_easy_strerror(CURLE_GOT_NOTHING));

    // A redirect to follow: its Location as libcurl read it, resolved here
    // (libcurl's own resolution, CURLINFO_REDIRECT_URL, loses a query after
    // a fragment and leaves a backslash raw).
    if (redirects == options_.maxRedirects) {
      return fail("Maximum (" + std::to_string(options_.maxRedirects) + ") redirects followed");
    }
    URL next = ResolveReference(ParseURL(hop), ParseURL(*t.location));
    next.path = EscapeUnsafe(next.path);
    next.query = EscapeUnsafe(next.query);
    const std::string scheme = next.Scheme();
    if (scheme != "http" && scheme != "https") {
      return fail("redirect to unsupported protocol scheme \"" + scheme + "\"");
    }
    if (auto fault = RequestURLFault(next); !fault.empty()) return fail(fault);
    // The fragment stays here: it is never sent.
    hop = next.Text(false);
  }
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace http
