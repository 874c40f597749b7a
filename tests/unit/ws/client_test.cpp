/*
 * Runs the node's WebSocket client loop against fake connections, with a loopback HTTP server that
 * answers its token and configuration requests. The fixture starts the loop, and tests then act
 * from both ends: they queue frames through ws_send and deliver inbound frames or a close through
 * the fake connection. Results are read from the frames written, the status events, the log and
 * the App's state. As the loop runs beside the test, checks first wait with eventually() for a
 * state that shows the step is done. Two last groups test connection refusal and the reconnect
 * delay without the loop.
 */
#include "node/dispatch.h"
#include "ws/ws.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "credentials/credentials.h"
#include "state/app.h"
#include "support/loopback_server.h"
#include "support/test_support.h"
#include "ws/fake_connection.h"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::FakeConnection;
using testing_support::FakeConnector;
using testing_support::LoopbackServer;
using testing_support::RawReply;

// The token contains a slash and a plus sign so that missing percent-encoding would show in the
// URL.
constexpr const char* token_reply = R"({"code":0,"message":"ok","data":{"nodeToken":"tok/+1"}})";

// Takes the text between the first and the last space of the request line and cuts it at the
// question mark. "GET /a/b?x=1 HTTP/1.1" gives "/a/b"; a target without a query is kept whole.
std::string path_of(const std::string& request) {
  const auto line = request.substr(0, request.find("\r\n"));
  const auto start = line.find(' ') + 1;
  auto target = line.substr(start, line.rfind(' ') - start);
  return target.substr(0, target.find('?'));
}

// A logged-in App in front of a small platform (node token and remote
// configuration) and a connector of fake connections.
class ClientLoop : public ::testing::Test {
  // First, so that it goes last: handles, fake connections and the App all
  // refer to its runtime.
  testing_support::TestApp t_{4};

 protected:
  ClientLoop() {
    state::Settings settings = state::Settings::built_in();
    settings.api_base = server_.url("");
    settings.ws_url = "wss://platform.test/ws/node";
    app_ = std::make_unique<state::App>(t_.runtime(), settings, t_.app().folders());
    app_->state().jwt.set("access");
    // Events are stored as the name, a space and the JSON payload. The mutex lets the sink append
    // while the test thread reads.
    app_->set_event_sink([this](std::string_view name, const nlohmann::json& payload) {
      std::lock_guard lock{mutex_};
      events_.push_back(std::string(name) + " " + payload.dump());
    });
  }
  // Ends the loop (and its writer) before the runtime stops.
  ~ClientLoop() override {
    // The order matters. The abort stops the loop, and clearing the sender ends the queue so that
    // the writer can finish. The wait is limited to two seconds and its result is ignored, so a
    // stuck loop can't block the teardown. The runtime stops last, while the members its tasks
    // refer to still exist.
    loop_.abort();
    app_->state().ws_sender.set(nullptr);
    eventually([&] { return loop_.is_finished(); }, 2s);
    app_->state().heartbeat_task.get().abort();
    t_.runtime().stop();
  }

