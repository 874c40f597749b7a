/*
 * Downloads one file into a partial file and renames it to its target when complete. run()
 * measures the kept bytes, adds the range headers and streams the answer through a Run object,
 * which opens the partial file on the head, appends each body piece and settles the result once
 * the transfer returns. The status of the answer decides whether kept bytes are continued or
 * dropped. The caller's hooks can stop the transfer at the head, at the start, and before or after
 * each piece; the first recorded ending is the one reported.
 */
#include "core/file_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/http.h"
#include "core/log.h"
#include "core/text.h"

namespace core::transfer {

namespace fs = std::filesystem;

namespace {

auto logger() { return core::logger("app_lib::transfer"); }

std::string os_error(int err) { return std::strerror(err); }

// One unsuitable byte drops the whole value instead of being cut out, because a shortened
// validator would no longer match the server's.
std::optional<std::string> plain_header_value(const http::Headers& headers, std::string_view name) {
  auto value = http::find_header(headers, name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return value;
}

// The name leads, without a link, to the file identified by `file`.
bool names_file(const fs::path& path, const struct stat& file) {
  // lstat looks at the entry itself, so a link to the right file does not pass; device and inode
  // together identify a file.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return false;
  return named.st_dev == file.st_dev && named.st_ino == file.st_ino;
}

// Owns the descriptor of the partial file; the destructor closes it on the paths that end early,
// leaving the bytes on disk for a later attempt.
class PartFile {
 public:
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open(const fs::path& path, bool append, bool refuse_links) {
    // O_TRUNC empties the file at the moment of opening, so the choice to append must be settled
    // before. With O_NOFOLLOW the open fails when the last path component is a link.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC) | (refuse_links ? O_NOFOLLOW : 0);
    fd_ = ::open(path.c_str(), flags, 0644);
    return fd_ >= 0;
  }
  // The file's identity, taken while it is open.
  bool identify(struct stat& out) const { return ::fstat(fd_, &out) == 0; }
  bool is_open() const { return fd_ >= 0; }
  int write(std::string_view data) { return write_all(fd_, data); }
  // The data reaches the disk before the name says the file is finished.
  int close(bool sync) {
    // The descriptor is given up first, so the destructor cannot close it a second time.
    const int fd = std::exchange(fd_, -1);
    if (sync && ::fdatasync(fd) != 0) {
      const int err = errno;
      ::close(fd);
      return err;
    }
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// State of one transfer, driven in the order on_head, on_body for the pieces, finish. A false
// return asks the transfer to stop, with the reason already stored in the outcome.
class Run {
 public:
  Run(const Plan& plan, Hooks& hooks, Outcome& out) : plan_(plan), hooks_(hooks), out_(out) {}

  bool on_head(const http::Response& head) {
    // Asked before the file is opened, since opening for a new body would wipe the kept bytes.
    if (hooks_.check_head && !hooks_.check_head(head, out_.offset)) return stop();
    // With 1000 bytes kept, a 206 appends and counting goes on from 1000; a 200 carries the whole
    // file, so the partial file is emptied and counting starts at 0.
    const bool append = out_.offset > 0 && head.status == 206;
    out_.appended = append;
    out_.length = http::content_length(head.headers);
    if (!file_.open(plan_.part, append, plan_.refuse_links)) return fail(Outcome::End::open_failed, os_error(errno));
    Start start;
    start.status = head.status;
    start.offset = append ? out_.offset : 0;
    start.length = out_.length;
    // A 206 continues the version the kept bytes came from; any other answer
    // is a new body, described by its own validators or by none.
    start.validators = append ? plan_.validators : validators_of(head);
    out_.size = start.offset;
    out_.started = true;
    if (hooks_.on_start && !hooks_.on_start(start)) return stop();
    return true;
  }

  bool on_body(std::string_view piece) {
    if (hooks_.keep_going && !hooks_.keep_going()) return stop();
    if (const int err = file_.write(piece); err != 0) return fail(Outcome::End::write_failed, os_error(err));
    out_.size += piece.size();
    out_.body_bytes += piece.size();
    if (hooks_.on_data) hooks_.on_data(piece);
    if (hooks_.on_written && !hooks_.on_written(piece.size(), out_.size)) return stop();
    return true;
  }

  void finish(const http::HttpResult<http::Response>& sent) {
    // A stop or a file error has already set the outcome; the aborted transfer that follows must
    // not overwrite it.
    if (ended_) return;
    if (!sent) return end(Outcome::End::http_failed, std::string(http::failure_words(sent.error())));
    if (!file_.is_open()) return end(Outcome::End::http_failed, "no response");
    // Content-Length covers this answer only, so it is compared with the body bytes and not the
    // file size: 1000 kept bytes plus a 206 of length 500 need 500 received, while the size
    // reaches 1500.
    if (out_.length && out_.body_bytes < *out_.length) {
      return end(Outcome::End::short_body,
                 fmt::format("传输中断，数据未接收完整（收到 {} / {} 字节）", out_.body_bytes, *out_.length));
    }
    struct stat written {};
    // Must come before the close, as the identity is read through the open descriptor.
    if (plan_.refuse_links && !file_.identify(written)) return end(Outcome::End::sync_failed, os_error(errno));
    if (const int err = file_.close(plan_.sync); err != 0) return end(Outcome::End::sync_failed, os_error(err));
    if (plan_.target.has_parent_path()) {
      if (auto made = create_dirs(plan_.target.parent_path()); !made) {
        return end(Outcome::End::rename_failed, made.error().text);
      }
    }
    std::error_code ec;
    // The target gets its name only after the length check and the close succeeded, and an
    // existing file there is replaced in one step.
    fs::rename(plan_.part, plan_.target, ec);
    if (ec) return end(Outcome::End::rename_failed, ec.message());
    if (plan_.refuse_links && !names_file(plan_.target, written)) {
      // Someone put another entry under the partial name: it is not kept as the file.
      fs::remove(plan_.target, ec);
      return end(Outcome::End::rename_failed, "断点文件在下载中被替换");
    }
    out_.end = Outcome::End::done;
  }

 private:
  bool stop() { return fail(Outcome::End::stopped, {}); }
  bool fail(Outcome::End how, std::string text) {
    end(how, std::move(text));
    return false;
  }
  void end(Outcome::End how, std::string text) {
    ended_ = true;
    out_.end = how;
    out_.text = std::move(text);
  }

  const Plan& plan_;
  Hooks& hooks_;
  Outcome& out_;
  PartFile file_;
  bool ended_ = false;
};

}  // namespace

Validators validators_of(const http::Response& head) {
  return Validators{plain_header_value(head.headers, "ETag"), plain_header_value(head.headers, "Last-Modified")};
}

// The caller's request takes this as the condition for a range: if the file has changed, the
// server answers with the full new body instead of the rest.
std::optional<std::string> if_range_value(const Validators& validators) {
  // Without an ETag the exact Last-Modified text still lets the server tell
  // a changed file from the one the partial bytes came from.
  return validators.etag ? validators.etag : validators.last_modified;
}

Outcome run(const http::Request& request, const Plan& plan, Hooks hooks) {
  Outcome out;
  // No partial file means offset 0, and the request then goes out without range headers.
  out.offset = plan.resume ? core::file_size(plan.part).value_or(0) : 0;
  out.size = out.offset;
  http::Request get = request;
  if (out.offset > 0) {
    // Offsets count from 0, so 1000 kept bytes ask for "bytes=1000-", the first byte still absent.
    get.headers.emplace_back("Range", fmt::format("bytes={}-", out.offset));
    if (auto value = if_range_value(plan.validators)) get.headers.emplace_back("If-Range", std::move(*value));
  }
  Run run(plan, hooks, out);
  http::StreamHandlers handlers;
  handlers.on_head = [&run](const http::Response& head) { return run.on_head(head); };
  handlers.on_body = [&run](std::string_view piece) { return run.on_body(piece); };
  const auto sent = http::perform_stream(get, std::move(handlers));
  // The caller's message carries plain words; curl's own text is logged here.
  if (!sent && sent.error().kind != http::Failure::Kind::aborted) {
    logger()->warn("download {} failed: {}", redact_query(get.url), sent.error().text);
  }
  // Called on success and failure alike; it turns the transfer's result into the outcome and does
  // the sync and rename.
  run.finish(sent);
  return out;
}

}  // namespace core::transfer
