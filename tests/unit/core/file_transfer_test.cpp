/*
 * Downloads from a loopback server into a partial file and checks when old bytes are kept,
 * replaced or left alone, and when the finished file appears. A test sets up `server` first and
 * may write `part`; run() then performs one transfer and notes in `seen` what the start hook was
 * told. The checks compare that record, the request headers the server received and the files on
 * disk.
 */
#include "core/file_transfer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/http.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace transfer = core::transfer;
using testing_support::header_value;
using testing_support::LoopbackServer;
using testing_support::RawReply;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The two versions differ in letter and in length, so a file joined from both would fail a plain
// comparison.
const std::string old_file = std::string(3000, 'o');
const std::string new_file = std::string(5000, 'n');

struct Recorded {
  std::vector<transfer::Start> starts;
  std::vector<std::uint64_t> part_sizes_at_start;
};

class FileTransferTest : public ::testing::Test {
 protected:
  transfer::Outcome run(const transfer::Validators& stored, transfer::Hooks hooks = {}) {
    core::http::Request request;
    request.url = server->url("/f.bin");
    transfer::Plan plan{part, target, stored, true};
    auto on_start = std::move(hooks.on_start);
    // Records first and then asks the caller's own hook, if there is one; without one the transfer
    // goes on. The caller's hook was moved out beforehand because this assignment replaces it.
    // file_size throws for a missing file, so the partial file must exist by the time a start is
    // announced.
    hooks.on_start = [this, on_start](const transfer::Start& start) {
      seen.starts.push_back(start);
      seen.part_sizes_at_start.push_back(fs::file_size(part));
      return on_start ? on_start(start) : true;
    };
    return transfer::run(request, plan, std::move(hooks));
  }

  TempDir dir;
  const fs::path part = dir / "f.bin.part";
  // The tests never create "out"; a transfer that finishes has to make the folder itself. Both
  // paths are built from `dir`, which must stay declared before them.
  const fs::path target = dir / "out" / "f.bin";
  std::unique_ptr<LoopbackServer> server;
  Recorded seen;
};

// The server holds new_file under ETag "new"; it honours a range only for
// that ETag, as If-Range asks.
RawReply serve_new_file(const std::string& request) {
  const std::string range = header_value(request, "Range");
  const std::string if_range = header_value(request, "If-Range");
  const std::string validators = "ETag: \"new\"\r\nLast-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\n";
  if (!range.empty() && (if_range.empty() || if_range == "\"new\"")) {
    // Skips the six characters of "bytes=": "bytes=1000-" leaves "1000-", stoull stops at the dash
    // and gives 1000, and the 206 carries the remaining 4000 bytes.
    const std::size_t from = std::stoull(range.substr(6));
    const std::string rest = new_file.substr(from);
    return LoopbackServer::reply(206, rest, validators);
  }
  return LoopbackServer::reply(200, new_file, validators);
}