  state::App& app() { return *app_; }
  // Replaces the handle in loop_. A test that starts a second loop must first see the previous one
  // finished, or it would lose its means of aborting it.
  void start() { loop_ = app().spawn(ws::ws_client_loop(app(), connector_.connector(), node::ws_node_handlers(app())), "loop under test"); }
  // Returns a copy made under the lock, so callers can go through it while new events arrive.
  std::vector<std::string> events() const {
    std::lock_guard lock{mutex_};
    return events_;
  }
  std::vector<std::string> status_events() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      // The prefix with its space is 18 characters long, so the JSON payload starts at index 18.
      if (e.rfind("ws-status-changed ", 0) == 0) out.push_back(nlohmann::json::parse(e.substr(18))["status"]);
    }
    return out;
  }
  // The loop opens its connection some time after start(), so this polls for it. It returns null
  // if none appears within the default five seconds.
  std::shared_ptr<FakeConnection> connection(std::size_t i = 0) {
    std::shared_ptr<FakeConnection> c;
    eventually([&] { return (c = connector_.connection(i)) != nullptr; });
    return c;
  }
  static std::vector<std::string> types(const std::vector<std::string>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) {
      // Parsing is set not to throw. A frame that is no JSON object with a type, such as a plain
      // "x", is listed as its own text.
      auto j = nlohmann::json::parse(f, nullptr, false);
      out.push_back(j.is_object() && j.contains("type") ? j["type"].get<std::string>() : f);
    }
    return out;
  }

  // Read in the server thread without a lock, so it must be set before the loop that asks for it
  // is started.
  std::string token_body_ = token_reply;
  std::function<void()> on_config_;  // runs in the server thread when the config request arrives
  FakeConnector connector_;
  testing_support::LogCapture logs_;
  core::TaskHandle loop_;

 private:
  RawReply handle(const std::string& request) {
    const auto path = path_of(request);
    if (path == "/auth/supplier/node-token") return LoopbackServer::reply(200, token_body_);
    if (path == "/supplier-client/config" && on_config_) on_config_();
    // The configuration request ends here too, after its hook, so in these tests the refresh fails
    // and the loop goes on with the settings it has.
    return LoopbackServer::reply(404, "");
  }

  // Declared after token_body_ and on_config_, so the server is destroyed before the members its
  // handler reads.
  LoopbackServer server_{[this](const std::string& r) { return handle(r); }};
  std::unique_ptr<state::App> app_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(ClientLoop, RegisterIsTheFirstFrameAndWaitsForTheConfigurationRefresh) {
  std::mutex seen_mutex;
  std::vector<std::size_t> written_during_refresh;
  on_config_ = [&] {
    auto c = connector_.connection(0);
    std::lock_guard lock{seen_mutex};
    // Counts the written frames at the start of the refresh and again 200 ms later. The value 99
    // means that no connection existed, which keeps that case apart from an open connection with
    // nothing written. The expected {0, 0} thus shows both that the socket was open and that
    // register was held back.
    written_during_refresh.push_back(c ? c->written().size() : 99);
    std::this_thread::sleep_for(200ms);
    written_during_refresh.push_back(c ? c->written().size() : 99);
  };
  start();
  auto conn = connection();
  ASSERT_TRUE(eventually([&] { return !conn->written().empty(); }));
  EXPECT_EQ(types(conn->written())[0], "register");
  {
    std::lock_guard lock{seen_mutex};
    EXPECT_EQ(written_during_refresh, (std::vector<std::size_t>{0, 0}));
  }
  // The fresh token, percent-encoded in the query; stored and written to auth.json first.
  EXPECT_EQ(connector_.urls(), std::vector<std::string>{"wss://platform.test/ws/node?token=tok%2F%2B1"});
  EXPECT_EQ(app().state().node_token.get(), std::optional<std::string>("tok/+1"));
  auto stored = credentials::read_auth_file(app());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->node_token, std::optional<std::string>("tok/+1"));
  EXPECT_EQ(status_events(), (std::vector<std::string>{"connecting", "connected"}));
  EXPECT_TRUE(logs_.contains("WS 注册后配置刷新失败，沿用已加载配置: "));
  // The token must not reach the log, neither in plain form nor percent-encoded as in the URL.
  for (const auto& line : logs_.lines()) {
    EXPECT_EQ(line.find("tok/+1"), std::string::npos) << line;
    EXPECT_EQ(line.find("tok%2F"), std::string::npos) << line;
  }
}

