#include "core/http.h"

#include "core/net_address.h"
#include "core/text.h"
#include "core/wake_batch.h"

#include <curl/curl.h>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace core::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string system_ca_bundle() {
  for (const char* p : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
  }
  return {};
}

}  // namespace

// One mutex per kind of shared data, as curl locks them separately; and the
// driver of the share's streams, made with its first stream.
struct ConnectionShare::Locks {
  std::mutex by_kind[CURL_LOCK_DATA_LAST];
  std::mutex driver_mutex;
  std::unique_ptr<StreamDriver> driver;
};

ConnectionShare::ConnectionShare() : locks_(std::make_unique<Locks>()) {
  global_init();
  CURLSH* share = curl_share_init();
  if (!share) return;
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Locks*>(user)->by_kind[data].lock();
  });
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
    static_cast<Locks*>(user)->by_kind[data].unlock();
  });
  curl_share_setopt(share, CURLSHOPT_USERDATA, locks_.get());
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  handle_ = share;
}


namespace {

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

CurlUrl new_curl_url() { return CurlUrl(curl_url(), curl_url_cleanup); }

std::optional<std::string> url_part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return text;
}

std::string unbracketed(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// An address and port a connection may go to.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

std::uint16_t port_of(const sockaddr* a) {
  if (a->sa_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(a)->sin_port;
  if (a->sa_family == AF_INET6) return reinterpret_cast<const sockaddr_in6*>(a)->sin6_port;
  return 0;
}

bool same_endpoint(const Endpoint& e, const sockaddr* a) {
  const auto* mine = reinterpret_cast<const sockaddr*>(&e.address);
  if (mine->sa_family != a->sa_family || port_of(mine) != port_of(a)) return false;
  if (a->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(mine)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(mine)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

std::vector<Endpoint> resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<Endpoint> out;
  if (::getaddrinfo(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &found) != 0) return out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.address, a->ai_addr, a->ai_addrlen);
    e.length = static_cast<socklen_t>(a->ai_addrlen);
    out.push_back(e);
  }
  ::freeaddrinfo(found);
  return out;
}

// The proxy curl takes from the environment for a scheme, read as curl
// reads it: the first variable present decides, an empty one meaning none.
std::string proxy_setting(std::string_view scheme) {
  std::vector<std::string> names;
  if (scheme == "https") names = {"https_proxy", "HTTPS_PROXY"};
  else names = {"http_proxy"};  // curl never reads HTTP_PROXY
  names.insert(names.end(), {"all_proxy", "ALL_PROXY"});
  for (const auto& name : names) {
    if (const char* value = std::getenv(name.c_str())) return value;
  }
  return {};
}

// Where curl connects for a proxy setting: its host's addresses at its
// port, or curl's default port for the proxy's kind.
std::vector<Endpoint> proxy_endpoints(const std::string& setting) {
  auto handle = new_curl_url();
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, setting.c_str(),
                              CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return {};
  }
  auto host = url_part(handle.get(), CURLUPART_HOST);
  if (!host) return {};
  auto port = url_part(handle.get(), CURLUPART_PORT);
  if (!port) port = lower(url_part(handle.get(), CURLUPART_SCHEME).value_or("http")) == "https" ? "443" : "1080";
  return resolve(unbracketed(*host), *port);
}

// What a PublicOnly transfer checks; lives in the transfer.
struct AddressGuard {
  std::string exempt_origin;   // normalised; empty when none
  std::string hop_url;         // the URL the next connection is for
  bool proxies_allowed = true;
  std::vector<Endpoint> proxies;  // of both schemes, resolved once
  bool refused = false;

  bool exempt(std::string_view url) const {
    if (exempt_origin.empty()) return false;
    auto origin = url_origin(url);
    return origin && *origin == exempt_origin;
  }

  bool proxied(std::string_view url) const {
    if (!proxies_allowed) return false;
    auto parts = parse_url(url);
    return parts && !proxy_setting(parts->scheme).empty();
  }

