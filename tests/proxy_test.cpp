// Proxies from the environment, end to end: kivuro runs against one fake
// service and a small forward proxy written here (HTTP CONNECT, absolute-form
// GET, SOCKS5; optionally behind Basic or SOCKS5 credentials, optionally
// over TLS), each row of environment variables checked for where the request
// went, what reached the service and what the user saw.
//
// The proxy takes every name to 127.0.0.1, so requests can name the service
// kivuro.localhost: through the proxy it arrives there, and a request that
// goes direct reaches it too, since libcurl answers names under localhost
// itself without asking DNS. Nothing leaves the loopback interface.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_service.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Packs three bytes into 24 bits and writes them as four 6-bit characters, with '=' for each byte
// the last group lacks. "u@x" is 0x754078, which splits into 29, 20, 1 and 56 and gives "dUB4"; a
// lone "u" gives "dQ==". Empty input gives an empty string.
std::string Base64(std::string_view in) {
  static const char* const abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // The casts to unsigned char keep bytes of 0x80 and above from being sign-extended over the
    // other bits of the group.
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? abc[v & 63] : '=';
  }
  return out;
}

// Returns a listening socket that the caller must close, and sets port to the one the kernel
// picked. Throws when no socket can be set up.
int listenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The address starts zeroed, so bind sees port 0 and the kernel chooses a free port. That lets
  // several proxies run side by side with no fixed numbers.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  // The chosen port is known only after bind, so it is read back from the socket, in network byte
  // order.
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  port = ntohs(a.sin_port);
  return fd;
}


// Returns a connected socket that the caller must close, or -1. A failed connect closes its own
// socket first.
int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// One accepted connection, plain or TLS. Reads wait in short steps so that
// a stopping proxy is not held up.
class Conn {
 public:
  // Takes over both fd and ssl and releases them in the destructor. A null ssl means a plain
  // connection. The stopping flag is held by reference, so its owner must outlive this object.
  Conn(int fd, SSL* ssl, const std::atomic<bool>& stopping) : fd_(fd), ssl_(ssl), stopping_(stopping) {}
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  // Bytes that OpenSSL has already decrypted no longer show up in poll on the socket. Waiting in
  // poll while some are left could stall on data that is already here, so read and relay ask this
  // first.
  bool pending() const { return ssl_ && SSL_pending(ssl_) > 0; }

  // Up to n bytes; 0 at the end or on failure.
  std::size_t read(char* buf, std::size_t n) {
    // Waits in steps of 50 ms until the socket has something, the proxy stops or poll fails. With
    // decrypted bytes at hand it skips the wait. The stop flag is tested before readiness, so a
    // stopping proxy gets 0 even when poll reports data.
    while (!pending()) {
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, 50);
      if (stopping_ || r < 0) return 0;
      if (r > 0) break;
    }
    const long got = ssl_ ? SSL_read(ssl_, buf, static_cast<int>(n)) : ::recv(fd_, buf, n, 0);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

