#pragma once

// A download server for unit tests on top of LoopbackServer: HEAD and GET of
// named files with ETag, Last-Modified, one "bytes=N-" range, If-Range and
// 416, plus faults (a status, a cut body, no length, ignored ranges, slow
// pieces). Every request is kept, parsed.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace testing_support {

class FileServer {
 public:
  struct File {
    std::string content;
    std::string etag = "\"v1\"";
    std::string last_modified = "Mon, 01 Jan 2024 00:00:00 GMT";
  };
  struct Faults {
    std::optional<int> get_status;     // next GET answers this status instead
    std::string status_for;            // ... only a GET of this file, when set
    std::optional<std::size_t> cut_after;  // next GET body stops after this many bytes
    bool no_length = false;            // GET and HEAD without Content-Length
    bool ignore_range = false;
    std::size_t piece_size = 0;        // 0: the body in one write
    std::chrono::milliseconds piece_pause{0};  // between body pieces
    std::optional<std::string> head_etag;  // HEAD answers this raw ETag line value instead
  };
  struct Seen {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names lower-cased
  };

  FileServer();
  void put(const std::string& name, File file);
  Faults& faults();  // change only while no request runs
  std::string url(const std::string& name) const { return server_.url("/files/" + name); }
  std::vector<Seen> requests() const;
  std::vector<Seen> gets() const;

 private:
  RawReply answer(const std::string& raw);

  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
  Faults faults_;
  LoopbackServer server_;
};

// Deterministic filler content.
std::string pattern_bytes(std::size_t size, unsigned seed = 1);

}  // namespace testing_support
