#pragma once

// One resumable download of a file: the bytes collect in a partial file; a
// later attempt asks for the rest (Range, with If-Range naming the version the
// kept bytes came from), and the complete file is synced and renamed into
// place. The caller keeps the record beside the partial file (its sidecar)
// through the hooks; the validators handed to on_start are the only ones that
// describe the partial file's bytes. Blocking: run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace core::http {
struct Request;
struct Response;
}  // namespace core::http

namespace core::transfer {

// What tells one version of a remote file from another.
struct Validators {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  bool operator==(const Validators&) const = default;
};

// The validators an answer carries; a value with a byte outside visible ASCII
// and tab counts as absent.
Validators validators_of(const http::Response& head);

// The answer taken for the partial file.
struct Start {
  long status = 0;
  std::uint64_t offset = 0;              // bytes kept (0 unless a 206 continues them)
  std::optional<std::uint64_t> length;   // this answer's Content-Length
  Validators validators;                 // of the partial file's bytes from now on
};

struct Hooks {
  // Sees the head of every final answer first (offset: the bytes asked to be
  // kept). false stops the transfer before anything is written.
  std::function<bool(const http::Response& head, std::uint64_t offset)> check_head;
  // The partial file is open for this answer (emptied unless a 206 continues
  // it) and has no new byte yet: record start.validators here. false stops.
  std::function<bool(const Start& start)> on_start;
  // Before each piece: false stops with the piece unwritten (pause, cancel).
  std::function<bool()> keep_going;
  // After each piece reached the partial file. false stops.
  std::function<bool(std::size_t piece_bytes, std::uint64_t part_bytes)> on_written;
  // The bytes of each piece that reached the partial file, before on_written
  // (e.g. for a digest taken on the way).
  std::function<void(std::string_view piece)> on_data;
};

struct Plan {
  std::filesystem::path part;
  std::filesystem::path target;
  // Those recorded with the partial file's bytes; none: the kept bytes are
  // asked for with a plain Range.
  Validators validators;
  // Keep the partial file's bytes (false: start from byte 0).
  bool resume = true;
  // Sync the complete file before the rename. A scratch file that is read
  // once and deleted, with its own checksum, does not need it.
  bool sync = true;
  // In a folder that others may write: the partial file is never opened
  // through a link, and the rename is checked to have put this very file in
  // place (a name swapped meanwhile is refused, not taken).
  bool refuse_links = false;
};

struct Outcome {
  enum class End {
    done,            // complete, synced (unless the plan says not) and renamed to the target
    stopped,         // a hook said stop
    http_failed,     // the transfer failed (text: curl's); see `started`
    open_failed,     // the partial file (text: the system's error)
    write_failed,
    short_body,      // ended before its Content-Length
    sync_failed,
    rename_failed,   // also: with refuse_links, the target is not the file written
  };
  End end = End::done;
  std::string text;
  bool started = false;        // an answer was taken and its body was being written
  bool appended = false;       // with `started`: a 206 continued the kept bytes
  std::uint64_t offset = 0;    // the bytes the partial file held when the request went out
  std::uint64_t body_bytes = 0;
  std::optional<std::uint64_t> length;
  std::uint64_t size = 0;      // bytes in the partial file, or in the target when done
};

// The request is the plain GET; Range and If-Range are added here.
Outcome run(const http::Request& request, const Plan& plan, Hooks hooks);

// The If-Range value for these validators: the ETag, else the Last-Modified text.
std::optional<std::string> if_range_value(const Validators& validators);

}  // namespace core::transfer
