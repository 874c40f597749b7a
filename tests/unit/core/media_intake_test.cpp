/*
 * Fetches media from a server on the loopback interface and checks the size cap, the kinds of
 * failure and the delivery of the body in pieces. Each networked test scripts its replies by
 * request, down to raw header and chunk bytes where timing or framing matters. The fixture runs a
 * fetch to its end and hands back either the bytes or an IntakeFailure. The timer rules at the end
 * are plain arithmetic and need no server.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/media_intake.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using core::media::IntakeFailure;
using testing_support::LoopbackServer;
using testing_support::RawReply;

namespace {

class MediaIntake : public ::testing::Test {
 protected:
  // Blocks until the fetch is done and returns its result, success or failure. Malformed and
  // non-HTTP addresses can be passed too, as the tests of refused schemes do.
  core::media::IntakeResult<std::vector<std::uint8_t>> fetch(const std::string& url, std::uint64_t cap) {
    core::media::IntakeLimits limits;
    limits.max_bytes = cap;
    // Keeps a stalled reply from hanging the test run.
    limits.request_timeout = 5s;
    limits.platform_origin = url;  // the loopback server stands in for the platform
    auto r = app.run(testing_support::boxed(core::media::fetch_media(app.runtime(), url, limits)));
    return std::move(*r);
  }

  testing_support::TestApp app;
};

// Builds the head alone, so a test can announce a length that differs from the bytes it goes on to
// send.
std::string head_with_length(std::uint64_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST_F(MediaIntake, TakesABodyUpToTheCapExactly) {
  // The chunked reply gives no length in advance and is cut in the middle of its only chunk, after
  // "ab". The reader has to join the pieces and count the bytes as they come.
  LoopbackServer server([](const std::string& req) {
    if (testing_support::request_line(req).find("/chunked") != std::string::npos) {
      return RawReply{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nab", "cde\r\n0\r\n\r\n"},
                      20ms, true};
    }
    return LoopbackServer::reply(200, "abcde");
  });
  // The body is 5 bytes long, so a cap of 5 must pass and a cap of 4 must fail. A `bytes` of 0 in
  // a failing row means that no exact figure is expected.
  const struct { const char* path; std::uint64_t cap; bool ok; std::uint64_t bytes; } cases[] = {
      {"/plain", 5, true, 0}, {"/plain", 4, false, 5}, {"/chunked", 5, true, 0}, {"/chunked", 4, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " cap " + std::to_string(c.cap));
    auto r = fetch(server.url(c.path), c.cap);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(std::string(r->begin(), r->end()), "abcde");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IntakeFailure::Kind::too_large);
    // An announced length is named as is; an unannounced body by what came.
    if (c.bytes) { EXPECT_EQ(r.error().bytes, c.bytes); }
    else EXPECT_GT(r.error().bytes, c.cap);
  }
}

TEST_F(MediaIntake, RefusesAnAnnouncedLengthAtOnceWithoutReadingTheBody) {
  // 2147483648 is one more than a signed 32-bit integer can hold, so the reported size also shows
  // that the length is carried in a wider type.
  const std::uint64_t two_gib = 2ull << 30;
  // The rest of the body would come much later: the refusal must not wait for it.
  LoopbackServer server([&](const std::string&) {
    return RawReply{{head_with_length(two_gib) + std::string(1024, 'x'), std::string(1024, 'x')}, 3s, true};
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = fetch(server.url("/big"), 30ull << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IntakeFailure::Kind::too_large);
  EXPECT_EQ(r.error().bytes, two_gib);
  // The limit lies below the 3s of the scripted reply, so a fetch that waited for the second piece
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(MediaIntake, StatusAndSchemeFailures) {
  // The order of the checks matters: /hop1 matches none of them and falls through to the last
  // line, which redirects to /hop2. Were /hop2 not matched before that, it would redirect to
  // itself.
  LoopbackServer server([](const std::string& req) {
    const auto line = testing_support::request_line(req);
    if (line.find("/missing") != std::string::npos) return LoopbackServer::reply(404, "no such media");
    if (line.find("/to-file") != std::string::npos) {
      return LoopbackServer::reply(302, "", "Location: file:///etc/passwd\r\n");
    }
    if (line.find("/loop") != std::string::npos) return LoopbackServer::reply(302, "", "Location: /loop\r\n");
    if (line.find("/hop2") != std::string::npos) return LoopbackServer::reply(200, "landed");
    return LoopbackServer::reply(302, "", "Location: /hop2\r\n");
  });
  auto missing = fetch(server.url("/missing"), 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IntakeFailure::Kind::fetch);
  EXPECT_EQ(missing.error().text, "HTTP status 404 Not Found");

  auto redirected = fetch(server.url("/hop1"), 100);
  ASSERT_TRUE(redirected) << redirected.error().text;
  EXPECT_EQ(std::string(redirected->begin(), redirected->end()), "landed");

  // Covers a redirect that leaves HTTP, a redirect to itself, two other schemes and text that is
  // no address. They share the kind `fetch`; the wording is only required to exist.
  for (const std::string& url : {server.url("/to-file"), server.url("/loop"), std::string("file:///etc/passwd"),
                                std::string("ftp://127.0.0.1/x"), std::string("not a url")}) {
    SCOPED_TRACE(url);
    auto r = fetch(url, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IntakeFailure::Kind::fetch);
    EXPECT_FALSE(r.error().text.empty());
  }
  // The loop stopped after ten redirects: 1 + 10 requests.
  std::size_t loops = 0;
  // The server keeps the requests of the whole test, so those for other paths are filtered out;
  // each match adds 1.
  for (const auto& req : server.requests()) loops += testing_support::request_line(req).find("/loop") != std::string::npos;
  EXPECT_EQ(loops, 11u);
}

TEST_F(MediaIntake, StreamsIntoAWriterAndStopsAtItsError) {
  LoopbackServer server([](const std::string&) {
    return RawReply{{head_with_length(6), "abc", "def"}, 20ms, true};
  });
  std::string got;
  core::media::IntakeLimits limits;
  limits.max_bytes = 100;
  limits.platform_origin = server.url("/");
  // The writer may be called several times for one body, so it appends. It captures `got` by
  // reference, which holds because app.run finishes before this scope ends.
  core::media::PieceWriter keep = [&](std::string_view piece) -> core::Result<void> {
    got.append(piece);
    return core::ok();
  };
  auto n = app.run(testing_support::boxed(core::media::fetch_media_to(app.runtime(), server.url("/"), limits, keep)));
  ASSERT_TRUE(*n);
  // The first star reaches the result of the fetch, the second the number of bytes written: the 6
  // announced, delivered as "abc" and "def".
  EXPECT_EQ(**n, 6u);
  EXPECT_EQ(got, "abcdef");

  // Refuses the very first piece. Its own words must come back unchanged, so a caller can tell a
  // failure to store from a failure to download.
  core::media::PieceWriter full = [](std::string_view) -> core::Result<void> { return core::Error{"disk full"}; };
  auto failed =
      app.run(testing_support::boxed(core::media::fetch_media_to(app.runtime(), server.url("/"), limits, full)));
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().text, "disk full");
}

TEST(MediaBodyTimer, FollowsTheAnnouncedLength) {
  // 300 MiB in 200s is 1.5 MiB a second. At that rate 12 MiB would get 8s, so the 120s here shows
  // that small bodies are not scaled down to match. An unknown length and a length of 0 are
  // treated alike and get 600s.
  EXPECT_EQ(core::media::media_body_timer(12ull << 20), 120s);
  EXPECT_EQ(core::media::media_body_timer(300ull << 20), 200s);
  EXPECT_EQ(core::media::media_body_timer(std::nullopt), 600s);
  EXPECT_EQ(core::media::media_body_timer(0), 600s);
  // 314572800 is the 300 MiB from above, written out in bytes. The message is shown to people, so
  // its exact wording is pinned.
  EXPECT_EQ(core::media::media_timeout_text(200s, 314572800), "媒体下载超时（200s，314572800 字节）");
}

}  // namespace