  // Before a request goes out to `url`: through a proxy only a target
  // whose name resolves here, to public addresses alone, is let through.
  bool allowed_before(std::string_view url) const {
    if (exempt(url) || !proxied(url)) return true;
    auto parts = parse_url(url);
    if (!parts) return false;
    const auto numeric = net::is_public_address_text(parts->host);
    if (numeric) return *numeric;
    const auto addresses = resolve(parts->host, {});
    if (addresses.empty()) return false;
    return std::all_of(addresses.begin(), addresses.end(), [](const Endpoint& e) {
      return net::is_public_address(reinterpret_cast<const sockaddr*>(&e.address), e.length);
    });
  }

  // Just before a connection to `address` for the current hop.
  bool allowed_connect(const sockaddr* address, socklen_t length, std::string_view effective_url) const {
    // Both views of the hop must agree it is the exempt origin.
    if (exempt(hop_url) && (effective_url.empty() || exempt(effective_url))) return true;
    if (net::is_public_address(address, length)) return true;
    if (!proxied(hop_url)) return false;
    return std::any_of(proxies.begin(), proxies.end(), [&](const Endpoint& e) { return same_endpoint(e, address); });
  }
};

std::optional<AddressGuard> make_guard(const Request& request) {
  if (!request.public_only) return std::nullopt;
  AddressGuard guard;
  if (!request.public_only->exempt_origin.empty()) {
    guard.exempt_origin = url_origin(request.public_only->exempt_origin).value_or(std::string());
  }
  guard.hop_url = request.url;
  guard.proxies_allowed = request.use_proxy;
  if (guard.proxies_allowed) {
    for (std::string_view scheme : {"http", "https"}) {
      const auto setting = proxy_setting(scheme);
      if (setting.empty()) continue;
      auto found = proxy_endpoints(setting);
      guard.proxies.insert(guard.proxies.end(), found.begin(), found.end());
    }
  }
  return guard;
}

// The absolute URL a Location value leads to from `base`.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  auto handle = new_curl_url();
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return url_part(handle.get(), CURLUPART_URL);
}

}  // namespace

namespace {

// Everything one transfer touches from curl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const Request* request = nullptr;
  StreamHandlers* stream = nullptr;  // null: collect the body
  Response response;
  bool head_delivered = false;
  bool stopped_by_handler = false;
  std::optional<AddressGuard> guard;

  bool cancelled() const {
    if (request->cancel && request->cancel->load()) return true;
    for (const auto& flag : request->abandon_when) {
      if (flag && flag->load()) return true;
    }
    return false;
  }

  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    char* effective = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
      response.effective_url = effective;
    }
    if (stream && stream->on_head && !stream->on_head(response)) {
      stopped_by_handler = true;
      return false;
    }
    return true;
  }
};

// At the end of a redirect's head: the next hop is checked before curl
// follows it. False refuses it.
bool follow_guarded(Transfer* t) {
  if (!t->guard || !t->request->follow_redirects) return true;
  const long status = t->response.status;
  if (status < 300 || status > 399) return true;
  auto location = find_header(t->response.headers, "Location");
  if (!location) return true;
  auto next = resolve_location(t->guard->hop_url, std::string(core::trim_ascii(*location)));
  if (!next) return true;  // curl cannot follow it either
  t->guard->hop_url = *next;
  if (t->guard->allowed_before(*next)) return true;
  t->guard->refused = true;
  return false;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->guard) {
    char* effective = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (!t->guard->allowed_connect(&address->addr, address->addrlen, effective ? effective : "")) {
      t->guard->refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// A new status line starts a new response (redirects, 100 Continue).
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();
    auto first = line.find(' ');
    if (first != std::string_view::npos) t->response.status = std::strtol(line.data() + first + 1, nullptr, 10);
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    t->response.reason = second == std::string_view::npos ? "" : std::string(line.substr(second + 1));
    return size * count;
  }
  if (line.empty()) return follow_guarded(t) ? size * count : 0;
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->cancelled()) return 0;
  if (!t->stream) {
    t->response.body.append(data, n);
    return n;
  }
  if (!t->deliver_head()) return 0;
  if (t->stream->on_body && !t->stream->on_body(std::string_view(data, n))) {
    t->stopped_by_handler = true;
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancelled() ? 1 : 0;
}