  // Fills the buffer from as many reads as it takes, and is false if the stream ends first, even
  // after part of the bytes. For n of 0 it is true without touching the socket, so empty SOCKS5
  // fields pass.
  bool readExact(char* buf, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
      const std::size_t got = read(buf + done, n - done);
      if (got == 0) return false;
      done += got;
    }
    return true;
  }

  // A send may take only part of the data, so the rest is offered again until none is left. False
  // means the connection failed and some of the data may already have gone out.
  bool write(std::string_view data) {
    while (!data.empty()) {
      const long put = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                            : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (put <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
  const std::atomic<bool>& stopping_;
};

// The same loop as Conn::write for the upstream socket, which is a bare descriptor and is always
// plain here. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
// would end the test program.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const long put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Copies both ways until one side closes.
void relay(Conn& client, int upstream, const std::atomic<bool>& stopping) {
  char buf[16384];
  while (!stopping) {
    // The revents fields start at 0. When poll is skipped because the client has decrypted bytes
    // waiting, the upstream test below is therefore false, and upstream gets its turn in a later
    // round.
    pollfd p[2] = {{client.fd(), POLLIN, 0}, {upstream, POLLIN, 0}};
    const bool pending = client.pending();
    if (!pending && ::poll(p, 2, 50) <= 0) continue;
    // Hang-up and error count as readable, so that the read that follows sees the end and the
    // relay returns instead of spinning.
    if (pending || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const std::size_t n = client.read(buf, sizeof buf);
      if (n == 0 || !sendAll(upstream, std::string_view(buf, n))) return;
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const long n = ::recv(upstream, buf, sizeof buf, 0);
      if (n <= 0 || !client.write(std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

// The forward proxy. It writes one log line per request it is asked to
// carry: "CONNECT host:port", "GET <absolute URL>", "SOCKS5 name host:port"
// or "SOCKS5 address a.b.c.d:port", followed by " as user:password" with the
// credentials it received, and "407 " in front of a refusal.
struct ProxyOptions {
  // An empty user means that the proxy asks for no credentials, over HTTP and SOCKS5 alike. A
  // non-null tls makes clients speak TLS to the proxy itself; the files it points to are read only
  // while the proxy is being constructed.
  std::string user{}, password{};  // required when user is not empty
  const kt::TlsFiles* tls = nullptr;
};

// One thread accepts, and each connection gets a worker of its own that finds out the protocol,
// logs the request, connects upstream and relays until a side closes. The log is shared between
// the workers and the test, so it is touched only under mu_.
class ForwardProxy {
 public:
  explicit ForwardProxy(ProxyOptions o = {}) : options_(std::move(o)) {
    if (options_.tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, options_.tls->serverCert.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, options_.tls->serverKey.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("ForwardProxy: TLS set-up failed");
      }
    }
    // The TLS context and the listening socket must be ready before the acceptor starts, since
    // that thread uses both without a lock.
    listenFd_ = listenOnLoopback(port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters. The acceptor is joined first because it alone adds to workers_, so the list
  // is final when the workers are joined. The socket and the TLS context go last, when no thread
  // can still use them.
  ~ForwardProxy() {
    stopping_ = true;
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listenFd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  // Takes the lines and leaves the log empty, so each row of the test sees only what its own run
  // caused.
  std::vector<std::string> takeLog() {
    std::lock_guard lock(mu_);
    return std::exchange(log_, {});
  }

 private:
  void note(std::string line) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
  }

  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listenFd_, POLLIN, 0};
      // The short timeout lets the loop look at stopping_ again when no client comes.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Finished workers stay in the list until the destructor joins them. No lock is needed,
      // because the destructor reads the list only after this thread has ended.
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // A client that does not trust the certificate fails here, before any request is read, so it
      // leaves no log line. No Conn owns the descriptor and the SSL object yet, so both are
      // released by hand.
      if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
        return;
      }
    }
    Conn conn(fd, ssl, stopping_);
    // One port serves both protocols. A SOCKS5 client opens with the version byte 5, while an HTTP
    // request opens with a letter of its method. The HTTP branch is handed the byte back, as it
    // belongs to the request line.
    char first = 0;
    if (!conn.readExact(&first, 1)) return;
    if (first == 5) {
      socks(conn);
    } else {
      http(conn, first);
    }
  }

  // The suffix of a log line, such as " as u@x:p:w-secret", or nothing when the client sent no
  // credentials.
  std::string credentials(const std::string& user, const std::string& password) const {
    return user.empty() && password.empty() ? "" : " as " + user + ":" + password;
  }

  // Where the proxy connects: every name is 127.0.0.1 here, and no other
  // address is reached.
  int upstream(std::string_view host, int port) const {
    if (host.empty() || (host.find_first_not_of("0123456789.") == std::string_view::npos && host != "127.0.0.1")) {
      return -1;
    }
    return connectLoopback(port);
  }

  // Handles one request per connection: reads the head, checks credentials, logs, connects, and
  // then either opens a tunnel or passes on a rewritten request.
  void http(Conn& conn, char first) {
    std::string head(1, first);
    char c;
    // The head is read byte by byte so that nothing after the blank line is consumed. Whatever
    // follows is left for relay to pass on.
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!conn.readExact(&c, 1)) return;
      head += c;
    }
    const std::string requestLine = head.substr(0, head.find("\r\n"));
    const std::string method = requestLine.substr(0, requestLine.find(' '));
    // For "CONNECT a:443 HTTP/1.1" the method has 7 characters, so the target starts at 8 and runs
    // up to the next space, giving "a:443".
    const std::size_t t0 = method.size() + 1;
    const std::string target = requestLine.substr(t0, requestLine.find(' ', t0) - t0);

    std::string user, password, forwarded;
    // Starts after the request line and stops before the final blank line, whose two characters
    // are the "- 2". A head without header lines skips the loop.
    for (std::size_t at = head.find("\r\n") + 2; at < head.size() - 2;) {
      const std::size_t eol = head.find("\r\n", at);
      const std::string line = head.substr(at, eol - at);
      at = eol + 2;
      const std::string name = line.substr(0, line.find(':'));
      std::string lowerName;
      // Header names are compared in lower case because HTTP does not distinguish case in them.
      for (char ch : name) lowerName += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lowerName == "proxy-authorization") {
        const std::string value = line.substr(line.find(':') + 1);
        // The text after the colon is compared whole, so the expected value begins with the space
        // that follows it.
        const std::string want = " Basic " + Base64(options_.user + ":" + options_.password);
        // Only the right pair is written out as such.
        const bool right = value == want;
        user = right ? options_.user : "(wrong)";
        password = right ? options_.password : "(wrong)";
      } else if (lowerName != "proxy-connection" && lowerName != "connection") {
        // The proxy credentials and the connection headers concern this hop only and are not
        // passed on. The rest is kept as it came, line by line.
        forwarded += line + "\r\n";
      }
    }
    const std::string what = method + " " + target + credentials(user, password);
    // Without a Proxy-Authorization header, user is still empty here and differs from the required
    // one, so the request is refused and its log line has no " as" part.
    if (!options_.user.empty() && (user != options_.user || password != options_.password)) {
      note("407 " + what);
      conn.write(
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"kivuro test\"\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // Logged before anything is sent back, so the line is in place by the time the client has its
    // answer and the test takes the log.
    note(what);

    std::string authority = target, path = "/";
    if (method != "CONNECT") {
      if (!target.starts_with("http://")) return;
      authority = target.substr(7, target.find('/', 7) - 7);
      path = target.substr(7 + authority.size());
    }
    const std::size_t colon = authority.rfind(':');
    const int fd = upstream(authority.substr(0, colon), std::atoi(authority.substr(colon + 1).c_str()));
    if (fd < 0) {
      conn.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // The tunnel is confirmed only once upstream is connected, because the client starts its own
    // traffic on seeing the 200.
    if (method == "CONNECT") {
      conn.write("HTTP/1.1 200 Connection established\r\n\r\n");
    } else {
      // The service gets the path alone, as if asked directly. Connection: close makes it hang up
      // after the answer, which is what ends the relay.
      sendAll(fd, method + " " + path + " HTTP/1.1\r\n" + forwarded + "Connection: close\r\n\r\n");
    }
    relay(conn, fd, stopping_);
    ::close(fd);
  }

  // The version byte was already consumed by serve, so this begins with the number of methods on
  // offer. The steps are method choice, credentials if required, the request, and the reply; a
  // client that leaves midway just ends it.
  void socks(Conn& conn) {
    unsigned char n = 0;
    std::string methods;
    if (!conn.readExact(reinterpret_cast<char*>(&n), 1)) return;
    methods.resize(n);
    if (!conn.readExact(methods.data(), n)) return;
    // Method 0 is no authentication and 2 is user and password. The proxy accepts exactly one of
    // them, so a client that offers no password to a proxy that wants one is refused.
    const char wanted = options_.user.empty() ? 0 : 2;
    if (methods.find(wanted) == std::string::npos) {
      // The replies are built with explicit lengths, since they may hold zero bytes that would
      // otherwise end the string early.
      conn.write(std::string("\x05\xff", 2));
      note("SOCKS5 refused: no usable method");
      return;
    }
    conn.write(std::string("\x05", 1) + wanted);
    std::string user, password;
    if (wanted == 2) {
      char ver = 0;
      // Lengths are unsigned, so a field of 128 to 255 bytes does not turn negative. The same
      // variable holds the user's length first and then the password's.
      unsigned char len = 0;
      if (!conn.readExact(&ver, 1) || !conn.readExact(reinterpret_cast<char*>(&len), 1)) return;
      user.resize(len);
      if (!conn.readExact(user.data(), len) || !conn.readExact(reinterpret_cast<char*>(&len), 1)) return;
      password.resize(len);
      if (!conn.readExact(password.data(), len)) return;
      const bool ok = user == options_.user && password == options_.password;
      conn.write(std::string("\x01", 1) + (ok ? '\0' : '\x01'));
      if (!ok) {
        note("407 SOCKS5 (wrong credentials)");
        return;
      }
    }
    char req[4];
    // The four bytes are version, command, a reserved byte and the address type. Only command 1,
    // connect, is served; others close the connection without a reply.
    if (!conn.readExact(req, 4) || req[1] != 1) return;
    std::string host, kind;
    // The log says whether the client sent a name or an address. That is how a row can tell that
    // kivuro left the lookup to the proxy.
    if (req[3] == 3) {
      unsigned char len = 0;
      if (!conn.readExact(reinterpret_cast<char*>(&len), 1)) return;
      host.resize(len);
      if (!conn.readExact(host.data(), len)) return;
      kind = "name";
    } else if (req[3] == 1) {
      unsigned char a[4];
      if (!conn.readExact(reinterpret_cast<char*>(a), 4)) return;
      host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
             std::to_string(a[3]);
      kind = "address";
    } else {
      note("SOCKS5 address type " + std::to_string(req[3]));
      return;
    }
    unsigned char p[2];
    if (!conn.readExact(reinterpret_cast<char*>(p), 2)) return;
    // The port comes high byte first: 1 and 187 give 256 + 187 = 443.
    const int port = p[0] << 8 | p[1];
    note("SOCKS5 " + kind + " " + host + ":" + std::to_string(port) + credentials(user, password));
    const int fd = upstream(host, port);
    if (fd < 0) {
      // The second byte is the status, here 5 for a refused connection and 0 below for success.
      // The bound address after it is sent as zeros.
      conn.write(std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10));
      return;
    }
    conn.write(std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10));
    relay(conn, fd, stopping_);
    ::close(fd);
  }

  ProxyOptions options_;
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  // Each Conn holds a reference to this flag, so the workers must be gone before the proxy is.
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// The search resumes after the inserted value, so a value that contained its own key would not
// loop forever. The keys include their braces, which keeps {svc} from matching inside {svcport}.
std::string replaceAll(std::string s, const std::map<std::string, std::string>& vars) {
  for (const auto& [k, v] : vars) {
    for (std::size_t at = s.find(k); at != std::string::npos; at = s.find(k, at + v.size())) s.replace(at, k.size(), v);
  }
  return s;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += "\n    " + l;
  return s.empty() ? " (none)" : s;
}

// The service's answer to every suggest request that is not redirected; the output expected from a
// successful run is made from it.
const char* const kStations = R"({"stations": [{"id": "s1", "name": "渋谷", "feedName": "f"}]})";
// What kivuro appends to the base URL for "suggest x". The expected log lines, redirect targets
// and error texts reuse it, so a change in the request is made here once.
const char* const kSuggest = "/api/v1/locations/suggest?limit=10&q=x";

struct Row {
  const char* name;
  const char* base;  // the service's base URL
  // Set on top of the test's own variables, so a row can override them.
  std::vector<std::pair<const char*, const char*>> env;
  std::vector<const char*> via;  // the proxies' log lines, in order
  // Counts both services together. A redirect row expects 2, one for the hop that answers 302 and
  // one for the hop it leads to.
  int reached;                   // requests that reached the service
  // Empty: the station list is printed. Otherwise stderr holds this after
  // "エラー: " (and the request's own prefix where it starts with "Get: ").
  const char* error;
};

// Placeholders: {svc} and {tls} are the plain and the TLS service as
// kivuro.localhost:port, {svcport} the plain one's port; {proxy},
// {auth} and {tlsproxy} the three proxies, {dead} a closed port. The
// credentials of {auth} are u@x and p:w-secret.
const std::vector<Row>& rows() {
  // Where a variable must lose or be ignored, several rows point it at {dead}: choosing it by
  // mistake would then fail the run. Others point it at a live proxy, where a wrong choice would
  // show up in the log.
  static const std::vector<Row> r{
      // Which variable.
      {"HTTPS_PROXY carries an https request", "https://{tls}", {{"HTTPS_PROXY", "http://{proxy}"}},
       {"CONNECT {tls}"}, 1, ""},
      {"https_proxy too", "https://{tls}", {{"https_proxy", "http://{proxy}"}}, {"CONNECT {tls}"}, 1, ""},
      {"upper case wins", "https://{tls}", {{"HTTPS_PROXY", "http://{proxy}"}, {"https_proxy", "http://{dead}"}},
       {"CONNECT {tls}"}, 1, ""},
      {"HTTP_PROXY carries an http request as an absolute-form GET", "http://{svc}",
       {{"HTTP_PROXY", "{proxy}"}, {"http_proxy", "http://{dead}"}}, {"GET http://{svc}{suggest}"}, 1, ""},
      {"http_proxy too", "http://{svc}", {{"http_proxy", "http://{proxy}/"}}, {"GET http://{svc}{suggest}"}, 1, ""},
      {"HTTP_PROXY is not for https", "https://{tls}", {{"HTTP_PROXY", "http://{dead}"}}, {}, 1, ""},
      {"ALL_PROXY is not read", "https://{tls}", {{"ALL_PROXY", "socks5://{proxy}"}, {"all_proxy", "socks5://{proxy}"}},
       {}, 1, ""},
      {"HTTP_PROXY in a CGI program", "http://{svc}", {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://{proxy}"}}, {},
       0,
       "Get: HTTP_PROXY is not used while REQUEST_METHOD is set: in a CGI program a request header can set it"},

      // Values and ports.
      {"a missing port is 80 for http", "https://{tls}", {{"HTTPS_PROXY", "http://127.0.0.1"}}, {}, 0,
       "127.0.0.1 port 80"},
      {"and 1080 for socks5", "https://{tls}", {{"HTTPS_PROXY", "socks5://127.0.0.1"}}, {}, 0, "127.0.0.1 port 1080"},
      {"a value that cannot be read fails", "https://{tls}",
       {{"HTTPS_PROXY", "socks4://u:secret@{proxy}"}, {"https_proxy", "http://{proxy}"}}, {}, 0,
       "Get: cannot use the proxy in HTTPS_PROXY: its scheme is none of http, https, socks5 and socks5h"},
      {"a dead proxy", "https://{tls}", {{"HTTPS_PROXY", "http://{dead}"}}, {}, 0, "Couldn't connect to server"},

      // SOCKS5: the proxy looks the name up.
      {"socks5", "https://{tls}", {{"HTTPS_PROXY", "socks5://{proxy}"}}, {"SOCKS5 name {tls}"}, 1, ""},
      {"socks5h", "http://{svc}", {{"HTTP_PROXY", "socks5h://{proxy}"}}, {"SOCKS5 name {svc}"}, 1, ""},
      {"socks5 with escaped credentials", "https://{tls}", {{"HTTPS_PROXY", "socks5://u%40x:p%3Aw-secret@{auth}"}},
       {"SOCKS5 name {tls} as u@x:p:w-secret"}, 1, ""},
      {"socks5 with a wrong password", "https://{tls}", {{"HTTPS_PROXY", "socks5://u%40x:wrong-secret@{auth}"}},
       {"407 SOCKS5 (wrong credentials)"}, 0, "Get: "},

      // Credentials.
      {"escaped credentials on CONNECT", "https://{tls}", {{"HTTPS_PROXY", "http://u%40x:p%3Aw-secret@{auth}"}},
       {"CONNECT {tls} as u@x:p:w-secret"}, 1, ""},
      {"escaped credentials on GET", "http://{svc}", {{"HTTP_PROXY", "http://u%40x:p%3Aw-secret@{auth}"}},
       {"GET http://{svc}{suggest} as u@x:p:w-secret"}, 1, ""},
      {"407 on CONNECT", "https://{tls}", {{"HTTPS_PROXY", "http://u%40x:wrong-secret@{auth}"}},
       {"407 CONNECT {tls} as (wrong):(wrong)"}, 0, "Get: CONNECT tunnel failed, response 407"},
      {"407 without credentials", "https://{tls}", {{"HTTPS_PROXY", "http://{auth}"}}, {"407 CONNECT {tls}"}, 0,
       "Get: CONNECT tunnel failed, response 407"},
      {"407 on GET is the answer", "http://{svc}", {{"HTTP_PROXY", "http://u%40x:wrong-secret@{auth}"}},
       {"407 GET http://{svc}{suggest} as (wrong):(wrong)"}, 0, "kivuro api 407 Proxy Authentication Required"},

      // An https proxy, trusted as the service is.
      {"https proxy trusted through SSL_CERT_FILE", "http://{svc}", {{"HTTP_PROXY", "https://{tlsproxy}"}},
       {"GET http://{svc}{suggest}"}, 1, ""},
      {"https proxy to an https service", "https://{tls}", {{"HTTPS_PROXY", "https://{tlsproxy}"}},
       {"CONNECT {tls}"}, 1, ""},
      {"https proxy not trusted by the system", "http://{svc}",
       {{"HTTP_PROXY", "https://{tlsproxy}"}, {"SSL_CERT_FILE", ""}}, {}, 0, "certificate"},

      // Loopback goes direct.
      {"127.0.0.1", "http://127.0.0.1:{svcport}", {{"HTTP_PROXY", "http://{proxy}"}}, {}, 1, ""},
      {"localhost", "http://localhost:{svcport}", {{"HTTP_PROXY", "http://{proxy}"}}, {}, 1, ""},

      // NO_PROXY.
      {"NO_PROXY *", "https://{tls}", {{"HTTPS_PROXY", "http://{proxy}"}, {"NO_PROXY", "*"}}, {}, 1, ""},
      {"NO_PROXY names the host", "https://{tls}", {{"HTTPS_PROXY", "http://{proxy}"}, {"NO_PROXY", "kivuro.localhost"}},
       {}, 1, ""},
      {"NO_PROXY names a parent", "http://{svc}", {{"HTTP_PROXY", "http://{proxy}"}, {"NO_PROXY", "localhost"}}, {}, 1,
       ""},
      {"leading dot: subdomains only", "http://{svc}",
       {{"HTTP_PROXY", "http://{proxy}"}, {"NO_PROXY", ".kivuro.localhost"}}, {"GET http://{svc}{suggest}"}, 1, ""},
      {"leading dot, subdomain", "http://{svc}", {{"HTTP_PROXY", "http://{proxy}"}, {"NO_PROXY", ".localhost"}}, {}, 1,
       ""},
      {"leading *.", "http://{svc}", {{"HTTP_PROXY", "http://{proxy}"}, {"NO_PROXY", "*.localhost"}}, {}, 1, ""},
      {"port, case and spaces", "http://{svc}",
       {{"HTTP_PROXY", "http://{proxy}"}, {"NO_PROXY", " other.example , KIVURO.Localhost:{svcport} "}}, {}, 1, ""},
      {"another port", "http://{svc}", {{"HTTP_PROXY", "http://{proxy}"}, {"NO_PROXY", "kivuro.localhost:1"}},
       {"GET http://{svc}{suggest}"}, 1, ""},
      {"addresses do not match names", "http://{svc}", {{"HTTP_PROXY", "http://{proxy}"}, {"NO_PROXY", "127.0.0.0/8"}},
       {"GET http://{svc}{suggest}"}, 1, ""},
      {"no_proxy", "http://{svc}", {{"HTTP_PROXY", "http://{proxy}"}, {"no_proxy", "kivuro.localhost"}}, {}, 1, ""},
      {"NO_PROXY wins over no_proxy", "http://{svc}",
       {{"HTTP_PROXY", "http://{proxy}"}, {"NO_PROXY", "other.example"}, {"no_proxy", "kivuro.localhost"}},
       {"GET http://{svc}{suggest}"}, 1, ""},

      // Redirects: each hop has its own choice.
      {"redirect from loopback to a proxied name", "http://127.0.0.1:{svcport}/to-name",
       {{"HTTP_PROXY", "http://{proxy}"}}, {"GET http://{svc}{suggest}"}, 2, ""},
      {"redirect from a proxied name to loopback", "http://{svc}/to-loopback", {{"HTTP_PROXY", "http://{proxy}"}},
       {"GET http://{svc}/to-loopback{suggest}"}, 2, ""},
      {"redirect from http to https", "http://{svc}/to-https",
       {{"HTTP_PROXY", "http://{proxy}"}, {"HTTPS_PROXY", "socks5://{proxy}"}},
       {"GET http://{svc}/to-https{suggest}", "SOCKS5 name {tls}"}, 2, ""},
  };
  return r;
}

TEST(Proxy, Environments) {
  const kt::TlsFiles serviceTls = kt::MakeTlsFiles("kivuro.localhost");
  const kt::TlsFiles proxyTls = kt::MakeTlsFiles("127.0.0.1");
  kt::FakeService plain;
  kt::FakeService tls(serviceTls);
  ForwardProxy proxy;
  ForwardProxy auth({"u@x", "p:w-secret", nullptr});
  ForwardProxy tlsProxy({"", "", &proxyTls});
  const kt::ClosedPort dead;
  const std::string svc = "kivuro.localhost:" + std::to_string(plain.port());
  const std::string tlsSvc = "kivuro.localhost:" + std::to_string(tls.port());
  const std::map<std::string, std::string> vars{
      {"{svc}", svc},
      {"{tls}", tlsSvc},
      {"{svcport}", std::to_string(plain.port())},
      {"{proxy}", proxy.hostPort()},
      {"{auth}", auth.hostPort()},
      {"{tlsproxy}", tlsProxy.hostPort()},
      {"{dead}", "127.0.0.1:" + std::to_string(dead.port())},
      {"{suggest}", kSuggest},
  };

  const auto redirect = [](std::string to) {
    kt::Reply r;
    r.status = 302;
    r.headers = {{"Location", std::move(to)}};
    return r;
  };
  // Both services answer alike, so the printed result does not depend on which one a row uses.
  for (kt::FakeService* s : {&plain, &tls}) s->on("/api/v1/locations/suggest", kt::JSON(kStations));
  // A base URL ending in /to-name makes kivuro ask for this longer path on the plain service,
  // which sends it on. The Location holds the full path and query again, so the second hop finds
  // the ordinary handler.
  plain.on("/to-name/api/v1/locations/suggest", redirect("http://" + svc + kSuggest));
  plain.on("/to-loopback/api/v1/locations/suggest", redirect("http://127.0.0.1:" + std::to_string(plain.port()) + kSuggest));
  plain.on("/to-https/api/v1/locations/suggest", redirect("https://" + tlsSvc + kSuggest));

  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const std::string base = replaceAll(row.base, vars);
    kt::RunOptions o;
    o.env["KIVURO_API_BASE_URL"] = base;
    // The test CA, which signed the TLS service's and the TLS proxy's
    // certificates; a row may take it away again with an empty value.
    o.env["SSL_CERT_FILE"] = serviceTls.caCert;
    // Applied after the two defaults above, so the row's value wins where both set the same
    // variable.
    for (const auto& [k, v] : row.env) o.env[k] = replaceAll(v, vars);
    // The services keep their requests across rows, so only the growth from this count belongs to
    // this run.
    const std::size_t before = plain.requests().size() + tls.requests().size();
    const kt::Run run = kt::RunKivuro({"suggest", "x"}, o);

    std::vector<std::string> via;
    // The logs are joined in this fixed order and not by time. A row that used two different
    // proxies would have to list its lines in the same order.
    for (ForwardProxy* p : {&proxy, &auth, &tlsProxy}) {
      for (auto& line : p->takeLog()) via.push_back(std::move(line));
    }
    std::vector<std::string> wantVia;
    for (const char* line : row.via) wantVia.push_back(replaceAll(line, vars));
    EXPECT_EQ(via, wantVia) << "through the proxy:" << joined(via);

    std::vector<kt::Recorded> reached = plain.requests();
    for (auto& r : tls.requests()) reached.push_back(std::move(r));
    EXPECT_EQ(reached.size() - before, static_cast<std::size_t>(row.reached));
    // What reached the service is the request itself, nothing of the proxy.
    for (std::size_t i = before; i < reached.size(); ++i) {
      // Compares the end only, because the first hop of a redirect row has its prefix, such as
      // /to-name, in front.
      EXPECT_TRUE(reached[i].target.ends_with(kSuggest)) << reached[i].target;
      EXPECT_EQ(reached[i].count("Proxy-Authorization"), 0);
      EXPECT_EQ(reached[i].header("Accept"), "application/json");
    }

    const std::string error = row.error;
    if (error.empty()) {
      EXPECT_TRUE(kt::Matches(run, "渋谷\t\tf\n", "", 0));
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      std::string want = error;
      // "Get: " stands for the full prefix with the quoted URL, and substr(5) drops those five
      // characters. The result must open stderr, but what follows it is left open: the row with a
      // wrong SOCKS5 password has nothing after "Get: " and so checks the prefix alone.
      if (error.starts_with("Get: ")) {
        want = "エラー: Get \"" + base + kSuggest + "\": " + error.substr(5);
        EXPECT_EQ(run.err.substr(0, want.size()), want) << kt::Visible(run.err);
      } else {
        // Other texts may stand anywhere in stderr, as the words around them are not pinned down.
        EXPECT_NE(run.err.find(want), std::string::npos) << kt::Visible(run.err);
      }
      // Every password in the table contains "secret", so finding that word would mean that an
      // error message shows a credential.
      EXPECT_EQ(run.err.find("secret"), std::string::npos) << kt::Visible(run.err);
      EXPECT_TRUE(run.err.ends_with("\n"));
    }
  }
}

}  // namespace
