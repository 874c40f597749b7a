#pragma once

// A platform stand-in for tests of the modules that call its API: each path
// answers the body set for it (HTTP 200 unless told otherwise, 404 for paths
// without one), and every request line is kept. PlatformApp puts a logged-in
// App in front of it.

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "node/messages.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

namespace testing_support {

class ScriptedPlatform {
 public:
  ScriptedPlatform() : server_([this](const std::string& request) { return handle(request); }) {}

  // The answer of every later request of that path (without query).
  void reply(const std::string& path, const std::string& body, int status = 200) {
    std::lock_guard lock{mutex_};
    replies_[path] = {status, body};
  }
  std::string base() const { return server_.url(""); }

  // "METHOD /path?query" of each request so far, in arrival order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      const auto line = r.substr(0, r.find("\r\n"));
      out.push_back(line.substr(0, line.rfind(' ')));
    }
    return out;
  }
  // Requests of that path, any query.
  int count(const std::string& path) const {
    int n = 0;
    for (const auto& t : targets()) {
      const auto target = t.substr(t.find(' ') + 1);
      n += target.substr(0, target.find('?')) == path;
    }
    return n;
  }

 private:
  RawReply handle(const std::string& request) {
    const auto line = request.substr(0, request.find("\r\n"));
    const auto start = line.find(' ') + 1;
    auto target = line.substr(start, line.rfind(' ') - start);
    target = target.substr(0, target.find('?'));
    std::lock_guard lock{mutex_};
    auto it = replies_.find(target);
    if (it == replies_.end()) return LoopbackServer::reply(404, "");
    return LoopbackServer::reply(it->second.first, it->second.second);
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  LoopbackServer server_;  // last: its threads stop before the rest goes
};

// A logged-in App whose service base is the scripted platform.
class PlatformApp {
 public:
  PlatformApp() {
    state::Settings settings = state::Settings::built_in();
    settings.api_base = platform.base();
    app_ = std::make_unique<state::App>(t.runtime(), settings, t.app().folders());
    node::install_node_reports(*app_);
    app_->state().jwt.set("test-access-token");
  }
  state::App& app() { return *app_; }
  state::AppState& state() { return app_->state(); }
  const TempDir& home() const { return t.home(); }

  // Runs the task on the runtime and waits for its value.
  template <class T>
  T run(core::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto future = boost::asio::co_spawn(t.runtime().context(), boxed(std::move(task)), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task timed out");
    return *future.get();
  }

  ScriptedPlatform platform;

 private:
  TestApp t{2};
  std::unique_ptr<state::App> app_;
};

}  // namespace testing_support
