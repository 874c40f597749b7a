/*
 * Asks the configured endpoint for a newer release and, on request, installs it over the
 * executable. check() keeps the release it finds in found_, and install() takes only a version
 * matching that record, so a check has to come first. The download runs on a blocking thread into
 * a hidden file beside the executable, and the same pieces feed the signature verifier and the
 * progress events. Only after the sync and the signature check is that file renamed over the
 * target; a return before that deletes it. The lock on the file keeps
 * remove_interrupted_packages() from sweeping away a package still in use.
 */
#include "shell/updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/platform.h"
#include "shell/minisign.h"
#include "state/app.h"
#include "state/settings.h"
#include "version/version.h"
#include "shell/log.h"

namespace shell {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {


constexpr auto check_time_limit = 30s;
constexpr auto connect_time_limit = 15s;
// A download that delivers nothing for this long is given up.
constexpr auto stall_limit = 60s;
constexpr auto progress_interval = 100ms;

// The search resumes behind the inserted text, so a replacement that contains `what` is not
// expanded again. `what` must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

std::string system_error_text(int error) { return std::strerror(error); }

std::string http_failure(const core::http::Failure& failure) {
  logger()->warn("updater request failed: {}", failure.text);
  return fmt::format(fmt::runtime(api::texts::network_error), core::http::failure_words(failure));
}

// An open file descriptor, closed on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The package being written beside the executable; removed unless kept.
class StagedFile {
 public:
  // mkostemp fills in the six X in place, so `pattern` holds the real path afterwards: for
  // /opt/app/client it could be /opt/app/.client.update-a1B2c3. The file has to be in the target's
  // folder because rename() in replace_executable() cannot cross filesystems.
  static core::Result<StagedFile> create(const fs::path& target) {
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return core::Error{fmt::format(fmt::runtime(updater_texts::write_failed), system_error_text(errno))};
    // Held until the file is installed or removed: the start of another
    // client of this executable leaves a locked package alone.
    (void)::flock(fd, LOCK_EX);
    return StagedFile(fs::path(pattern), fd);
  }
  // The moved-from object is left with fd -1 and kept_ true, so its destructor neither closes the
  // descriptor nor deletes the file the new object now owns.
  StagedFile(StagedFile&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), kept_(std::exchange(other.kept_, true)) {}
  StagedFile& operator=(StagedFile&&) = delete;
  // Closing the descriptor also gives up the lock. After keep() the path is left alone, as the
  // rename has already taken the file away from it.
  ~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }

  // Keeps the error code for error(), because the body handler can only answer true or false;
  // install_blocking() makes the message from it once the transfer has ended.
  bool write(std::string_view piece) {
    error_ = core::write_all(fd_, piece);
    return error_ == 0;
  }
  // Syncs; the file (and its lock) stays until the object ends, or is kept.
  core::Result<void> finish() {
    // The data has to be on disk before the rename, or a crash could leave the executable's name
    // on an incomplete file.
    if (::fsync(fd_) != 0) {
      return core::Error{fmt::format(fmt::runtime(updater_texts::write_failed), system_error_text(errno))};
    }
    return core::ok();
  }
  int error() const { return error_; }
  const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  StagedFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
  int error_ = 0;
};

// Sums body pieces into "progress" events, at most one per interval.
class ProgressEvents {
 public:
  explicit ProgressEvents(state::App& app) : app_(app) {}
  void started(std::optional<std::uintmax_t> length) {
    // contentLength is null when the reply has no readable Content-Length.
    app_.emit(update_progress_event, {{"event", "started"}, {"contentLength", length ? nlohmann::json(*length) : nullptr}});
  }
  // chunkLength counts the bytes since the last event, not the total. With 1000 bytes arriving 40,
  // 80 and 120 ms after a flush, the third piece sends one event with 3000.
  void piece(std::size_t size) {
    pending_ += size;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ >= progress_interval) flush(now);
  }
  // Sends the remainder first, so the chunkLength values add up to the whole download before
  // "finished" goes out.
  void finished() {
    flush(std::chrono::steady_clock::now());
    app_.emit(update_progress_event, {{"event", "finished"}});
  }

 private:
  void flush(std::chrono::steady_clock::time_point now) {
    last_ = now;
    if (pending_ == 0) return;
    app_.emit(update_progress_event, {{"event", "progress"}, {"chunkLength", pending_}});
    pending_ = 0;
  }
  state::App& app_;
  std::uintmax_t pending_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

// ".{program}.update-XXXXXX", the name StagedFile::create gives.
bool is_staged_name(const std::string& name, const std::string& program) {
  // Exactly six letters or digits must follow the prefix. For the program "client",
  // ".client.update-a1B2c3" fits, while ".client.update-a1B2c" is one character short.
  const std::string prefix = "." + program + ".update-";
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char ch) { return std::isalnum(ch) != 0; });
}

