/*
 * Exercises the HTTP client against loopback servers with scripted replies: blocking calls,
 * coroutine calls on a runtime, and streams that share connections and run on the runtime's lane.
 * A call yields either a response, whatever its status, or a Failure with a kind and a text. The
 * coroutine helpers turn a call into a future, so a test can wait with a limit and then look at
 * the outcome. For shared streams the tests also watch which thread delivers, how many connections
 * the server saw, and what happens while the lane or the consumer is held up.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "core/http.h"
#include "support/loopback_server.h"

using namespace std::chrono_literals;
using core::http::Failure;
using testing_support::LoopbackServer;
using testing_support::RawReply;
using testing_support::request_line;

namespace {

// "/07": a path of the same length for every stream.
std::string fmt_two_digits(int i) { return (i < 10 ? "/0" : "/") + std::to_string(i); }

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
  // A 503 is a completed exchange and arrives as a value; the error side is kept for transfers
  // that did not complete.
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "busy");
  EXPECT_EQ(core::http::find_header(r->headers, "etag"), "\"abc\"");
  const auto sent = server.requests().at(0);
  // rfind with start position 0 can match only at the very beginning, so this is a "starts with"
  // test on the raw request.
  EXPECT_EQ(sent.rfind("POST /x?y=1 HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(sent.find("Authorization: Bearer t\r\n"), std::string::npos);
  EXPECT_NE(sent.find("\r\n\r\n{\"a\":1}"), std::string::npos);
}

TEST(Http, ClassifiesFailuresAndNamesThemInPlainWords) {
  // The body follows the head after 800 ms, well past the 300 ms limit of the time-out case.
  LoopbackServer slow([](const std::string&) {
    return RawReply{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "0123456789"}, 800ms, true};
  });
  // Announces 10 bytes and sends 5, so the connection ends in the middle of the body.
  LoopbackServer cut([](const std::string&) { return RawReply{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234"}}; });
  const struct {
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout;
    Failure::Kind kind;
    std::string_view words;
  } cases[] = {
      {"time-out", slow.url("/"), 300ms, Failure::Kind::timeout, "连接超时，服务器未及时响应"},
      {"connection refused", "http://127.0.0.1:1/", 0ms, Failure::Kind::connect, "无法连接到服务器"},
      {"file scheme", "file:///etc/passwd", 0ms, Failure::Kind::refused_scheme, "不支持的地址协议（仅限 http 与 https）"},
      {"cut short", cut.url("/"), 0ms, Failure::Kind::other, "传输中断，数据未接收完整"},
  };
  // A timeout of 0ms has to mean no limit: the cut-short case runs with it and must end for its
  // own reason. The refused connection relies on nothing listening on port 1 of this machine.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::http::Request req;
    req.url = c.url;
    req.total_timeout = c.timeout;
    auto r = core::http::perform(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_FALSE(r.error().text.empty());
    EXPECT_EQ(core::http::failure_words(r.error()), c.words) << r.error().text;
  }
}

// The codes are curl's numbers (CURLE_COULDNT_RESOLVE_HOST is 6, …).
TEST(Http, FailureWordsCoverWhatNoLoopbackTransferShows) {
  // A Failure is given as kind, text and code. Kind `aborted` has the same words with code 0 and
  // code 23, while for `other` the code picks the words, and codes without words of their own
  // share the general ones.
  const struct {
    const char* name;
    Failure failure;
    std::string_view words;
  } cases[] = {
      {"name not resolved", {Failure::Kind::connect, "Could not resolve host: x", 6}, "无法解析服务器地址"},
      {"TLS handshake", {Failure::Kind::other, "error:0A00010B:SSL routines::wrong version number", 35},
       "安全连接（TLS）建立失败"},
      {"certificate refused", {Failure::Kind::other, "SSL peer certificate ...", 60}, "服务器证书校验失败"},
      {"stopped by the receiver", {Failure::Kind::aborted, "stopped by the receiver", 0}, "传输已中止"},
      {"a write callback that said stop", {Failure::Kind::aborted, "Failed writing body", 23}, "传输已中止"},
      {"a code without words", {Failure::Kind::other, "Out of memory", 27}, "网络传输失败"},
      {"no code at all", {Failure::Kind::other, "failed to initialise the HTTP client", 0}, "网络传输失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::http::failure_words(c.failure), c.words);
  }
  EXPECT_EQ(core::http::status_words(503), "服务器返回错误状态 503 Service Unavailable");
  // 599 has no standard phrase, so the number stands alone. A phrase passed in, as in the next
  // check, wins over the standard one for its code.
  EXPECT_EQ(core::http::status_words(599), "服务器返回错误状态 599");
  EXPECT_EQ(core::http::status_words(404, "Gone Fishing"), "服务器返回错误状态 404 Gone Fishing");
}

TEST(Http, RedirectToAnotherSchemeIsRefused) {
  LoopbackServer server([](const std::string&) {
    return LoopbackServer::reply(302, "", "Location: file:///etc/passwd\r\n");
  });
  core::http::Request req;
  req.url = server.url("/");
  // Following is switched on so that the client really looks at the new address; with it off, the
  // 302 itself would be a normal response.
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
                                              // Searches all the text so far and not just this
                                              // piece, so the word is found even if the network
                                              // splits it. The piece that triggers the stop has
                                              // already been added, which is why "two" is in the
                                              // expected text and "three" is not.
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
  // Request and thread share ownership of the flag, so it stays alive whichever of them finishes
  // first.
  auto flag = req.cancel;
  std::thread canceller([flag] {
    // The reply's pieces are 200 ms apart, which makes it last about 800 ms; a flag set at 250 ms
    // falls in the middle of it.
    std::this_thread::sleep_for(250ms);
    *flag = true;
  });
  auto started = std::chrono::steady_clock::now();
  auto r = core::http::perform(req);
  // Joined before the first ASSERT, since an ASSERT returns from the test and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Failure::Kind::aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace

namespace {

// The optional gives co_spawn a result type that can be default-constructed, which it needs to
// complete the call when the coroutine ends with an exception. The request is taken by value so
// that it lives in the coroutine's frame, while the runtime is a reference and must outlast the
// call.
core::Task<std::optional<core::http::HttpResult<core::http::Response>>> send_boxed(core::Runtime& rt,
                                                                                    core::http::Request req) {
  co_return co_await core::http::send(rt, std::move(req));
}

// The request travels to the blocking pool and back intact, many at once.
TEST(Http, SendRunsOnTheBlockingPool) {
  LoopbackServer server([](const std::string&) { return LoopbackServer::reply(200, "ok"); });
  core::Runtime rt(2);
  std::vector<std::future<std::optional<core::http::HttpResult<core::http::Response>>>> calls;
  // All eight calls are started before the first is waited for, so they overlap on a runtime made
  // with 2. The 100-character header value is too long for the usual small-string buffer and so
  // tests that heap-held data survives the moves.
  for (int i = 0; i < 8; ++i) {
    core::http::Request req;
    req.url = server.url("/n" + std::to_string(i));
    req.headers = {{"X-Long-Header-Value", std::string(100, 'h')}};
    calls.push_back(boost::asio::co_spawn(rt.context(), send_boxed(rt, std::move(req)), boost::asio::use_future));
  }
  for (auto& c : calls) {
    // Waiting with a limit turns a lost completion into a failed test instead of one that hangs.
    ASSERT_EQ(c.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = *c.get();
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->body, "ok");
  }
  rt.stop();
}

core::Task<std::optional<core::http::HttpResult<core::http::Response>>> stream_boxed(core::Runtime& rt,
                                                                                      core::http::Request req,
                                                                                      std::string& body) {
  core::http::StreamHandlers handlers;
  // The pieces go into the caller's string by reference, so the caller has to keep it alive until
  // the future is ready.
  handlers.on_body = [&body](std::string_view piece) {
    body += piece;
    return true;
  };
  co_return co_await core::http::stream(rt, std::move(req), std::move(handlers));
}

// Requests that carry one share, streamed or not, go out on one kept
// connection; without a share each has a connection of its own.
TEST(Http, RequestsWithAShareKeepOneConnection) {
  const struct {
    bool share;
    std::size_t connections;
  } cases[] = {
      // The plain requests keep one connection in the share, the streams one
      // on the share's stream thread.
      {true, 2},
      {false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.share ? "with a share" : "without");
    LoopbackServer server([](const std::string&) {
      // The false leaves the connection open after the reply, and Content-Length tells the client
      // where the reply ends; reuse needs both.
      return RawReply{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, {}, false};
    });
    core::Runtime rt(2);
    auto share = c.share ? std::make_shared<core::http::ConnectionShare>() : nullptr;
    for (int i = 0; i < 4; ++i) {
      core::http::Request req;
      req.method = "POST";
      req.url = server.url("/n" + std::to_string(i));
      req.body = "{}";
      req.share = share;
      // Even numbers go out as plain requests and odd ones as streams, two of each. With a share
      // each pair reuses its connection, giving 1 + 1 = 2; without one the four requests open 4.
      if (i % 2 == 0) {
        auto r = core::http::perform(req);
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_EQ(r->body, "ok");
        continue;
      }
      std::string body;
      auto call = boost::asio::co_spawn(rt.context(), stream_boxed(rt, std::move(req), body), boost::asio::use_future);
      ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
      auto r = *call.get();
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(body, "ok");
    }
    share.reset();  // closes the kept connection
    rt.stop();
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(server.connections(), c.connections);
  }
}

}  // namespace

namespace {

using StreamOutcome = std::optional<core::http::HttpResult<core::http::Response>>;

// Overload for callers that bring their own handlers; the third argument decides between this and
// the one that fills a string.
core::Task<StreamOutcome> stream_boxed(core::Runtime& rt, core::http::Request req, core::http::StreamHandlers h) {
  co_return co_await core::http::stream(rt, std::move(req), std::move(h));
}

// The stream started from one of the runtime's threads (or, `on_lane`, from its lane).
std::future<StreamOutcome> start_stream(core::Runtime& rt, core::http::Request req, core::http::StreamHandlers h,
                                        bool on_lane = false) {
  return boost::asio::co_spawn(on_lane ? rt.lane() : rt.executor(), stream_boxed(rt, std::move(req), std::move(h)),
                               boost::asio::use_future);
}

// Learns the lane's thread by running a handler there and blocking for its answer. Called from the
// lane itself it would wait for a handler that cannot start. The wait also keeps the local promise
// alive until the handler has used it.
std::thread::id lane_thread(core::Runtime& rt) {
  std::promise<std::thread::id> id;
  boost::asio::post(rt.lane(), [&id] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

// Streams that carry a share run side by side on the runtime's lane.
TEST(HttpSharedStreams, RunTogetherOnTheLaneEachWithItsOwnPieces) {
  LoopbackServer server([](const std::string& request) {
    // Skips the five characters "GET /" and takes the two digits, so "/07" yields "07" and that
    // stream must receive "07a", "07b" and "07c". Pieces delivered to the wrong stream would show
    // in its text.
    const std::string id = request_line(request).substr(5, 2);  // "GET /07 HTTP/1.1"
    return RawReply{{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n", id + "a\n", id + "b\n", id + "c\n"},
                    40ms, true};
  });
  core::Runtime rt(2);
  auto share = std::make_shared<core::http::ConnectionShare>();
  constexpr int streams = 12;
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  int open = 0;
  int most_open = 0;
  std::vector<std::string> bodies(streams);
  std::vector<std::future<StreamOutcome>> calls;
  for (int i = 0; i < streams; ++i) {
    core::http::Request req;
    req.url = server.url(fmt_two_digits(i));
    req.share = share;
    core::http::StreamHandlers h;
    h.on_head = [&](const core::http::Response&) {
      std::lock_guard lock{mutex};
      most_open = std::max(most_open, ++open);
      return true;
    };
    // The stream's number is captured by value, because the loop variable has moved on by the time
    // a piece arrives.
    h.on_body = [&, i](std::string_view piece) {
      std::lock_guard lock{mutex};
      threads.push_back(std::this_thread::get_id());
      bodies[i] += piece;
      // Three pieces of four bytes, such as "07a\n", make 12, so the stream counts as closed with
      // its last byte. Counting by size works however the pieces were split or joined on the way.
      if (bodies[i].size() == 12) --open;
      return true;
    };
    calls.push_back(start_stream(rt, std::move(req), std::move(h)));
  }
  for (int i = 0; i < streams; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(calls[i].wait_for(10s), std::future_status::ready);
    auto r = *calls[i].get();
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->status, 200);
    const std::string id = fmt_two_digits(i).substr(1);
    EXPECT_EQ(bodies[i], id + "a\n" + id + "b\n" + id + "c\n");
  }
  ASSERT_FALSE(threads.empty());
  // Asked once all streams have ended. The recorded thread ids must all equal this one, which
  // shows that no piece was delivered from the pool or from the thread that started the stream.
  const auto lane = lane_thread(rt);
  for (const auto& id : threads) EXPECT_EQ(id, lane);
  EXPECT_GT(most_open, 1);  // side by side, not one after another
  rt.stop();
}

// A stream started on the lane goes out at once; one started elsewhere goes
// out from its own thread while the lane is between looks, and is handed to
// the lane while it is in one: started from several threads at once, the
// lane among them, with some of them kept alive on one connection and some
// refused, every stream still ends once, with its own outcome.
TEST(HttpSharedStreams, StartedFromManyThreadsAtOnceEachEndsWithItsOwnOutcome) {
  LoopbackServer server([](const std::string& request) {
    const std::string id = request_line(request).substr(5, 2);
    return RawReply{{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n" + id + "\n"}, {}, false};
  });
  core::Runtime rt(4);
  auto share = std::make_shared<core::http::ConnectionShare>();
  // 4 rounds of 24 streams, of which 20 a round reach the server, make 80 requests. Fewer than 80
  // connections at the end therefore means that at least one was used again.
  constexpr int rounds = 4;
  constexpr int streams = 24;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> bodies(streams);
    std::vector<std::future<StreamOutcome>> calls;
    for (int i = 0; i < streams; ++i) {
      core::http::Request req;
      // Picks 5, 11, 17 and 23. These are odd, so the refused streams are all started on the lane,
      // among others there that succeed. The loop that collects the outcomes must use the same
      // rule.
      const bool refused = i % 6 == 5;
      req.url = refused ? "http://127.0.0.1:1/" : server.url(fmt_two_digits(i));
      req.share = share;
      core::http::StreamHandlers h;
      h.on_body = [&bodies, i](std::string_view piece) {
        bodies[i] += piece;
        return true;
      };
      calls.push_back(start_stream(rt, std::move(req), std::move(h), i % 2 == 1));
    }
    for (int i = 0; i < streams; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(calls[i].wait_for(10s), std::future_status::ready);
      auto r = *calls[i].get();
      if (i % 6 == 5) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, Failure::Kind::connect);
        continue;
      }
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(bodies[i], fmt_two_digits(i).substr(1) + "\n");
    }
  }
  // Kept connections were reused across the rounds.
  EXPECT_LT(server.connections(), static_cast<std::size_t>(rounds * streams * 5 / 6));
  share.reset();
  rt.stop();
}

// Holds the lane's thread in a handler of its own until let go: the lane
// is not looking at its streams meanwhile.
class LaneHeld {
 public:
  // Returns once the handler is running, so from then on the lane is certain to be blocked. The
  // wait is also what allows the handler to use the local `entered`. It must not be constructed on
  // the lane's own thread, where the wait would never end.
  explicit LaneHeld(core::Runtime& rt) {
    std::promise<void> entered;
    boost::asio::post(rt.lane(), [this, &entered] {
      entered.set_value();
      released_.get_future().wait();
    });
    entered.get_future().wait();
  }
  // Lets go when a failed ASSERT leaves the test early. Declared after the runtime, a LaneHeld is
  // destroyed before it, so the lane is free again by the time the runtime goes.
  ~LaneHeld() { let_go(); }
  void let_go() {
    // A promise throws when it is set a second time; the flag lets a test release the lane by hand
    // and the destructor run afterwards.
    if (!let_go_) released_.set_value();
    let_go_ = true;
  }

 private:
  std::promise<void> released_;
  bool let_go_ = false;
};

// A stream started off the lane sends its request from its own thread, on
// a kept connection, while the lane is between looks: it does not wait for
// the lane to run. The lane reads the answer once it runs again.
TEST(HttpSharedStreams, ARequestStartedOffTheLaneLeavesWithoutTheLane) {
  LoopbackServer server([](const std::string&) { return RawReply{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, {}, false}; });
  core::Runtime rt(2);
  auto share = std::make_shared<core::http::ConnectionShare>();
  auto request = [&](std::string& body) {
    core::http::Request req;
    req.url = server.url("/kept");
    req.share = share;
    core::http::StreamHandlers h;
    h.on_body = [&body](std::string_view piece) {
      body += piece;
      return true;
    };
    return start_stream(rt, std::move(req), std::move(h));
  };
  std::string first_body;
  auto first = request(first_body);  // opens the connection that is kept
  // The first stream must have ended before the lane is held: its connection has to be idle to be
  // taken for the second request.
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(first.get()->has_value());

  LaneHeld lane{rt};
  std::string body;
  auto call = request(body);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (server.requests().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // With the lane's thread still blocked, a second request at the server must have been sent by
  // another thread.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(call.wait_for(100ms), std::future_status::timeout);  // its answer waits for the lane
  lane.let_go();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto r = *call.get();
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(server.connections(), 1u);
  share.reset();
  rt.stop();
}

// A request sent from its own thread still has its time limit kept by the
// lane, also when its server never sends a byte: nothing else would wake
// the lane for it.
TEST(HttpSharedStreams, ARequestStartedOffTheLaneStillTimesOut) {
  LoopbackServer server([](const std::string& request) {
    const std::string late = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate";
    // Sends an empty first piece and the real answer 3 s later, so for the 300 ms limit the server
    // is silent.
    if (request_line(request).find("/silent") != std::string::npos) return RawReply{{"", late}, 3s, true};
    return RawReply{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, {}, false};
  });
  core::Runtime rt(2);
  auto share = std::make_shared<core::http::ConnectionShare>();
  auto request = [&](const std::string& path) {
    core::http::Request req;
    req.url = server.url(path);
    req.share = share;
    req.total_timeout = 300ms;
    return start_stream(rt, std::move(req), {});
  };
  auto first = request("/kept");  // opens the connection that is kept
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(first.get()->has_value());
  // 500 ms outlasts the 300 ms limit of the first request, so no timer left over from it can wake
  // the lane for the next one.
  std::this_thread::sleep_for(500ms);  // past the lane's last alarm: it sleeps until woken

  const auto started = std::chrono::steady_clock::now();
  auto call = request("/silent");
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto r = *call.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Failure::Kind::timeout);
  // Under 2 s is well before the late answer at 3 s, so it was the limit that ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(server.connections(), 1u);
  share.reset();
  rt.stop();
}

TEST(HttpSharedStreams, EndAsTransfersOnThePoolDo) {
  LoopbackServer server([](const std::string&) {
    return RawReply{{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n", "one\n", "two\n", "three\n"},
                    1000ms, true};
  });
  core::Runtime rt(2);
  auto share = std::make_shared<core::http::ConnectionShare>();
  const struct {
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout;
    // These two flags choose how the receiver ends the stream at its first piece: by returning
    // false, or by setting the cancel flag while still returning true.
    bool stop_after_first;  // the receiver says stop
    bool cancel_while_silent;
    Failure::Kind kind;
  } cases[] = {
      {"connection refused", "http://127.0.0.1:1/", 0ms, false, false, Failure::Kind::connect},
      {"time-out", server.url("/"), 300ms, false, false, Failure::Kind::timeout},
      {"the receiver stops", server.url("/"), 0ms, true, false, Failure::Kind::aborted},
      {"cancelled while the server is silent", server.url("/"), 0ms, false, true, Failure::Kind::aborted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::http::Request req;
    req.url = c.url;
    req.total_timeout = c.timeout;
    req.share = share;
    req.cancel = std::make_shared<std::atomic<bool>>(false);
    auto flag = req.cancel;
    core::http::StreamHandlers h;
    h.on_body = [&](std::string_view) {
      if (c.cancel_while_silent) *flag = true;  // the next piece is a second away
      return !c.stop_after_first;
    };
    const auto started = std::chrono::steady_clock::now();
    auto call = start_stream(rt, std::move(req), std::move(h));
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    auto r = *call.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_FALSE(r.error().text.empty());
    // Before the next piece could have stopped it.
    if (c.cancel_while_silent) {
      // The pieces are a second apart: "one" comes at about 1000 ms and sets the flag, "two" would
      // come at about 2000 ms. An end before 1700 ms shows that the flag was noticed without new
      // data.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 1700ms);
    }
  }
  rt.stop();
}

// A consumer that is full for now (a queue over its bound); it keeps the
// resume it is handed until it is let go.
class HeldBrake final : public core::http::StreamBrake {
 public:
  // True means that `resume` was kept and the stream has to wait for it; false means there is room
  // now. The test and the storing share one lock, otherwise let_go() could run in between and the
  // resume stored after it would never be called.
  bool hold(std::function<void()> resume) override {
    std::lock_guard lock{mutex_};
    ++asked_;
    if (!held_) return false;
    resumes_.push_back(std::move(resume));
    return true;
  }
  void let_go() {
    std::vector<std::function<void()>> resumes;
    {
      std::lock_guard lock{mutex_};
      held_ = false;
      // The callbacks are taken out under the lock and called after it is released. One that asked
      // hold() again on this thread would otherwise block on the mutex its own caller holds.
      resumes.swap(resumes_);
    }
    for (auto& resume : resumes) resume();
  }
  int asked() const {
    std::lock_guard lock{mutex_};
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  bool held_ = true;
  int asked_ = 0;
  std::vector<std::function<void()>> resumes_;
};

// While the consumer of its pieces is full a stream is not read (the server
// waits on the connection), and once it has room again every piece arrives
// in order.
TEST(HttpSharedStreams, AreNotReadWhileTheirConsumerIsFull) {
  LoopbackServer server([](const std::string&) {
    return RawReply{{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n", "a\n", "b\n", "c\n"}, 20ms, true};
  });
  core::Runtime rt(2);
  auto share = std::make_shared<core::http::ConnectionShare>();
  auto brake = std::make_shared<HeldBrake>();
  std::mutex mutex;
  std::string held_body;
  core::http::Request held;
  held.url = server.url("/held");
  held.share = share;
  held.brake = brake;
  core::http::StreamHandlers h;
  h.on_body = [&](std::string_view piece) {
    std::lock_guard lock{mutex};
    held_body += piece;
    return true;
  };
  auto held_call = start_stream(rt, std::move(held), std::move(h));

  // The server needs about 60 ms to send its pieces, so 300 ms is ample for them to arrive if the
  // stream were being read.
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(brake->asked(), 1);
  {
    std::lock_guard lock{mutex};
    EXPECT_EQ(held_body, "");
  }
  // A wait of 0ms merely asks for the state: the held stream has to be still open, neither
  // finished nor failed.
  EXPECT_EQ(held_call.wait_for(0ms), std::future_status::timeout);

  brake->let_go();
  ASSERT_EQ(held_call.wait_for(10s), std::future_status::ready);
  auto r = *held_call.get();
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 200);
  // Read without the mutex, because the future is ready and no more pieces can come. Nothing may
  // be lost or reordered by the hold.
  EXPECT_EQ(held_body, "a\nb\nc\n");
  share.reset();
  rt.stop();
}

}  // namespace
