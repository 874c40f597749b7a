/*
 * Gives tests a folder, file helpers, a log capture and an App that clean up after themselves.
 * TestApp builds on TempDir: its config, data and cache folders lie under the temporary home, so
 * the App works away from the user's own. Log lines and events can arrive from other threads while
 * a test reads them, so both are gathered under a mutex and handed out as copies.
 */
#include "support/test_support.h"

#include <fstream>
#include <random>

#include "core/log.h"
#include "node/messages.h"

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  // Two random numbers make a clash between test processes running at the same time unlikely; the
  // folder is not checked for being new.
  path_ = fs::temp_directory_path() / ("velmorastic-test-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of a destructor.
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The base class locks mutex_ around sink_it_, so lines() takes that same mutex and sink_it_ must
// not lock it again.
class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock{mutex_};
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is a view that is good during this call, so its bytes are copied.
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { core::add_log_sink(sink_); }
LogCapture::~LogCapture() { core::remove_log_sink(sink_); }
std::vector<std::string> LogCapture::lines() const { return sink_->lines(); }
bool LogCapture::contains(const std::string& fragment) const {
  for (const auto& l : lines()) {
    if (l.find(fragment) != std::string::npos) return true;
  }
  return false;
}

TestApp::TestApp(unsigned threads) : TestApp(state::Settings::built_in(), threads) {}

TestApp::TestApp(state::Settings settings, unsigned threads) : runtime_(threads) {
  platform::Folders folders{home_.path() / "config" / std::string(platform::app_identifier),
                            home_.path() / "data" / std::string(platform::app_identifier),
                            home_.path() / "cache" / std::string(platform::app_identifier)};
  app_ = std::make_unique<state::App>(runtime_, settings, folders);
  node::install_node_reports(*app_);
  // The sink keeps a pointer to this TestApp, one reason the class must not move. The name is a
  // view and is copied into the event.
  app_->set_event_sink([this](std::string_view name, const nlohmann::json& payload) {
    std::lock_guard lock{events_mutex_};
    events_.push_back(Event{std::string(name), payload});
  });
}

// Tasks still pending are torn down while the App they refer to still lives.
TestApp::~TestApp() { runtime_.shut_down(); }

std::vector<TestApp::Event> TestApp::events() const {
  std::lock_guard lock{events_mutex_};
  return events_;
}

}  // namespace testing_support
