#include "support/fake_service.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

namespace kt {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // Comparing the sizes first lets std::equal run over b without an end iterator.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters because tolower is undefined for a negative char, which bytes above
           // 127 are where char is signed.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}


// --- throwaway certificate authority -------------------------------------

[[noreturn]] void TlsFail(const std::string& what) {
  char buf[256] = "";
  // Takes the oldest error off OpenSSL's queue for this thread, so the text is about the failed
  // call only if nothing older was left there.
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error("MakeTlsFiles: " + what + ": " + buf);
}

// The mutex guards both the directory name and the map. An empty name means that no authority has
// been made yet, and then there is nothing to delete at exit.
struct TlsStore {
  std::mutex mu;
  std::string dir;
  std::map<std::string, TlsFiles> byHost;
  ~TlsStore() {
    if (dir.empty()) return;
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing, which would end the
    // process if it happened in a destructor.
    std::filesystem::remove_all(dir, ec);
  }
};

TlsStore& Store() {
  static TlsStore store;
  return store;
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// P-256 rather than RSA: generating an RSA key costs a noticeable part of a
// second, paid again in every test process that serves HTTPS.
KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) TlsFail("key generation");
  return key;
}

// Values use OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. X509_add_ext stores a copy, so the extension built here is still ours to free.
void AddExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (!ext || !X509_add_ext(cert, ext, -1)) TlsFail("extension " + value);
  X509_EXTENSION_free(ext);
}

// With no issuer the certificate is a self-signed CA.
CertPtr NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer,
                EVP_PKEY* issuerKey, const std::string& san) {
  CertPtr cert(X509_new(), X509_free);
  X509* x = cert.get();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  // Distinct serials keep clients that cache certificates from mixing runs up.
  BIGNUM* serial = BN_new();
  BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x));
  BN_free(serial);
  // Backdated so a clock slightly behind does not reject it.
  X509_gmtime_adj(X509_getm_notBefore(x), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("kivuro tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The issuer name is copied, so for a self-signed certificate the subject must be complete by
  // now.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells the extension code whose keys to use: for the authority, issuer and subject
  // are the same certificate.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  if (!issuer) {
    AddExt(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, &ctx, NID_key_usage, "critical,digitalSignature");
    AddExt(x, &ctx, NID_ext_key_usage, "serverAuth");
    // Clients match the host against this extension, so the CN alone would not do.
    AddExt(x, &ctx, NID_subject_alt_name, san);
  }
  // "hash" is computed from the public key, so the key must be set already. The next extension
  // copies the issuer's key identifier, which for the authority is the one added here, so the
  // order counts.
  AddExt(x, &ctx, NID_subject_key_identifier, "hash");
  AddExt(x, &ctx, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers every field set above. The authority passes no
  // issuerKey and so signs with its own key.
  if (!X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256())) TlsFail("signing");
  return cert;
}

// Writes the certificate if there is one, otherwise the key, unencrypted. The file is closed
// before the result is checked, so a failed write leaves no open handle.
void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("MakeTlsFiles: cannot write " + path);
  bool ok = cert ? PEM_write_X509(f, cert)
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  if (!ok) TlsFail("writing " + path);
}

KeyPtr ReadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) throw std::runtime_error("MakeTlsFiles: cannot read " + path);
  KeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::fclose(f);
  if (!key) TlsFail("reading " + path);
  return key;
}

CertPtr ReadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) throw std::runtime_error("MakeTlsFiles: cannot read " + path);
  CertPtr cert(PEM_read_X509(f, nullptr, nullptr, nullptr), X509_free);
  std::fclose(f);
  if (!cert) TlsFail("reading " + path);
  return cert;
}

bool IsIP(const std::string& host) {
  // Sized for the longer IPv6 address, so either parse fits.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// --- pacing ----------------------------------------------------------------

// Sleeps in short steps so a stopping server is not held up by a long delay.
bool Pause(const std::atomic<bool>& stopping, std::chrono::milliseconds d) {
  // The deadline is fixed once, so oversleeping in one step does not add up: 25 ms becomes steps
  // of about 10, 10 and 5. The result is true when the whole delay has passed and false when the
  // server is stopping.
  auto until = std::chrono::steady_clock::now() + d;
  while (!stopping) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds(0)) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        left, std::chrono::milliseconds(10)));
  }
  return false;
}

// Holds the gate's lock only while looking: a long wait is short steps, so a
// stopping server is never held up.
bool WaitOpen(std::mutex& mu, std::condition_variable& cv, const bool& open, const std::atomic<bool>& stopping) {
  // `open` is a field guarded by `mu`, so it is read only with the lock held; wait_for gives the
  // lock up while it sleeps. Setting `stopping` notifies nobody, hence the wake-up every 10 ms.
  // False means the server stopped before the gate opened.
  std::unique_lock lock(mu);
  while (!open && !stopping) cv.wait_for(lock, std::chrono::milliseconds(10));
  return open;
}

