/*
 * Answers HTTP requests with replies stored per route, and with 404 for the rest. Tests store
 * replies while server threads look them up, so both sides take mutex_; the recorded requests live
 * in the LoopbackServer under its own lock.
 */
#include "support/fake_platform.h"


namespace testing_support {

FakePlatform::FakePlatform() : server_([this](const std::string& r) { return handle(r); }) {}

void FakePlatform::answer(const std::string& route, int status, const std::string& body) {
  std::lock_guard lock{mutex_};
  replies_[route] = LoopbackServer::reply(status, body, "Content-Type: application/json\r\n");
}

std::vector<std::string> FakePlatform::requests(const std::string& route) const {
  std::vector<std::string> out;
  for (auto& r : server_.requests()) {
    if (route_of(r) == route) out.push_back(r);
  }
  return out;
}

// "GET /a?x=1 HTTP/1.1" gives "GET /a". A line without a space comes back whole, and a missing
// version lets the target run to the end of the line.
std::string FakePlatform::route_of(const std::string& request) {
  const std::string line = request_line(request);
  const auto method_end = line.find(' ');
  if (method_end == std::string::npos) return line;
  const auto target_end = line.find(' ', method_end + 1);
  std::string target = line.substr(method_end + 1, target_end - method_end - 1);
  return line.substr(0, method_end) + " " + target.substr(0, target.find('?'));
}

RawReply FakePlatform::handle(const std::string& request) {
  std::lock_guard lock{mutex_};
  if (auto it = replies_.find(route_of(request)); it != replies_.end()) return it->second;
  return LoopbackServer::reply(404, "");
}

}  // namespace testing_support