Failure::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return Failure::Kind::timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return Failure::Kind::connect;
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK: return Failure::Kind::aborted;
    case CURLE_UNSUPPORTED_PROTOCOL: return Failure::Kind::refused_scheme;
    default: return Failure::Kind::other;
  }
}

// One easy handle with everything its options and callbacks point to; it
// stays where it is for as long as the transfer runs.
struct Easy {
  std::unique_ptr<CURL, EasyDeleter> handle;
  Transfer t;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  std::string ca_blob;
};

// Sets the handle up for the request; the request and the handlers must
// outlive the transfer. False when curl has no handle to give.
bool prepare(Easy& e, const Request& request, StreamHandlers* stream, bool use_share) {
  global_init();
  e.handle.reset(curl_easy_init());
  if (!e.handle) return false;
  CURL* c = e.handle.get();
  e.t.easy = c;
  e.t.request = &request;
  e.t.stream = stream;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (use_share && request.share && request.share->handle()) curl_easy_setopt(c, CURLOPT_SHARE, request.share->handle());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, e.error_buffer);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.decode_content) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (request.receive_buffer_bytes > 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, request.receive_buffer_bytes);
  if (!request.use_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (request.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  }
  if (request.total_timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.low_speed_bytes > 0 && request.low_speed_time.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }

  if (!request.ca_file.empty()) {
    std::ifstream in(request.ca_file, std::ios::binary);
    std::ostringstream extra;
    extra << in.rdbuf();
    e.ca_blob = system_ca_bundle() + "\n" + extra.str();
    curl_blob blob{e.ca_blob.data(), e.ca_blob.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }

  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }

  curl_slist* raw_headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    raw_headers = curl_slist_append(raw_headers, (name + ": " + value).c_str());
  }
  // An empty Expect keeps curl from waiting for 100 Continue on larger bodies.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  e.header_list.reset(raw_headers);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, e.header_list.get());

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &e.t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body_piece);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &e.t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &e.t);
  e.t.guard = make_guard(request);
  if (e.t.guard) {
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &e.t);
  }
  return true;
}

Failure refused_address() {
  return Failure{Failure::Kind::refused_address, std::string(refused_address_text), 0};
}

// The first hop of a guarded transfer, before anything is sent.
std::optional<Failure> refuse_before(const Easy& e) {
  if (e.t.guard && !e.t.guard->allowed_before(e.t.guard->hop_url)) return refused_address();
  return std::nullopt;
}

// The outcome of a transfer that curl has ended with `code`.
HttpResult<Response> finish(Easy& e, CURLcode code) {
  CURL* c = e.handle.get();
  Transfer& t = e.t;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status) t.response.status = status;
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective) t.response.effective_url = effective;

  // A refused address of a name with others is skipped: when another one
  // served the transfer, its answer stands.
  if (t.guard && t.guard->refused && code != CURLE_OK) {
    Failure f = refused_address();
    f.curl_code = static_cast<int>(code);
    return f;
  }
  if (code != CURLE_OK) {
    Failure f;
    f.kind = t.stopped_by_handler || t.cancelled() ? Failure::Kind::aborted : kind_of(code);
    f.text = e.error_buffer[0] ? std::string(e.error_buffer) : std::string(curl_easy_strerror(code));
    f.curl_code = static_cast<int>(code);
    return f;
  }
  if (t.stream && !t.deliver_head()) return Failure{Failure::Kind::aborted, "stopped by the receiver"};
  return std::move(t.response);
}

HttpResult<Response> run_transfer(const Request& request, StreamHandlers* stream) {
  Easy e;
  if (!prepare(e, request, stream, true)) return Failure{Failure::Kind::other, "failed to initialise the HTTP client"};
  if (auto refused = refuse_before(e)) return std::move(*refused);
  return finish(e, curl_easy_perform(e.handle.get()));
}

// A streamed transfer handed to a driver, with everything it points to.
struct Driven {
  Request request;
  StreamHandlers handlers;
  std::function<void(HttpResult<Response>)> done;
  Easy easy;
};

}  // namespace