TEST_F(ClientLoop, AFailedTokenFetchFallsBackToTheCachedTokenOrEndsTheLoop) {
  const struct {
    const char* reply;
    std::optional<std::string> cached;
    const char* warning;
    bool connects;
  } cases[] = {
      {R"({"code":0,"data":null})", "cached", "现取 node_token 失败，回退缓存值: 响应数据为空", true},
      {R"({"code":40300,"message":"节点已禁用"})", "cached", "现取 node_token 失败，回退缓存值: 节点已禁用", true},
      {R"({"code":500})", std::nullopt, "现取 node_token 失败，回退缓存值: 获取节点 Token 失败", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // A new capture for each case, so that a warning from an earlier case can't satisfy this one.
    testing_support::LogCapture logs;
    token_body_ = c.reply;
    app().state().node_token.set(c.cached);
    // The connector keeps its URLs across cases, so new connections are counted from here.
    const auto connections_before = connector_.urls().size();
    start();
    if (c.connects) {
      ASSERT_TRUE(eventually([&] { return connector_.urls().size() == connections_before + 1; }));
      EXPECT_EQ(connector_.urls().back(), "wss://platform.test/ws/node?token=cached");
    } else {
      // With no token fetched and none cached, the loop has to end by itself; no abort has been
      // sent at this point.
      ASSERT_TRUE(eventually([&] { return loop_.is_finished(); }));
      EXPECT_TRUE(logs.contains("无可用 node_token，退出重连循环"));
      EXPECT_EQ(connector_.urls().size(), connections_before);
      EXPECT_EQ(status_events().back(), "disconnected");
      EXPECT_EQ(app().state().ws_status.get(), state::WsStatus::disconnected);
    }
    EXPECT_TRUE(logs.contains(c.warning));
    loop_.abort();
    app().state().ws_sender.set(nullptr);  // lets the aborted loop's writer finish and close
    // Wait for the end before the next round, which changes the token reply and puts a new handle
    // into loop_.
    ASSERT_TRUE(eventually([&] { return loop_.is_finished(); }));
  }
}

TEST_F(ClientLoop, ADisconnectLosesWhatIsStillQueuedAndEmptiesTheSender) {
  start();
  auto conn = connection();
  conn->set_hold_writes(true);  // register sticks in the writer
  // Two status events mean connecting and connected, so the sender is in place and the next two
  // frames are queued, not dropped.
  ASSERT_TRUE(eventually([&] { return status_events().size() == 2; }));
  ws::ws_send(app(), "a");
  ws::ws_send(app(), "b");
  conn->deliver_close(4000, "bye");
  ASSERT_TRUE(eventually([&] { return logs_.contains("WS disconnected"); }));
  EXPECT_TRUE(logs_.contains("WS closed by server: code=4000 reason=bye"));
  EXPECT_EQ(status_events(), (std::vector<std::string>{"connecting", "connected", "disconnected", "disconnected"}));
  EXPECT_FALSE(app().state().ws_sender.get());
  ws::ws_send(app(), "c");
  EXPECT_TRUE(logs_.contains("WS not connected, drop message"));
  conn->set_hold_writes(false);
  // A held write looks for its release every 5 ms, so 50 ms gives a surviving writer ample time to
  // send a or b and be caught.
  std::this_thread::sleep_for(50ms);
  // The writer was aborted with its queue (register may have gone out before
  // the hold).
  for (const auto& text : conn->written()) EXPECT_TRUE(text != "a" && text != "b") << text;
  EXPECT_TRUE(logs_.contains("WS reconnecting in 5s (attempt 1)"));
}

TEST_F(ClientLoop, AnAbortedLoopStillSendsWhatWasQueuedThenClosesAndTouchesNothing) {
  start();
  auto conn = connection();
  // Wait until register is out, so that deregister is the one frame left in the queue when the
  // loop is aborted.
  ASSERT_TRUE(eventually([&] { return conn->written().size() == 1; }));
  // The socket side of taking the node offline, in its order: the stop is
  // marked first, so a read that our own close ends before the abort lands
  // does not reconnect either.
  ws::ws_send(app(), R"({"type":"deregister"})");
  app().state().user_stopped.set(true);
  // Clearing the sender ends the queue but keeps what is in it: the writer still sends deregister
  // and then closes the connection.
  app().state().ws_sender.set(nullptr);
  loop_.abort();
  ASSERT_TRUE(eventually([&] { return conn->closed(); }));
  EXPECT_EQ(types(conn->written()), (std::vector<std::string>{"register", "deregister"}));
  ASSERT_TRUE(eventually([&] { return loop_.is_finished(); }));
  // The close our own writer sends may end the read before the abort lands;
  // either way the loop ends without reconnecting.
  const auto statuses = status_events();
  // The first two events are fixed. After them there may be none or several, depending on whether
  // the read or the abort ends first, but each must be "disconnected".
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(statuses.begin(), statuses.begin() + 2),
            (std::vector<std::string>{"connecting", "connected"}));
  for (std::size_t i = 2; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], "disconnected");
  EXPECT_FALSE(logs_.contains("WS reconnecting"));
}

