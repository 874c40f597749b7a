#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "core/http.h"
#include "support/loopback_server.h"

using namespace std::chrono_literals;
using core::http::Failure;
using testing_support::LoopbackServer;
using testing_support::RawReply;

namespace {

TEST(Http, CollectsStatusHeadersAndBodyAndSendsTheRequestAsGiven) {
  LoopbackServer server([](const std::string&) {
    return LoopbackServer::reply(503, "busy", "ETag: \"abc\"\r\n");
  });
  core::http::Request req;
  req.method = "POST";
  req.url = server.url("/x?y=1");
  req.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
  req.body = R"({"a":1})";
  auto r = core::http::perform(req);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "busy");
  EXPECT_EQ(core::http::find_header(r->headers, "etag"), "\"abc\"");
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.rfind("POST /x?y=1 HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(sent.find("Authorization: Bearer t\r\n"), std::string::npos);
  EXPECT_NE(sent.find("\r\n\r\n{\"a\":1}"), std::string::npos);
}

TEST(Http, ClassifiesFailures) {
  LoopbackServer slow([](const std::string&) {
    return RawReply{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "0123456789"}, 800ms, true};
  });
  const struct {
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout;
    Failure::Kind kind;
  } cases[] = {
      {"time-out", slow.url("/"), 300ms, Failure::Kind::timeout},
      {"connection refused", "http://127.0.0.1:1/", 0ms, Failure::Kind::connect},
      {"file scheme", "file:///etc/passwd", 0ms, Failure::Kind::refused_scheme},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::http::Request req;
    req.url = c.url;
    req.total_timeout = c.timeout;
    auto r = core::http::perform(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_FALSE(r.error().text.empty());
  }
}

TEST(Http, RedirectToAnotherSchemeIsRefused) {
  LoopbackServer server([](const std::string&) {
    return LoopbackServer::reply(302, "", "Location: file:///etc/passwd\r\n");
  });
  core::http::Request req;
  req.url = server.url("/");
  req.follow_redirects = true;
  auto r = core::http::perform(req);
  ASSERT_FALSE(r.has_value());
}

TEST(Http, StreamDeliversHeadThenPiecesAndStopsWhenTheReceiverSaysSo) {
  LoopbackServer server([](const std::string&) {
    return RawReply{{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n", "one\n", "two\n", "three\n"},
                    50ms, true};
  });
  core::http::Request req;
  req.url = server.url("/");
  std::string seen;
  long status = 0;
  auto r = core::http::perform_stream(req, {[&](const core::http::Response& head) {
                                              status = head.status;
                                              return true;
                                            },
                                            [&](std::string_view piece) {
                                              seen += piece;
                                              return seen.find("two") == std::string::npos;
                                            }});
  EXPECT_EQ(status, 200);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Failure::Kind::aborted);
  EXPECT_EQ(seen, "one\ntwo\n");
}

TEST(Http, CancelFlagStopsATransferInFlight) {
  LoopbackServer server([](const std::string&) {
    return RawReply{{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", "a", "b", "c", "d"}, 200ms, true};
  });
  core::http::Request req;
  req.url = server.url("/");
  req.cancel = std::make_shared<std::atomic<bool>>(false);
  auto flag = req.cancel;
  std::thread canceller([flag] {
    std::this_thread::sleep_for(250ms);
    *flag = true;
  });
  auto started = std::chrono::steady_clock::now();
  auto r = core::http::perform(req);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Failure::Kind::aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace

namespace {

// The awaitable wrapper moves the request onto the blocking pool; a capturing
// temporary inside co_await once freed it twice under g++ 12.
TEST(Http, SendRunsOnTheBlockingPool) {
  LoopbackServer server([](const std::string&) { return LoopbackServer::reply(200, "pong"); });
  core::Runtime runtime(2);
  auto task = [&]() -> core::Task<std::optional<std::string>> {
    core::http::Request req;
    req.url = server.url("/ping");
    req.headers = {{"X-Long-Header", std::string(200, 'h')}};
    auto r = co_await core::http::send(runtime, std::move(req));
    co_return r ? std::optional(r->body) : std::nullopt;
  };
  auto future = boost::asio::co_spawn(runtime.context(), task(), boost::asio::use_future);
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), "pong");
}

}  // namespace