// Streamed transfers through curl's multi interface over an epoll set of
// their own, run on one executor (the runtime's lane): data arriving on many
// streams at once costs one wake, and the pieces are handled on the thread
// that passes them on, with no hand-over between. The epoll set is itself
// watched by the executor's reactor. A transfer started on another thread
// while the executor is between looks is sent from that thread at once: the
// request does not wait for the executor's thread to wake.
class StreamDriver {
 public:
  explicit StreamDriver(asio::any_io_executor executor);
  // Transfers still running end as aborted, on the executor; their `done`
  // is called there. The executor's context must still stand.
  ~StreamDriver();
  StreamDriver(const StreamDriver&) = delete;
  StreamDriver& operator=(const StreamDriver&) = delete;

  // Runs the transfer beside the others. Its handlers run one call at a
  // time, on the executor (or, while its request goes out, on the caller's
  // thread); `done` is called once, with the outcome, on the executor (on
  // the caller's thread when the transfer cannot start).
  void start(std::unique_ptr<Driven> job);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

struct StreamDriver::Core : std::enable_shared_from_this<Core> {
  using Clock = std::chrono::steady_clock;

  explicit Core(asio::any_io_executor ex) : executor(std::move(ex)), alarm(executor) {}

  asio::any_io_executor executor;

  // Between the callers on other threads and the executor.
  std::mutex mutex;
  std::vector<std::unique_ptr<Driven>> incoming;
  bool stopping = false;

  // The curl side: the multi handle, its transfers and its timer. Held by
  // the executor for each look, and by a caller on another thread that
  // sends its request itself (only when it is free, so neither waits long).
  std::mutex curl_mutex;
  CURLM* multi = nullptr;
  std::optional<Clock::time_point> timer;  // curl's
  std::unordered_map<CURL*, std::unique_ptr<Driven>> running;
  Clock::time_point next_cancel_check = Clock::time_point::min();
  bool ended = false;
  std::atomic<std::uint64_t> looks{0};  // that took the curl side

  // The rest only on the executor.
  int wake_fd = -1;
  int epoll_fd = -1;
  std::optional<asio::posix::stream_descriptor> watch;  // epoll_fd, not owned
  asio::steady_timer alarm;
  std::optional<Clock::time_point> alarm_at;  // armed for
  bool watching = false;
  bool step_posted = false;

  ~Core() {
    if (watch) watch->release();
    // Transfers the executor never ended (it stopped first) leave the multi handle before it goes.
    for (const auto& entry : running) curl_multi_remove_handle(multi, entry.first);
    running.clear();
    if (multi) curl_multi_cleanup(multi);
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
  bool usable() const { return multi && epoll_fd >= 0 && wake_fd >= 0 && watch; }

  bool on_executor() const {
    const auto* io = executor.target<asio::io_context::executor_type>();
    return io && io->running_in_this_thread();
  }

  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
  }