TEST_F(ClientLoop, AnAbortDuringTheConfigurationRefreshStillDeliversTheQueue) {
  // Set in the server thread and read in the test thread, hence atomic. The 300 ms pause keeps the
  // refresh open while the test queues its frame and aborts.
  std::atomic<bool> in_refresh{false};
  on_config_ = [&] {
    in_refresh = true;
    std::this_thread::sleep_for(300ms);
  };
  start();
  auto conn = connection();
  ASSERT_TRUE(eventually([&] { return in_refresh.load(); }));
  ws::ws_send(app(), R"({"type":"deregister"})");
  app().state().ws_sender.set(nullptr);
  loop_.abort();
  ASSERT_TRUE(eventually([&] { return conn->closed(); }));
  // Register had not been sent when the abort came, yet it must still go out, and ahead of
  // deregister.
  EXPECT_EQ(types(conn->written()), (std::vector<std::string>{"register", "deregister"}));
}

TEST_F(ClientLoop, AFailedWriteShutsTheSocketSoTheReaderEnds) {
  start();
  auto conn = connection();
  conn->set_fail_writes(true);
  ws::ws_send(app(), "x");  // register may have been written before the failure was set
  // The failed write leads to shut_down() on the connection. The fake then delivers a failed frame
  // with the text "socket shut down", which ends the pending read and appears in the log below.
  ASSERT_TRUE(eventually([&] { return logs_.contains("WS disconnected"); }));
  EXPECT_TRUE(conn->shut());
  EXPECT_TRUE(logs_.contains("WS error: socket shut down"));
}

TEST_F(ClientLoop, FramesThatAreNoMessageKeepTheConnection) {
  start();
  auto conn = connection();
  conn->deliver_binary();
  conn->deliver_text("not json");
  conn->deliver_text(R"({"type":"no_such_type"})");
  // Frames are read in order, so once this acknowledgement has changed the node id, the three
  // before it have been handled. The status list can then show that none of them cost the
  // connection.
  conn->deliver_text(R"({"type":"register_ack","success":true,"nodeId":7,"message":"注册成功"})");
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : events()) {
      if (e == R"(node-id-changed {"node_id":7})") return true;
    }
    return false;
  }));
  EXPECT_EQ(status_events(), (std::vector<std::string>{"connecting", "connected"}));
  EXPECT_EQ(app().state().node_id.get(), std::optional<std::int64_t>(7));
}

// Gives the error text when the connection is refused and no value when it opens, so an unexpected
// success fails the comparison too.
core::Task<std::optional<std::string>> connect_error(std::string url) {
  ws::ConnectTarget target{std::move(url), "", 1000ms};
  auto opened = co_await ws::open_connection(std::move(target));
  if (opened) co_return std::nullopt;
  co_return opened.error().text;
}

TEST(OpenConnection, RefusesWhatWouldSendTheTokenInTheClear) {
  testing_support::TestApp t;
  // Refused before any lookup or connect: these hosts do not exist.
  EXPECT_EQ(t.run(connect_error("ws://platform.invalid/ws/node?token=t")),
            std::optional<std::string>("plain ws:// is only allowed to a loopback host"));
  // The scheme itself is checked: https is refused although it is encrypted, because only the two
  // WebSocket schemes are accepted.
  EXPECT_EQ(t.run(connect_error("https://platform.invalid/ws/node")),
            std::optional<std::string>("not a ws:// or wss:// URL"));
}

TEST(ReconnectDelay, GrowsToSixtySecondsAndStays) {
  const std::uint64_t want[] = {5, 10, 20, 40, 60, 60, 60};
  // The delay starts at 5 seconds and doubles with each attempt: 5, 10, 20, 40. The next would be
  // 80 and is cut to 60.
  for (std::uint64_t attempt = 0; attempt < std::size(want); ++attempt) {
    EXPECT_EQ(ws::reconnect_delay(attempt).count(), static_cast<long>(want[attempt])) << attempt;
  }
  // The largest attempt number checks that the limit holds without overflow. Shifting 5 left by
  // this many bits would be undefined, so the attempt has to be bounded before the delay is worked
  // out.
  EXPECT_EQ(ws::reconnect_delay(~0ull).count(), 60);
}

}  // namespace
