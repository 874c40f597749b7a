/*
 * Fetches one package file into a resumable partial file, answers its SHA-256, and compares
 * digests with announced ones. The coroutine checks once that the partial file belongs to the URL,
 * then runs attempts as blocking jobs until one is done or fatal or none are left. An attempt
 * gives the transfer a request, a plan and hooks; the hooks judge the answer's head, feed the
 * digest, move the progress and note why they stopped, and the attempt turns this into an outcome.
 * Attempts pass state on through the disk: the partial file, its URL file and its validators must
 * keep describing the same bytes.
 */
#include "download/package_download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/file_transfer.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timing.h"
#include "download/failure_texts.h"
#include "download/packages.h"
#include "state/app.h"
#include "download/log.h"

namespace download {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {


// Counted within one call. The partial file outlives the call, so a later install starts at
// attempt 1 again but with the bytes kept so far.
constexpr int max_attempts = 5;
constexpr std::chrono::milliseconds first_backoff{2000};
constexpr std::chrono::milliseconds connect_limit{15000};
constexpr std::chrono::seconds read_limit{30};
constexpr std::string_view user_agent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";
constexpr std::string_view range_not_satisfiable_text = "416 断点越界，弃断点重下";
constexpr std::string_view insecure_url_text = "引擎包下载地址不安全：仅接受 https 地址";

std::string os_error(int e) { return std::strerror(e); }

// The URL passes through redact_query because this text goes back to the caller, and a query can
// carry credentials.
std::string status_error_text(long status, const std::string& url) {
  return fmt::format("引擎包下载地址不可用: {}（{}）", core::http::status_words(status), core::redact_query(url));
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// What the attempts of one download share: filled before the first job and only read afterwards.
// The jobs hold it through a shared_ptr, so the references kept by Attempt and Progress stay valid
// while a job runs.
struct Download {
  state::App* app = nullptr;
  engine::EngineKind kind{};
  std::string url;
  fs::path destination;
  fs::path partial;
  fs::path url_file;
  int band_low = 0;
  int band_high = 0;
  std::string ca_file;
};

// A retry leads to another attempt while some are left; fatal ends the download at once.
enum class AttemptEnd { done, retry, fatal };

struct AttemptOutcome {
  AttemptEnd end = AttemptEnd::done;
  std::string error;
  // Size of the partial file when the attempt began; bytes that this attempt added are not in it.
  std::uint64_t offset = 0;
  std::string sha256{};  // of the whole file, when done
  bool disk_failed = false;  // the partial file or its records could not be written or read
};

// Sets disk_failed besides fatal, which makes download_package_file delete the partial file and
// its records. A fatal end from ended_early leaves them for a later resume.
AttemptOutcome disk_failure(std::string error, std::uint64_t offset) {
  AttemptOutcome outcome;
  outcome.end = AttemptEnd::fatal;
  outcome.error = std::move(error);
  outcome.offset = offset;
  outcome.disk_failed = true;
  return outcome;
}

AttemptOutcome ended_early(AttemptEnd end, std::string error, std::uint64_t offset) {
  AttemptOutcome outcome;
  outcome.end = end;
  outcome.error = std::move(error);
  outcome.offset = offset;
  return outcome;
}

// OpenSSL's SHA-256 uses the CPU's SHA instructions: about 2.5 times
// libsodium's portable one on a large package.
class Sha256 {
 public:
  Sha256() { restart(); }
  // False when OpenSSL gave no context or the digest cannot start. The other methods use ctx_
  // unchecked, so a caller must see true here before it feeds data.
  bool restart() { return ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }
  void update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  // Finalises the digest, so the object takes no more data until restart. Each byte becomes two
  // digits: the 32 bytes of a SHA-256 make 64 characters.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &size);
    std::string text;
    text.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) text += fmt::format("{:02x}", digest[i]);
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

// Hashes the file's first `limit` bytes (all of it when none); the error is
// the system's, or the file being shorter.
core::Result<void> hash_file(const fs::path& file, std::optional<std::uint64_t> limit, Sha256& hash) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Error{os_error(errno)};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buffer(1 << 20);
  // Without a limit the count starts at the largest value, so the end of the file is what stops
  // the loop.
  std::uint64_t left = limit.value_or(std::numeric_limits<std::uint64_t>::max());
  while (left > 0) {
    const ssize_t n = ::read(fd, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
    // A signal interrupted the read before it got any bytes; the same read is made again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      const int error = errno;
      ::close(fd);
      return core::Error{os_error(error)};
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    left -= static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  // With a limit of 1000 and a file of 600 bytes, left is 400 here. The digest would then lack
  // bytes that the resume counts as present, so this is an error.
  if (limit && left > 0) return core::Error{os_error(EIO)};
  return core::ok();
}

// Reports at most once per whole percent of the file.
class Progress {
 public:
  explicit Progress(const Download& d) : d_(d) {}
  // The -1 lets the first add report even 0 percent. A fresh answer of unknown length gives a
  // total of 0, for which add sends nothing.
  void reset(std::uint64_t done, std::uint64_t total) {
    done_ = done;
    total_ = total;
    last_percent_ = -1;
  }
  void add(std::uint64_t n) {
    done_ += n;
    if (total_ == 0) return;
    // The whole percent of this file only limits how often events go out; the value sent is the
    // position within the band.
    const auto p = static_cast<std::int64_t>(done_ * 100 / total_);
    if (p <= last_percent_) return;
    last_percent_ = p;
    if (d_.band_high <= d_.band_low) return;
    // With a band of 10 to 60 and 50 of 200 bytes done, this gives 10 + 50 * 50 / 200 = 22.5, sent
    // as 22.
    const double overall = d_.band_low + static_cast<double>(done_) * (d_.band_high - d_.band_low) /
                                             static_cast<double>(total_);
    emit_download_progress(*d_.app, d_.kind, clamp_percent(overall), "downloading");
  }

 private:
  // Converting a NaN or an out-of-range double to int is undefined behaviour, so both are dealt
  // with before the cast.
  static int clamp_percent(double v) {
    if (std::isnan(v)) return 0;
    v = std::trunc(v);
    if (v <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    if (v >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(v);
  }
  const Download& d_;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  std::int64_t last_percent_ = -1;
};

// Beside the URL file, "<partial>.validators" names the version of the
// partial file's bytes when their answer had any: "etag <value>" and
// "last-modified <value>" lines. The URL file itself holds only the URL.
constexpr std::string_view etag_line = "etag ";
constexpr std::string_view last_modified_line = "last-modified ";

fs::path validators_path(const fs::path& partial) {
  fs::path p = partial;
  p += ".validators";
  return p;
}

// Empty when the answer carried neither value, which save_validators takes as the sign to delete
// the old record.
std::string validators_text(const core::transfer::Validators& validators) {
  std::string text;
  if (validators.etag) text += fmt::format("{}{}\n", etag_line, *validators.etag);
  if (validators.last_modified) text += fmt::format("{}{}\n", last_modified_line, *validators.last_modified);
  return text;
}

// A missing or unreadable record gives empty validators instead of an error, and lines with
// neither prefix are skipped.
core::transfer::Validators read_validators(const fs::path& partial) {
  core::transfer::Validators validators;
  auto text = core::read_file(validators_path(partial));
  if (!text) return validators;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with(etag_line)) validators.etag = std::string(line.substr(etag_line.size()));
    if (line.starts_with(last_modified_line)) {
      validators.last_modified = std::string(line.substr(last_modified_line.size()));
    }
    // The last line may lack its newline: find then gives npos, substr has already taken all that
    // was left, and the loop ends.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return validators;
}

// Both files go together, since validators left behind would describe bytes that are gone. The URL
// file may stay: run_attempt rewrites it when it finds no bytes.
void remove_partial(const fs::path& partial) {
  std::error_code ec;
  fs::remove(partial, ec);
  fs::remove(validators_path(partial), ec);
}

void forget_partial(const Download& d) {
  remove_partial(d.partial);
  std::error_code ec;
  fs::remove(d.url_file, ec);
}

// A partial file is resumed only when its URL file names the same URL.
void check_partial_owner(const Download& d) {
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link at the partial path counts as
  // present.
  if (!fs::exists(fs::symlink_status(d.partial, ec))) return;
  auto owner = core::read_file(d.url_file);
  // A missing or unreadable URL file counts as a different owner, because bytes of unknown origin
  // must not be joined with bytes from this URL.
  if (owner && *owner == d.url) return;
  remove_partial(d.partial);
  logger()->info("断点归属 URL 已变，弃断点全量重下: {}", core::debug_path(d.partial));
}

core::http::Request attempt_request(const Download& d) {
  core::http::Request request;
  request.url = d.url;
  request.headers.emplace_back("User-Agent", std::string(user_agent));
  request.connect_timeout = connect_limit;
  // These two lines bound a stalled transfer. No limit on the total time is set here, so a large
  // package may take as long as its bytes keep coming.
  request.low_speed_bytes = 1;
  request.low_speed_time = read_limit;
  request.follow_redirects = true;
  request.use_proxy = true;
  // The bytes are kept as sent. Decoding would make the size of the partial file differ from the
  // offsets the server counts in a range request, and would change the digest.
  request.decode_content = false;
  request.ca_file = d.ca_file;
  request.receive_buffer_bytes = 512 * 1024;
  // The exit does not wait for a package: the partial file and its URL
  // file stay, and the next install resumes them.
  request.abandon_when.push_back(d.app->runtime().transfers_abandoned());
  return request;
}

core::transfer::Plan attempt_plan(const Download& d) {
  core::transfer::Plan plan;
  plan.part = d.partial;
  plan.target = d.destination;
  // Read afresh for each attempt, because the one before may have replaced both the partial file's
  // content and its record.
  plan.validators = read_validators(d.partial);
  plan.sync = false;  // a scratch file: unpacked once, then deleted; its digest guards it
  return plan;
}

// One attempt's transfer as it goes: its progress, the digest of the whole
// file, and why it stopped early (a fatal reason, or a refused range).
class Attempt {
 public:
  Attempt(const Download& d, std::uint64_t offset) : d_(d), offset_(offset), progress_(d) {}

  // The hooks capture this, so the Attempt must outlive the transfer; run_attempt keeps it as a
  // local for that time.
  core::transfer::Hooks hooks() {
    core::transfer::Hooks hooks;
    hooks.check_head = [this](const core::http::Response& head, std::uint64_t kept) { return check_head(head, kept); };
    hooks.on_start = [this](const core::transfer::Start& start) { return begin(start); };
    // On a resume, begin has already hashed the kept bytes, so the digest covers the file from its
    // first byte.
    hooks.on_data = [this](std::string_view piece) { digest_.update(piece); };
    hooks.on_written = [this](std::size_t piece, std::uint64_t) {
      progress_.add(piece);
      return true;
    };
    return hooks;
  }

  AttemptOutcome outcome(const core::transfer::Outcome& sent) {
    // Reasons noted by the hooks come first: they are the cause of the stop, while the transfer's
    // own end only shows that it stopped.
    if (fatal_) return ended_early(AttemptEnd::fatal, *fatal_, offset_);
    if (disk_failure_) return disk_failure(told(file_failure_text(*disk_failure_), *disk_failure_).text, offset_);
    if (range_refused_) {
      // With the bytes kept, the next attempt would ask for the same range and be refused again.
      // Once they are gone it starts from 0.
      remove_partial(d_.partial);
      return ended_early(AttemptEnd::retry, std::string(range_not_satisfiable_text), offset_);
    }
    using End = core::transfer::Outcome::End;
    switch (sent.end) {
      case End::done: return {AttemptEnd::done, {}, offset_, digest_.hex()};
      case End::http_failed:
      // Nothing is deleted for these two ends, so the next attempt can go on from the partial
      // file.
      case End::short_body: return ended_early(AttemptEnd::retry, sent.text, offset_);
      case End::open_failed:
      case End::write_failed:
      case End::sync_failed:
      case End::rename_failed: return disk_failure(told(file_failure_text(sent.text), sent.text).text, offset_);
      // Ends not named above are not retried, but the partial file is left in place.
      default: return ended_early(AttemptEnd::fatal, sent.text, offset_);
    }
  }

 private:
  bool check_head(const core::http::Response& head, std::uint64_t kept) {
    // Redirects are followed, so the address that answered may differ from the one checked before
    // the request. It has to meet the same rule before its body is taken.
    if (!head.effective_url.empty() && !is_allowed_download_url(head.effective_url)) {
      fatal_ = std::string(insecure_url_text);
      return false;
    }
    // Must come before the test below, where 416 would be fatal. Without kept bytes it does fall
    // through to that test, as there is no partial file to drop.
    if (kept > 0 && head.status == 416) {
      range_refused_ = true;
      return false;
    }
    // An error status is not retried: a 404 or a 503 ends the download on the attempt that meets
    // it.
    if (head.status >= 400 && head.status <= 599) {
      fatal_ = status_error_text(head.status, d_.url);
      return false;
    }
    return true;
  }

  // Answers false to stop, with the reason left in fatal_ or disk_failure_. Where the body begins
  // is told by start.offset, which can be 0 although offset_ is not, so digest and progress are
  // set from it.
  bool begin(const core::transfer::Start& start) {
    // A server that ignores the range sends everything again.
    progress_.reset(start.offset, start.offset + start.length.value_or(0));
    if (!digest_.restart()) {
      fatal_ = "sha256 unavailable";
      return false;
    }
    if (start.offset > 0) {
      // The kept bytes are read once here; the rest is hashed as it arrives.
      if (auto kept = hash_file(d_.partial, start.offset, digest_); !kept) {
        disk_failure_ = kept.error().text;
        return false;
      }
      return true;
    }
    // The partial file is empty again: from now on it holds this answer's bytes.
    return save_validators(start.validators);
  }

  bool save_validators(const core::transfer::Validators& validators) {
    const std::string text = validators_text(validators);
    // A record from an earlier answer would name the wrong version for the bytes now arriving, so
    // it is removed when this answer names none.
    if (text.empty()) {
      std::error_code ec;
      fs::remove(validators_path(d_.partial), ec);
      return true;
    }
    if (auto w = core::write_file_atomic(validators_path(d_.partial), text, std::nullopt, false); !w) {
      disk_failure_ = w.error().text;
      return false;
    }
    return true;
  }

  const Download& d_;
  std::uint64_t offset_;
  Progress progress_;
  Sha256 digest_;
  // Set by a hook before it answers false, and read by outcome once the transfer is over.
  std::optional<std::string> fatal_;
  std::optional<std::string> disk_failure_;  // the system's text
  bool range_refused_ = false;
};

AttemptOutcome run_attempt(const Download& d) {
  // A missing partial file counts as empty.
  const std::uint64_t offset = core::file_size(d.partial).value_or(0);
  // With bytes present the URL file needs no write: check_partial_owner kept them only for an
  // equal URL, or an earlier attempt of this download recorded it.
  if (offset == 0) {
    // Not synced, as the partial file it describes is not: after a power
    // cut, a lost record only costs a fresh download.
    if (auto w = core::write_file_atomic(d.url_file, d.url, std::nullopt, false); !w) {
      return disk_failure(told_file_failure(w.error()).text, offset);
    }
  }
  Attempt attempt(d, offset);
  const auto sent = core::transfer::run(attempt_request(d), attempt_plan(d), attempt.hooks());
  return attempt.outcome(sent);
}

void finish_download(const Download& d) {
  std::error_code ec;
  fs::remove(d.url_file, ec);
  fs::remove(validators_path(d.partial), ec);
  // Asked first, so the file size is read only when the line is really logged.
  if (logger()->should_log(spdlog::level::info)) {
    logger()->info("download complete: {} ({} bytes)", core::debug_path(d.destination),
                   core::file_size(d.destination).value_or(0));
  }
}

}  // namespace

// The kind's code in the name keeps files of the same name from two kinds apart in one folder.
fs::path partial_file_path(const fs::path& partial_dir, engine::EngineKind kind, const fs::path& destination) {
  return partial_dir /
         fmt::format("{}.{}.part", engine::engine_type_code(kind), core::path_text(destination.filename()));
}

fs::path partial_url_path(const fs::path& partial_dir, engine::EngineKind kind, const fs::path& destination) {
  fs::path p = partial_file_path(partial_dir, kind, destination);
  // The += extends the file name itself; a / would make a path below the partial file.
  p += ".url";
  return p;
}

// Applied to the URL before the first request and to the address that finally answered. A URL that
// does not parse is refused.
bool is_allowed_download_url(std::string_view url) {
  auto parts = core::http::parse_url(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && is_loopback_host(parts->host);
}

core::Task<core::Result<std::string>> download_package_file(state::App& app, engine::EngineKind kind,
                                                            std::string url, fs::path destination,
                                                            fs::path partial_dir, int band_low, int band_high) {
  logger()->info("downloading {} → {}", core::redact_query(url), core::debug_path(destination));
  // The package is run as an engine afterwards: it must come over TLS.
  if (!is_allowed_download_url(url)) co_return core::Error{std::string(insecure_url_text)};

  // Each job captures this pointer by value, so the data stays alive for a running job even if the
  // coroutine's frame goes first.
  auto d = std::make_shared<Download>();
  d->app = &app;
  d->kind = kind;
  d->url = std::move(url);
  d->destination = std::move(destination);
  d->partial = partial_file_path(partial_dir, kind, d->destination);
  d->url_file = partial_url_path(partial_dir, kind, d->destination);
  d->band_low = band_low;
  d->band_high = band_high;
  d->ca_file = app.settings().ca_file;

  // Needed only once, before the first attempt, since the URL does not change between attempts.
  auto check_owner = [d] { check_partial_owner(*d); };
  co_await app.runtime().spawn_blocking(std::move(check_owner));

  for (int attempt = 1;; ++attempt) {
    auto job = [d] { return run_attempt(*d); };
    AttemptOutcome outcome = co_await app.runtime().spawn_blocking(std::move(job));
    if (outcome.end == AttemptEnd::done) {
      auto finish = [d] { finish_download(*d); };
      co_await app.runtime().spawn_blocking(std::move(finish));
      co_return std::move(outcome.sha256);
    }
    if (outcome.end == AttemptEnd::fatal) {
      if (outcome.disk_failed) {
        // No resume is offered after a file failure, and on a full disk the
        // partial bytes would keep it full.
        auto forget = [d] { forget_partial(*d); };
        co_await app.runtime().spawn_blocking(std::move(forget));
      }
      co_return core::Error{std::move(outcome.error)};
    }
    logger()->info("下载中断（第 {}/{} 次，已下载 {} 字节）: {}", attempt, max_attempts, outcome.offset, outcome.error);
    // Tested before the sleep, so the last failure returns without a wait.
    if (attempt == max_attempts) co_return told(texts::download_failed, outcome.error);
    // The shift doubles the wait: attempt 1 gives 2000 * 1 ms and attempt 4 gives 2000 * 8 = 16000
    // ms, before scaling.
    co_await core::sleep_for(core::scaled(first_backoff * (1 << (attempt - 1))));
  }
}

core::Result<void> check_package_digest(std::string_view actual_hex, std::string_view expected_hex,
                                        std::string_view file_name) {
  // Only the announced digest is trimmed and lowered, so " AB12 " becomes "ab12". The actual one
  // must already be in lower case, as Sha256::hex writes it.
  std::string expected(core::trim_ascii(expected_hex));
  std::transform(expected.begin(), expected.end(), expected.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // An empty actual digest is a mismatch even when the announced one is empty too.
  if (!actual_hex.empty() && expected == actual_hex) return core::ok();
  logger()->error("package sha256 mismatch: {} expected={} actual={}", file_name, expected, actual_hex);
  return core::Error{fmt::format("引擎包校验失败：{} 的 sha256 与平台公布的不一致", file_name)};
}

core::Result<void> check_package_sha256(const fs::path& file, std::string_view expected_hex,
                                        std::string_view file_name) {
  Sha256 hash;
  if (!hash.restart()) return core::Error{"sha256 unavailable"};
  // Read without a limit, so a file cut short is no read error here; it shows as a digest
  // mismatch.
  if (auto read = hash_file(file, std::nullopt, hash); !read) return read;
  return check_package_digest(hash.hex(), expected_hex, file_name);
}

}  // namespace download