TEST_F(FileTransferTest, OldBytesAreKeptOnlyForTheirOwnVersion) {
  server = std::make_unique<LoopbackServer>(serve_new_file);
  const struct {
    const char* what;
    transfer::Validators stored;
    std::string if_range;  // sent
    std::string want;      // the finished file
    std::uint64_t kept;
    // In the last case the 206 also brings a date, yet the stored validators are expected
    // unchanged: an appended file keeps the version it was begun with.
    transfer::Validators recorded;
  } cases[] = {
      {"another version: the answer is the whole new file", {"\"old\"", std::nullopt}, "\"old\"", new_file, 0,
       {"\"new\"", "Tue, 15 Dec 2026 10:00:00 GMT"}},
      {"only a date: it is sent as it stands", {std::nullopt, "Mon, 14 Dec 2026 10:00:00 GMT"},
       "Mon, 14 Dec 2026 10:00:00 GMT", new_file, 0, {"\"new\"", "Tue, 15 Dec 2026 10:00:00 GMT"}},
      {"the same version: the rest is appended", {"\"new\"", std::nullopt}, "\"new\"",
       new_file.substr(0, 1000) + new_file.substr(1000), 1000, {"\"new\"", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seen = {};
    fs::remove_all(target.parent_path());
    // The partial file is 1000 bytes in each case, hence the same "bytes=1000-" request; its
    // letter matches the version that `stored` claims.
    write_file(part, c.stored.etag == "\"new\"" ? new_file.substr(0, 1000) : old_file.substr(0, 1000));
    const auto out = run(c.stored);
    ASSERT_EQ(out.end, transfer::Outcome::End::done) << out.text;
    EXPECT_EQ(header_value(server->requests().back(), "Range"), "bytes=1000-");
    EXPECT_EQ(header_value(server->requests().back(), "If-Range"), c.if_range);
    EXPECT_EQ(read_file(target), c.want);
    EXPECT_FALSE(fs::exists(part));
    ASSERT_EQ(seen.starts.size(), 1u);
    EXPECT_EQ(seen.starts[0].offset, c.kept);
    // What is recorded describes the partial file as it is at that moment.
    EXPECT_EQ(seen.part_sizes_at_start[0], c.kept);
    EXPECT_EQ(seen.starts[0].validators, c.recorded);
  }
}

TEST_F(FileTransferTest, AnAnswerRefusedOrCutLeavesThePartialFileAsItWas) {
  // Announces the whole file, sends 700 bytes and hangs up.
  server = std::make_unique<LoopbackServer>([](const std::string&) {
    return RawReply{{"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n", new_file.substr(0, 700)},
                    {}, true};
  });
  write_file(part, old_file.substr(0, 1000));

  transfer::Hooks refuse;
  // Refuses when 1000 bytes are on offer to be kept. The check sees the size of the old partial
  // file even though the answer is a 200, so a refusal comes before anything is truncated.
  refuse.check_head = [](const core::http::Response&, std::uint64_t kept) { return kept != 1000; };
  auto out = run({"\"old\"", std::nullopt}, std::move(refuse));
  EXPECT_EQ(out.end, transfer::Outcome::End::stopped);
  EXPECT_FALSE(out.started);
  EXPECT_EQ(read_file(part), old_file.substr(0, 1000));
  EXPECT_TRUE(seen.starts.empty());

  out = run({"\"old\"", std::nullopt});
  EXPECT_TRUE(out.end == transfer::Outcome::End::http_failed || out.end == transfer::Outcome::End::short_body)
      << static_cast<int>(out.end);
  EXPECT_TRUE(out.started);
  // Once the answer has been accepted the 1000 old bytes are gone: the file holds just the 700
  // that arrived, and stays for a later attempt.
  EXPECT_EQ(read_file(part), new_file.substr(0, 700));
  EXPECT_FALSE(fs::exists(target));
  ASSERT_EQ(seen.starts.size(), 1u);
  EXPECT_EQ(seen.starts[0].validators, transfer::Validators{});  // that answer named no version
}

TEST_F(FileTransferTest, AHookStopsBeforeAPieceIsWritten) {
  server = std::make_unique<LoopbackServer>([](const std::string&) {
    return RawReply{{"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n", new_file.substr(0, 2000),
                     new_file.substr(2000)},
                    std::chrono::milliseconds(50), true};
  });
  int pieces = 0;
  transfer::Hooks hooks;
  // True until one piece has been written, so the transfer stops ahead of the next. The server's
  // 50 ms pause keeps its two pieces from arriving together.
  hooks.keep_going = [&] { return pieces == 0; };
  hooks.on_written = [&](std::size_t, std::uint64_t) {
    ++pieces;
    return true;
  };
  const auto out = run({}, std::move(hooks));
  EXPECT_EQ(out.end, transfer::Outcome::End::stopped);
  EXPECT_EQ(fs::file_size(part), out.size);
  EXPECT_EQ(out.size, out.body_bytes);
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