// Removes the file when no install holds its lock.
bool remove_if_unlocked(const fs::path& path) {
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO of that name from blocking the
  // open; the fstat below then lets only regular files through. LOCK_NB makes a lock held by a
  // running install fail at once instead of waiting for it.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0 || ::flock(file.fd, LOCK_EX | LOCK_NB) != 0) return false;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}

std::optional<std::uintmax_t> content_length(const core::http::Headers& headers) {
  auto text = core::http::find_header(headers, "Content-Length");
  if (!text) return std::nullopt;
  try {
    std::size_t used = 0;
    const auto value = std::stoull(*text, &used);
    // stoull stops at the first character that is no digit: "120abc" uses 3 of 6 characters and is
    // refused. Text without a number, or with one too large, throws and gives nothing as well.
    if (used != text->size()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

nlohmann::ordered_json to_json(const UpdateInfo& info) { return core::json::to_json(info); }

// A placeholder may occur several times or not at all; an endpoint without one comes back
// unchanged.
std::string updater_url(std::string_view endpoint) {
  std::string url(endpoint);
  replace_all(url, "{{target}}", core::percent_encode(platform::os_name()));
  replace_all(url, "{{arch}}", core::percent_encode(platform::arch_name()));
  replace_all(url, "{{current_version}}", core::percent_encode(state::client_version));
  return url;
}

core::Result<void> replace_executable(const fs::path& staged, const fs::path& target) {
  struct stat target_stat {};
  // mkostemp creates the file with mode 0600, which could not be executed, so it takes over the
  // current executable's permission bits, or 0755 when those cannot be read.
  const mode_t mode = ::stat(target.c_str(), &target_stat) == 0 ? (target_stat.st_mode & 07777) : 0755;
  if (::chmod(staged.c_str(), mode) != 0) {
    return core::Error{fmt::format(fmt::runtime(updater_texts::install_failed), system_error_text(errno))};
  }
  // Replaces the name in one step: whoever opens the target gets the whole old file or the whole
  // new one, and a running process keeps the old one.
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    return core::Error{fmt::format(fmt::runtime(updater_texts::install_failed), system_error_text(errno))};
  }
  // The rename itself is durable only once the folder is synced.
  Fd dir{::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // The result is not looked at, since the new file is already in place.
  if (dir.fd >= 0) ::fsync(dir.fd);
  return core::ok();
}

Updater::Updater(state::App& app, fs::path executable) : app_(app), executable_(std::move(executable)) {}

// Filesystem errors are not reported: one while listing the folder ends the loop, and a file that
// cannot be opened, locked or removed stays.
void Updater::remove_interrupted_packages() const {
  if (executable_.empty()) return;
  const std::string program = executable_.filename().string();
  std::error_code ec;
  fs::directory_iterator it(executable_.parent_path(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (!is_staged_name(path.filename().string(), program)) continue;
    if (remove_if_unlocked(path)) logger()->info("removed the package of an interrupted update: {}", core::debug_path(path));
  }
}

core::Task<core::Result<std::optional<UpdateInfo>>> Updater::check() {
  core::http::Request request;
  request.url = updater_url(app_.settings().updater_endpoint);
  request.total_timeout = check_time_limit;
  request.connect_timeout = connect_time_limit;
  request.follow_redirects = true;
  request.ca_file = app_.settings().ca_file;
  auto reply = co_await core::http::send(app_.runtime(), std::move(request));
  co_return take_release(reply);
}

// An empty optional means no update: status 204, or a version not above client_version. Both clear
// found_, so install() cannot take a release from an earlier check. A failed request, another
// status or an unreadable record is an error and leaves found_ as it was.
core::Result<std::optional<UpdateInfo>> Updater::take_release(
    const core::http::HttpResult<core::http::Response>& reply) {
  if (!reply) return core::Error{http_failure(reply.error())};
  if (reply->status == 204) {
    found_.set(std::nullopt);
    return std::optional<UpdateInfo>{};
  }
  if (reply->status != 200) {
    return core::Error{fmt::format(fmt::runtime(updater_texts::check_failed), reply->status)};
  }
  auto release = core::json::decode<UpdateRelease>(reply->body);
  if (!release) {
    logger()->warn("update record unreadable: {}", release.error().reason);
    return core::Error{fmt::format(fmt::runtime(api::texts::parse_error), api::texts::decode_error)};
  }
  if (!version::version_less_than(state::client_version, release->version)) {
    found_.set(std::nullopt);
    return std::optional<UpdateInfo>{};
  }
  logger()->info("update available: {} -> {}", state::client_version, release->version);
  // Copied out first, because the next line moves the release into found_.
  UpdateInfo info{release->version, std::string(state::client_version), release->pub_date, release->notes};
  found_.set(std::move(*release));
  return std::optional<UpdateInfo>{std::move(info)};
}

core::Task<core::Result<void>> Updater::install(std::string version) {
  if (app_.settings().updater_pubkey.empty()) co_return core::Error{std::string(updater_texts::no_public_key)};
  auto release = found_.get();
  if (!release || release->version != version) co_return core::Error{std::string(updater_texts::not_found)};
  if (executable_.empty()) co_return core::Error{std::string(updater_texts::no_executable)};
  // exchange() lets one caller through; a second sees true and gets `busy`. It comes after the
  // other refusals, which would otherwise return with the flag still set.
  if (installing_.exchange(true)) co_return core::Error{std::string(updater_texts::busy)};
  // The job owns its release, so a check() that changes found_ meanwhile does not affect it. It
  // also holds `this`, so the Updater must outlive the install.
  auto job = [this, release = std::move(*release)] { return install_blocking(release); };
  auto result = co_await app_.runtime().spawn_blocking(std::move(job));
  installing_ = false;
  co_return result;
}

// The file is created before the request, so a folder that cannot be written to fails before
// anything is downloaded.
core::Result<void> Updater::install_blocking(const UpdateRelease& release) {
  auto staged = StagedFile::create(executable_);
  if (!staged) return staged.error();

  core::http::Request request;
  request.url = release.url;
  request.connect_timeout = connect_time_limit;
  // Unlike check(), this sets no total limit: a slow download may go on as long as bytes keep
  // arriving.
  request.low_speed_bytes = 1;
  request.low_speed_time = stall_limit;
  request.follow_redirects = true;
  request.ca_file = app_.settings().ca_file;

  // The signature is checked on the bytes as they arrive, so the package is
  // not read a second time; a key or signature that cannot be read is still
  // reported after the download, as every refusal is.
  auto verifier = minisign::Verifier::start(app_.settings().updater_pubkey, release.signature);

  ProgressEvents progress(app_);
  long status = 0;
  bool write_failed = false;
  core::http::StreamHandlers handlers;
  handlers.on_head = [&](const core::http::Response& head) {
    status = head.status;
    // The body of an error reply must not end up in the package file.
    if (status != 200) return false;
    progress.started(content_length(head.headers));
    return true;
  };
  handlers.on_body = [&](std::string_view piece) {
    if (!staged->write(piece)) {
      write_failed = true;
      return false;
    }
    // Fed only after the write succeeded, so the signature is checked on the same bytes, in the
    // same order, as the staged file holds.
    if (verifier) verifier->update(piece);
    progress.piece(piece.size());
    return true;
  };
  auto reply = core::http::perform_stream(request, std::move(handlers));
  // The handlers' own reasons for stopping are looked at before `reply`, so a full disk or a 404
  // is not reported as a network error. Status 0 means no head arrived, which leaves the cause to
  // `reply`.
  if (write_failed) {
    return core::Error{fmt::format(fmt::runtime(updater_texts::write_failed), system_error_text(staged->error()))};
  }
  if (status != 0 && status != 200) {
    return core::Error{fmt::format(fmt::runtime(updater_texts::download_failed), status)};
  }
  if (!reply) return core::Error{http_failure(reply.error())};
  if (auto r = staged->finish(); !r) return r;
  // Marks the end of the download only; the signature or the rename can still fail after this
  // event.
  progress.finished();

  // Nothing is installed before the signature holds.
  auto verified = verifier ? verifier->finish() : core::Result<minisign::Verified>(verifier.error());
  if (!verified) {
    logger()->error("update {} refused: {}", release.version, verified.error().text);
    return verified.error();
  }
  if (auto r = replace_executable(staged->path(), executable_); !r) {
    logger()->error("update {} not installed: {}", release.version, r.error().text);
    return r;
  }
  staged->keep();
  logger()->info("update {} installed over {} (trusted comment: {})", release.version,
                 core::path_text(executable_), verified->trusted_comment);
  return core::ok();
}

}  // namespace shell
