#include "core/http.h"

#include "core/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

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

// One mutex per kind of shared data, as curl locks them separately.
struct ConnectionShare::Locks {
  std::mutex by_kind[CURL_LOCK_DATA_LAST];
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

ConnectionShare::~ConnectionShare() {
  if (handle_) curl_share_cleanup(static_cast<CURLSH*>(handle_));
}

namespace {

// Everything one transfer touches from curl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const Request* request = nullptr;
  StreamHandlers* stream = nullptr;  // null: collect the body
  Response response;
  bool head_delivered = false;
  bool stopped_by_handler = false;

  bool cancelled() const { return request->cancel && request->cancel->load(); }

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

HttpResult<Response> run_transfer(const Request& request, StreamHandlers* stream) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Failure{Failure::Kind::other, "failed to initialise the HTTP client"};
  CURL* c = easy.get();
  Transfer t;
  t.easy = c;
  t.request = &request;
  t.stream = stream;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (request.share && request.share->handle()) curl_easy_setopt(c, CURLOPT_SHARE, request.share->handle());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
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

  std::string ca_blob;
  if (!request.ca_file.empty()) {
    std::ifstream in(request.ca_file, std::ios::binary);
    std::ostringstream extra;
    extra << in.rdbuf();
    ca_blob = system_ca_bundle() + "\n" + extra.str();
    curl_blob blob{ca_blob.data(), ca_blob.size(), CURL_BLOB_NOCOPY};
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
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_headers);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body_piece);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status) t.response.status = status;
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective) t.response.effective_url = effective;

  if (code != CURLE_OK) {
    Failure f;
    f.kind = t.stopped_by_handler || t.cancelled() ? Failure::Kind::aborted : kind_of(code);
    f.text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    return f;
  }
  if (stream && !t.deliver_head()) return Failure{Failure::Kind::aborted, "stopped by the receiver"};
  return std::move(t.response);
}

}  // namespace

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
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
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

}  // namespace

Task<HttpResult<Response>> stream(Runtime& runtime, Request request, StreamHandlers handlers) {
  auto shared = std::make_shared<SharedStream>();
  shared->handlers = std::move(handlers);
  if (!request.cancel) request.cancel = std::make_shared<std::atomic<bool>>(false);
  shared->stop = request.cancel;
  AbandonOnExit guard{shared};

  // A named job: g++ 12 mishandles a capturing temporary inside co_await.
  auto transfer = [shared, request = std::move(request)] {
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
    return perform_stream(request, std::move(guarded));
  };
  co_return co_await runtime.spawn_blocking(std::move(transfer));
}

Task<HttpResult<Response>> send(Runtime& runtime, Request request) {
  // A named job: g++ 12 mishandles a capturing lambda temporary inside co_await
  // (its captures are relocated and freed twice).
  auto job = [request = std::move(request)] { return perform(request); };
  co_return co_await runtime.spawn_blocking(std::move(job));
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