  // A socket curl has not told us of yet (no pointer assigned to it) is
  // added; one it has, changed. Each call is a system call on a task's path.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void* known) {
    auto* core = static_cast<Core*>(user);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(core->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    if (!known) {
      if (::epoll_ctl(core->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) {
        ::epoll_ctl(core->epoll_fd, EPOLL_CTL_MOD, fd, &ev);
      }
      curl_multi_assign(core->multi, fd, core);
      return 0;
    }
    if (::epoll_ctl(core->epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
      ::epoll_ctl(core->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* core = static_cast<Core*>(user);
    if (timeout_ms < 0) {
      core->timer.reset();
    } else {
      core->timer = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  static void complete(std::unique_ptr<Driven> job, HttpResult<Response> outcome) {
    auto done = std::move(job->done);
    job.reset();  // the handle and the handlers go before the caller resumes
    done(std::move(outcome));
  }

  static Failure shutting_down() { return Failure{Failure::Kind::aborted, "the HTTP client is shutting down"}; }

  void end(CURL* easy, std::optional<CURLcode> code) {
    auto it = running.find(easy);
    if (it == running.end()) return;
    auto job = std::move(it->second);
    running.erase(it);
    curl_multi_remove_handle(multi, easy);
    auto outcome = code ? finish(job->easy, *code) : HttpResult<Response>{shutting_down()};
    complete(std::move(job), std::move(outcome));
  }

  // Hands the transfer to curl; when it cannot be, the job stays with the
  // caller and the reason comes back.
  std::optional<Failure> add(std::unique_ptr<Driven>& job) {
    if (ended) return shutting_down();
    if (!prepare(job->easy, job->request, &job->handlers, false)) {
      return Failure{Failure::Kind::other, "failed to initialise the HTTP client"};
    }
    if (auto refused = refuse_before(job->easy)) return refused;
    if (curl_multi_add_handle(multi, job->easy.handle.get()) != CURLM_OK) {
      return Failure{Failure::Kind::other, "failed to initialise the HTTP client"};
    }
    CURL* easy = job->easy.handle.get();
    running.emplace(easy, std::move(job));
    return std::nullopt;
  }

  void run_due_timer() {
    if (!timer || *timer > Clock::now()) return;
    timer.reset();
    int still_running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &still_running);
  }

  // False once the owner has gone.
  bool take_incoming() {
    std::vector<std::unique_ptr<Driven>> jobs;
    bool stop = false;
    {
      std::lock_guard lock{mutex};
      jobs.swap(incoming);
      stop = stopping;
    }
    for (auto& job : jobs) {
      if (auto refused = stop ? std::optional{shutting_down()} : add(job)) complete(std::move(job), std::move(*refused));
    }
    return !stop;
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      end(easy, code);
    }
  }

  // A cancelled transfer whose server sends nothing would not notice before
  // its time limit: the driver looks for them now and then.
  void end_cancelled() {
    std::vector<CURL*> cancelled;
    for (const auto& [easy, job] : running) {
      if (job->easy.t.cancelled()) cancelled.push_back(easy);
    }
    for (CURL* easy : cancelled) end(easy, CURLE_ABORTED_BY_CALLBACK);
  }

  void end_all() {
    ended = true;
    std::vector<CURL*> all;
    for (const auto& entry : running) all.push_back(entry.first);
    for (CURL* easy : all) end(easy, std::nullopt);
    alarm.cancel();
    if (watch) watch->cancel();
  }

  // True while a consumer of a running stream is full; it then resumes the
  // driver once it has room. Most streams name the same consumer: it is
  // asked once.
  bool held() {
    core::http::StreamBrake* asked = nullptr;
    for (const auto& entry : running) {
      auto* brake = entry.second->request.brake.get();
      if (!brake || brake == asked) continue;
      asked = brake;
      if (brake->hold([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->post_step();
          })) {
        return true;
      }
    }
    return false;
  }

  void post_step() {
    asio::post(executor, [self = shared_from_this()] {
      self->step_posted = false;
      self->step();
    });
  }

  // Whether the epoll set has events waiting, without taking them.
  bool events_waiting() const {
    pollfd p{epoll_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
  }

  // Looks again when the epoll set has events, or at curl's next timer.
  void arm() {
    using namespace std::chrono;
    constexpr auto cancel_check = milliseconds(200);
    if (!watching) {
      watching = true;
      watch->async_wait(asio::posix::descriptor_base::wait_read,
                        [self = shared_from_this()](const boost::system::error_code& ec) {
                          self->watching = false;
                          if (!ec) self->step();
                        });
    }
    // The reactor reports a change of the set, not a set that was ready
    // before the wait began.
    if (events_waiting() && !step_posted) {
      step_posted = true;
      post_step();
    }
    std::optional<Clock::time_point> due = timer;
    if (!running.empty()) {
      if (next_cancel_check == Clock::time_point::min()) next_cancel_check = Clock::now() + cancel_check;
      due = due ? std::min(*due, next_cancel_check) : next_cancel_check;
    }
    if (!due || (alarm_at && *alarm_at <= *due)) return;
    alarm_at = due;
    alarm.expires_at(*due);
    alarm.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      self->alarm_at.reset();
      self->step();
    });
  }

  // Sends the request of a transfer from a thread other than the
  // executor's, when the executor is not in a look; the executor then looks
  // once, to arm curl's timer for it. False leaves the job with the caller.
  bool try_start_here(std::unique_ptr<Driven>& job) {
    std::unique_lock curl{curl_mutex, std::try_to_lock};
    if (!curl || ended) return false;
    {
      std::lock_guard lock{mutex};
      if (stopping) return false;
    }
    auto refused = add(job);
    if (refused) {
      curl.unlock();
      complete(std::move(job), std::move(*refused));
      return true;
    }
    run_due_timer();
    curl.unlock();
    look_later();
    return true;
  }

  // After a request sent from another thread: the executor looks once, to
  // arm curl's timer for it, unless it has looked meanwhile (the answer
  // wakes it first, most times). Not at once: a wake of the executor's
  // thread right behind the request's own wake of its server holds that
  // one up on a virtual machine. The timer itself wakes nobody when set.
  void look_later() {
    constexpr auto delay = std::chrono::milliseconds(5);
    const auto seen = looks.load();
    auto timer = std::make_shared<asio::steady_timer>(executor, delay);
    timer->async_wait([self = shared_from_this(), timer, seen](const boost::system::error_code& ec) {
      if (!ec && self->looks.load() == seen) self->step();
    });
  }

  // One look at everything: new transfers, socket events, timers.
  void step() {
    // What the handlers hand on wakes its consumers once, after all of
    // them, and after the curl side is free again.
    WakeBatch wakes;
    std::unique_lock curl{curl_mutex, std::try_to_lock};
    // A caller sending its request holds it; it asks for a look once done.
    if (!curl || ended) return;
    looks.fetch_add(1);
    if (!take_incoming()) {
      end_all();
      return;
    }
    if (held()) return;
    std::array<epoll_event, 64> events{};
    const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 0);
    int still_running = 0;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto r = ::read(wake_fd, &count, sizeof count);
        continue;
      }
      const auto got = events[i].events;
      int mask = 0;
      if (got & EPOLLIN) mask |= CURL_CSELECT_IN;
      if (got & EPOLLOUT) mask |= CURL_CSELECT_OUT;
      if (got & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi, fd, mask, &still_running);
    }
    run_due_timer();
    collect_finished();
    if (running.empty() || (next_cancel_check != Clock::time_point::min() && Clock::now() >= next_cancel_check)) {
      end_cancelled();
      next_cancel_check = Clock::time_point::min();  // armed again while transfers run
    }
    arm();
  }
};

StreamDriver::StreamDriver(asio::any_io_executor executor) : core_(std::make_shared<Core>(std::move(executor))) {
  global_init();
  core_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  core_->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  core_->multi = curl_multi_init();
  if (core_->epoll_fd >= 0) {
    boost::system::error_code ec;
    core_->watch.emplace(core_->executor);
    core_->watch->assign(core_->epoll_fd, ec);
    if (ec) core_->watch.reset();
  }
  if (!core_->usable()) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = core_->wake_fd;
  ::epoll_ctl(core_->epoll_fd, EPOLL_CTL_ADD, core_->wake_fd, &ev);
  curl_multi_setopt(core_->multi, CURLMOPT_SOCKETFUNCTION, &Core::on_socket);
  curl_multi_setopt(core_->multi, CURLMOPT_SOCKETDATA, core_.get());
  curl_multi_setopt(core_->multi, CURLMOPT_TIMERFUNCTION, &Core::on_timer);
  curl_multi_setopt(core_->multi, CURLMOPT_TIMERDATA, core_.get());
  // Room to keep a connection for every slot of a large engine between tasks.
  curl_multi_setopt(core_->multi, CURLMOPT_MAXCONNECTS, 256L);
  asio::dispatch(core_->executor, [core = core_] { core->arm(); });
}

StreamDriver::~StreamDriver() {
  {
    std::lock_guard lock{core_->mutex};
    core_->stopping = true;
  }
  if (!core_->usable()) return;
  // At once when this is the executor's thread.
  asio::dispatch(core_->executor, [core = core_] {
    std::lock_guard curl{core->curl_mutex};
    core->take_incoming();
    core->end_all();
  });
}

void StreamDriver::start(std::unique_ptr<Driven> job) {
  if (!core_->usable()) {
    Core::complete(std::move(job), Failure{Failure::Kind::other, "failed to initialise the HTTP client"});
    return;
  }
  if (!core_->on_executor()) {
    if (core_->try_start_here(job)) return;
    // The executor is in a look: it takes the job when it next looks.
    {
      std::lock_guard lock{core_->mutex};
      core_->incoming.push_back(std::move(job));
    }
    core_->wake();
    return;
  }
  // On the executor: the request goes out now, not after another look.
  std::unique_lock curl{core_->curl_mutex};
  if (auto refused = core_->add(job)) {
    curl.unlock();
    Core::complete(std::move(job), std::move(*refused));
    return;
  }
  core_->run_due_timer();
  curl.unlock();
  // A transfer that has ended already is collected on the next look, after the caller's turn.
  core_->post_step();
}

ConnectionShare::~ConnectionShare() {
  locks_->driver.reset();  // its transfers end before the share goes
  if (handle_) curl_share_cleanup(static_cast<CURLSH*>(handle_));
}

StreamDriver& ConnectionShare::streams(asio::any_io_executor executor) {
  std::lock_guard lock{locks_->driver_mutex};
  if (!locks_->driver) locks_->driver = std::make_unique<StreamDriver>(std::move(executor));
  return *locks_->driver;
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> content_length(const Headers& headers) {
  auto value = find_header(headers, "Content-Length");
  if (!value) return std::nullopt;
  const std::string_view digits = core::trim_ascii(*value);
  // The header's grammar has no sign.
  if (digits.starts_with('+')) return std::nullopt;
  return core::unsigned_decimal(digits);
}

std::optional<UrlParts> parse_url(std::string_view url) {
  global_init();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  std::string h = std::move(*host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::transform(scheme->begin(), scheme->end(), scheme->begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return UrlParts{std::move(*scheme), std::move(h)};
}

std::optional<std::string> url_origin(std::string_view url) {
  global_init();
  auto handle = new_curl_url();
  if (!handle) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
  auto host = url_part(handle.get(), CURLUPART_HOST);
  auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return lower(*scheme) + "://" + lower(*host) + ":" + *port;
}

HttpResult<Response> perform(const Request& request) { return run_transfer(request, nullptr); }

HttpResult<Response> perform_stream(const Request& request, StreamHandlers handlers) {
  return run_transfer(request, &handlers);
}

namespace {

// What the awaiting frame shares with its transfer on the pool.
struct SharedStream {
  std::mutex mutex;
  bool abandoned = false;
  StreamHandlers handlers;
  std::shared_ptr<std::atomic<bool>> stop;
};

struct AbandonOnExit {
  std::shared_ptr<SharedStream> shared;
  ~AbandonOnExit() {
    std::lock_guard lock{shared->mutex};
    shared->abandoned = true;
    shared->stop->store(true);
  }
};

StreamHandlers guarded_handlers(const std::shared_ptr<SharedStream>& shared) {
  StreamHandlers guarded;
  guarded.on_head = [shared](const Response& head) {
    std::lock_guard lock{shared->mutex};
    if (shared->abandoned) return false;
    return !shared->handlers.on_head || shared->handlers.on_head(head);
  };
  guarded.on_body = [shared](std::string_view piece) {
    std::lock_guard lock{shared->mutex};
    if (shared->abandoned) return false;
    return !shared->handlers.on_body || shared->handlers.on_body(piece);
  };
  return guarded;
}

// The transfer on the driver's thread; the caller resumes on its own executor.
Task<HttpResult<Response>> drive(StreamDriver& driver, Request request, StreamHandlers handlers) {
  using Outcome = std::optional<HttpResult<Response>>;
  auto outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      [&driver](auto handler, Request req, StreamHandlers h) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto state = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
        auto job = std::make_unique<Driven>();
        job->request = std::move(req);
        job->request.share.reset();  // the driver keeps its own connections
        job->handlers = std::move(h);
        job->done = [state, work](HttpResult<Response> result) mutable {
          // Posted, also on the driver's own executor: the caller resumes
          // after the driver's look, not inside it.
          auto ex = work.get_executor();
          asio::post(ex, [state, result = std::move(result)]() mutable {
            auto resume = std::move(**state);
            state->reset();
            std::move(resume)(Outcome{std::move(result)});
          });
        };
        driver.start(std::move(job));
      },
      asio::use_awaitable, std::move(request), std::move(handlers));
  co_return std::move(*outcome);
}

}  // namespace

Task<HttpResult<Response>> stream(Runtime& runtime, Request request, StreamHandlers handlers) {
  auto shared = std::make_shared<SharedStream>();
  shared->handlers = std::move(handlers);
  if (!request.cancel) request.cancel = std::make_shared<std::atomic<bool>>(false);
  request.abandon_when.push_back(runtime.transfers_abandoned());
  shared->stop = request.cancel;
  AbandonOnExit guard{shared};

  StreamHandlers guarded = guarded_handlers(shared);
  if (request.share) {
    // Held here, so the share's driver outlives this transfer.
    auto share = request.share;
    auto pending = drive(share->streams(runtime.lane()), std::move(request), std::move(guarded));
    co_return co_await std::move(pending);
  }
  // A named job: g++ 12 mishandles a capturing temporary inside co_await.
  auto transfer = [request = std::move(request), guarded = std::move(guarded)] {
    return perform_stream(request, guarded);
  };
  co_return co_await runtime.spawn_blocking(std::move(transfer));
}

Task<HttpResult<Response>> send(Runtime& runtime, Request request) {
  request.abandon_when.push_back(runtime.transfers_abandoned());
  // A named job: g++ 12 mishandles a capturing lambda temporary inside co_await
  // (its captures are relocated and freed twice).
  auto job = [request = std::move(request)] { return perform(request); };
  co_return co_await runtime.spawn_blocking(std::move(job));
}

namespace {

struct FailureWords {
  CURLcode code;
  std::string_view words;
};

// The failures users meet, in their words; curl's English goes to the log.
constexpr FailureWords failure_words_table[] = {
    {CURLE_COULDNT_CONNECT, "无法连接到服务器"},
    {CURLE_OPERATION_TIMEDOUT, "连接超时，服务器未及时响应"},
    {CURLE_COULDNT_RESOLVE_HOST, "无法解析服务器地址"},
    {CURLE_COULDNT_RESOLVE_PROXY, "无法解析代理服务器地址"},
    {CURLE_SSL_CONNECT_ERROR, "安全连接（TLS）建立失败"},
    {CURLE_PEER_FAILED_VERIFICATION, "服务器证书校验失败"},
    {CURLE_SSL_CACERT_BADFILE, "无法读取受信任的证书"},
    {CURLE_PARTIAL_FILE, "传输中断，数据未接收完整"},
    {CURLE_RECV_ERROR, "接收数据时连接中断"},
    {CURLE_SEND_ERROR, "发送数据时连接中断"},
    {CURLE_GOT_NOTHING, "服务器未返回任何数据"},
    {CURLE_HTTP_RETURNED_ERROR, "服务器返回错误状态"},
    {CURLE_TOO_MANY_REDIRECTS, "重定向次数过多"},
    {CURLE_UNSUPPORTED_PROTOCOL, "不支持的地址协议（仅限 http 与 https）"},
    {CURLE_URL_MALFORMAT, "地址格式无效"},
    {CURLE_WEIRD_SERVER_REPLY, "服务器响应格式异常"},
    {CURLE_BAD_CONTENT_ENCODING, "响应内容解码失败"},
};

}  // namespace

std::string_view failure_words(const Failure& failure) {
  if (failure.kind == Failure::Kind::aborted) return "传输已中止";
  if (failure.kind == Failure::Kind::refused_address) return refused_address_text;
  for (const auto& row : failure_words_table) {
    if (static_cast<int>(row.code) == failure.curl_code) return row.words;
  }
  return "网络传输失败";
}

std::string status_words(long status, std::string_view reason) {
  const std::string line = reason.empty() ? status_line(status) : std::to_string(status) + " " + std::string(reason);
  return "服务器返回错误状态 " + line;
}

std::string status_line(long status, std::string_view unknown) {
  std::string_view reason = reason_phrase(status);
  if (reason.empty()) reason = unknown;
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(reason);
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace core::http