bool IsPseudoHeader(const std::string& name) {
  // httplib files connection details among the request headers.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace

std::string Compress(const std::string& in, int windowBits, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound is an upper limit for the compressed size, so one deflate call with Z_FINISH can
  // write everything; the string is then trimmed to what was written.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Checked only after deflateEnd, so that zlib's state is freed before the throw.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// 16 added to the window bits asks zlib for a gzip wrapper instead of zlib's.
std::string Gzip(const std::string& in) { return Compress(in, 15 + 16, Z_DEFAULT_COMPRESSION); }

Reply JSON(std::string body, int status) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

TlsFiles MakeTlsFiles(const std::string& host) {
  // The lock is held to the end, so two threads asking for the same host get one certificate
  // between them.
  TlsStore& store = Store();
  std::lock_guard lock(store.mu);
  if (auto it = store.byHost.find(host); it != store.byHost.end()) return it->second;

  if (store.dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the X's in place, so it needs a writable string. An unset or empty TMPDIR
    // falls back to /tmp.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kivuro-tls-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("MakeTlsFiles: mkdtemp failed");
    store.dir = templ;
    KeyPtr caKey = NewKey();
    CertPtr ca = NewCert(caKey.get(), "kivuro test CA", nullptr, nullptr, "");
    WritePem(store.dir + "/ca.pem", ca.get(), nullptr);
    WritePem(store.dir + "/ca.key", nullptr, caKey.get());
  }

  // The CA is reloaded rather than kept in memory so no OpenSSL object
  // outlives OpenSSL's own clean-up at exit.
  KeyPtr caKey = ReadKey(store.dir + "/ca.key");
  CertPtr ca = ReadCert(store.dir + "/ca.pem");
  KeyPtr key = NewKey();
  CertPtr cert = NewCert(key.get(), host, ca.get(), caKey.get(),
                         (IsIP(host) ? "IP:" : "DNS:") + host);
  // Numbered by the hosts cached so far: the first gets server1, the second server2. A host is
  // added only after both of its files are written.
  std::string stem = store.dir + "/server" + std::to_string(store.byHost.size() + 1);
  TlsFiles files{store.dir + "/ca.pem", stem + ".pem", stem + ".key", store.dir};
  WritePem(files.serverCert, cert.get(), nullptr);
  WritePem(files.serverKey, nullptr, key.get());
  store.byHost.emplace(host, files);
  return files;
}

// --- Gate ------------------------------------------------------------------

void Gate::Open() {
  {
    // Changing the flag under the lock means a waiter cannot check it, miss the notification and
    // then go to sleep.
    std::lock_guard lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

void Gate::WaitReached() {
  // Returns at once if a request has already reached the gate; otherwise it waits with no time
  // limit.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return reached_; });
}

bool Gate::Reached() const {
  std::lock_guard lock(mu_);
  return reached_;
}

bool Gate::Pass(const std::atomic<bool>& stopping) {
  {
    // Marks the arrival before waiting, so a test can call WaitReached, look at the half-finished
    // exchange and then call Open. The lock is released in between because WaitOpen takes the same
    // mutex itself.
    std::lock_guard lock(mu_);
    reached_ = true;
  }
  cv_.notify_all();
  return WaitOpen(mu_, cv_, open_, stopping);
}

// --- Recorded --------------------------------------------------------------

std::string Recorded::header(std::string_view name) const {
  // The first match in recorded order wins. An absent header and an empty one both give ""; count
  // tells them apart.
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

int Recorded::count(std::string_view name) const {
  int n = 0;
  for (const auto& h : headers) n += EqualFold(h.first, name) ? 1 : 0;
  return n;
}

// --- FakeService -----------------------------------------------------------

struct FakeService::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  // Polled by every pause and gate on the reply path.
  std::atomic<bool> stopping{false};
  std::string scheme;
  int port = 0;
  // Guards routes and log, which server threads and the test use at the same time.
  mutable std::mutex mu;
  // Keyed by the path as it stands in the request line, undecoded and without the query.
  std::map<std::string, Handler> routes;
  std::vector<Recorded> log;

  void start(std::unique_ptr<httplib::Server> s, std::string sch);
  httplib::Server::HandlerResponse handle(const httplib::Request& req,
                                          httplib::Response& res);
  void send(Reply r, httplib::Response& res);
};

void FakeService::Impl::start(std::unique_ptr<httplib::Server> s, std::string sch) {
  server = std::move(s);
  scheme = std::move(sch);
  if (!server->is_valid()) throw std::runtime_error("FakeService: server setup failed");
  server->set_keep_alive_max_count(1000);
  // An idle kept-alive connection holds up stop() for this long.
  server->set_keep_alive_timeout(1);
  // A reply held at a gate or in a delay occupies one of these 16 threads until it is finished.
  server->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Routing happens here, before httplib's own routing, because that matches
  // on the decoded path with std::regex.
  server->set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return handle(req, res); });
  // The system picks a free port. Binding before the thread starts makes the port known, and lets
  // a failure throw, while still in the constructor.
  port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("FakeService: cannot listen on 127.0.0.1");
  thread = std::thread([srv = server.get()] { srv->listen_after_bind(); });
  // stop() is ignored until the accept loop runs, so the destructor could hang.
  while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

httplib::Server::HandlerResponse FakeService::Impl::handle(const httplib::Request& req,
                                                            httplib::Response& res) {
  Recorded rec;
  rec.method = req.method;
  rec.target = req.target;
  // "/a%20b?x=1" gives path "/a%20b" and query "x=1". "/a?" has an empty query but hasQuery is
  // true, which sets it apart from "/a".
  auto q = req.target.find('?');
  rec.path = req.target.substr(0, q);
  rec.hasQuery = q != std::string::npos;
  rec.query = rec.hasQuery ? req.target.substr(q + 1) : "";
  for (const auto& [k, v] : req.headers) {
    if (!IsPseudoHeader(k)) rec.headers.emplace_back(k, v);
  }
  rec.remotePort = req.remote_port;

  Handler handler;
  {
    // The handler is copied out so that it can run unlocked: it may call on() or requests()
    // itself, and a slow one does not hold up other requests. Logging happens before any reply, so
    // a client that has its answer finds its request in the log.
    std::lock_guard lock(mu);
    log.push_back(rec);
    if (req.method == "GET" || req.method == "HEAD") {
      if (auto it = routes.find(rec.path); it != routes.end()) handler = it->second;
    }
  }

  // A request body has not been read yet at this point; leaving it to httplib
  // (which answers a bare 404) keeps the connection in a sane state.
  if (req.has_header("Transfer-Encoding") ||
      (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0")) {
    // Such a request is in the log by now, but its handler is not called.
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // httplib would otherwise compress on its own whenever the client offers
  // gzip or br; replies must go out exactly as scripted. The request object is
  // not const where httplib owns it.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");

  Reply reply;
  if (!handler) {
    reply = Reply{404, {{"Content-Type", "text/plain"}}, "no route"};
  } else {
    try {
      reply = handler(rec);
    } catch (const std::exception& e) {
      // An exception on a server thread would not fail the test by itself, so it is reported here
      // and the client gets a 500.
      ADD_FAILURE() << "FakeService handler for " << rec.path << " threw: " << e.what();
      reply = Reply{500, {{"Content-Type", "text/plain"}}, "handler threw"};
    }
  }
  send(std::move(reply), res);
  return httplib::Server::HandlerResponse::Handled;
}

void FakeService::Impl::send(Reply r, httplib::Response& res) {
  Pause(stopping, r.delay);
  // A negative gateAt holds back the whole reply, status line included. With gateAt 0 the headers
  // go out and only the body waits.
  if (r.gate && r.gateAt < 0) r.gate->Pass(stopping);
  // Moved, not copied: some tests serve hundreds of megabytes.
  auto body = std::make_shared<const std::string>(r.gzip ? Gzip(r.body) : std::move(r.body));
  // Measured after compression, so for a gzip reply closeAfter and gateAt count compressed bytes.
  const std::size_t size = body->size();
  // For a body of 10 bytes, closeAfter 4 sends 4 and drops the connection; 10 or more, or a
  // negative value, sends it all.
  const bool cut = r.closeAfter >= 0 && static_cast<std::size_t>(r.closeAfter) < size;
  const std::size_t limit = cut ? static_cast<std::size_t>(r.closeAfter) : size;
  std::string contentType;
  for (const auto& [k, v] : r.headers) {
    if (EqualFold(k, "Content-Type")) contentType = v;
  }

  res.status = r.status;
  const bool gated = r.gate && r.gateAt >= 0;
  if (r.chunkSize > 0 || gated) {
    const std::size_t gateAt = gated ? static_cast<std::size_t>(r.gateAt) : 0;
    // httplib calls this repeatedly after send has returned, with offset as the number of body
    // bytes written so far; the captured shared_ptr keeps the body alive. With 10 bytes, chunks of
    // 4 and a gate at 6, the pieces are 4, 2, the wait, then 4.
    res.set_chunked_content_provider(
        contentType, [this, body, limit, cut, chunk = r.chunkSize > 0 ? r.chunkSize : size,
                      gap = r.chunkDelay, gate = gated ? r.gate : nullptr, gateAt](
                         std::size_t offset, httplib::DataSink& sink) {
          if (offset > 0 && !Pause(stopping, gap)) return false;
          // Testing for equality is enough because the piece before the gate is shortened to end
          // exactly there.
          if (gate && offset == gateAt && !gate->Pass(stopping)) return false;
          // Reached when there is nothing to send: an empty body ends normally, while closeAfter 0
          // drops the connection.
          if (offset >= limit) {
            if (cut) return false;
            sink.done();
            return true;
          }
          std::size_t n = std::min(chunk, limit - offset);
          // A gate inside the body ends this piece where it stands.
          if (gate && offset < gateAt) n = std::min(n, gateAt - offset);
          if (!sink.write(body->data() + offset, n)) return false;
          if (offset + n < limit) return true;
          if (cut) return false;  // returning false makes httplib drop the connection
          sink.done();
          return true;
        });
  } else if (cut) {
    // Announces the full size but writes only the first `limit` bytes, so the client sees the
    // connection end before the promised length.
    res.set_content_provider(
        size, contentType, [body, limit](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset < limit) sink.write(body->data() + offset, limit - offset);
          return false;
        });
  } else {
    res.body = *body;
  }
  // The providers above add their own Content-Type line; the scripted headers
  // replace whatever httplib put there.
  res.headers.clear();
  // The map keeps duplicates, so a header scripted twice is sent twice.
  for (const auto& h : r.headers) res.headers.emplace(h.first, h.second);
  if (r.gzip) res.headers.emplace("Content-Encoding", "gzip");
}

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
  impl_->start(std::make_unique<httplib::Server>(), "http");
}

FakeService::FakeService(const TlsFiles& tls) : impl_(std::make_unique<Impl>()) {
  impl_->start(std::make_unique<httplib::SSLServer>(tls.serverCert.c_str(), tls.serverKey.c_str()),
               "https");
}

FakeService::~FakeService() {
  // Set first, so that replies waiting in a pause or at a gate let go. The thread is joined before
  // impl_ is destroyed because the handlers use it.
  impl_->stopping = true;
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeService::baseURL() const {
  return impl_->scheme + "://127.0.0.1:" + std::to_string(impl_->port);
}

int FakeService::port() const { return impl_->port; }

void FakeService::on(std::string path, Handler h) {
  // A later call for the same path replaces the handler, even while the server runs; a request
  // already in progress keeps its own copy.
  std::lock_guard lock(impl_->mu);
  impl_->routes[std::move(path)] = std::move(h);
}

void FakeService::on(std::string path, Reply r) {
  // Each request gets a copy of the reply, so moving the body out in send leaves the stored one
  // whole. Naming Handler picks the other overload.
  on(std::move(path), Handler([r = std::move(r)](const Recorded&) { return r; }));
}

std::vector<Recorded> FakeService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

// --- RawServer -------------------------------------------------------------

RawServer::RawServer(std::string response) : response_(std::move(response)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("RawServer: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose; getsockname then reads the chosen port back into addr.
  addr.sin_port = 0;
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("RawServer: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  // Only the accept thread adds to workers_, so once it is joined the list can be walked without a
  // lock.
  acceptor_.join();
  for (auto& t : workers_) t.join();
  ::close(listenFd_);
}

std::string RawServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

int RawServer::port() const { return port_; }

std::vector<std::string> RawServer::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void RawServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 20 ms limit is how soon a stop is noticed. A timeout and an error both go back to check
    // the flag.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // From here serve owns the descriptor and closes it on every path.
    if (fd >= 0) workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawServer::serve(int fd) {
  using Clock = std::chrono::steady_clock;
  // Appends one piece of at most 4096 bytes and returns true. False means the client closed, the
  // read failed, time ran out or the server is stopping.
  auto readSome = [&](std::string& into, Clock::time_point until) {
    while (!stopping_ && Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      into.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  };

  std::string got;
  // One deadline for the whole head, not for each read.
  auto until = Clock::now() + std::chrono::seconds(10);
  std::size_t end;
  // The blank line may be split between reads, so the search covers everything received so far. A
  // connection that ends before it is not recorded and gets no response.
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    if (!readSome(got, until)) {
      ::close(fd);
      return;
    }
  }
  {
    std::lock_guard lock(mu_);
    // The 4 keeps the blank line; body bytes that came with the head are left out.
    heads_.push_back(got.substr(0, end + 4));
  }
  std::size_t sent = 0;
  while (sent < response_.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error return instead of a SIGPIPE that would kill the test process.
    ssize_t n = ::send(fd, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Half-close, then wait for the client to hang up: closing outright with
  // unread input would reset the connection and could discard the response.
  ::shutdown(fd, SHUT_WR);
  std::string rest;
  // Limits the wait for a client that keeps its side open.
  auto drainUntil = Clock::now() + std::chrono::seconds(2);
  while (readSome(rest, drainUntil)) rest.clear();
  ::close(fd);
}

}  // namespace kt
