#pragma once

// A platform stand-in on loopback for request-level tests: replies chosen by
// method and path, every request kept as received.
//
//   FakePlatform platform;
//   platform.answer("POST /auth/supplier/login", 200, R"({"code":0,"data":{…}})");
//   … settings.api_base = platform.base(); …
//   auto sent = platform.requests("POST /auth/supplier/login");

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace testing_support {

class FakePlatform {
 public:
  FakePlatform();

  // The reply to every later request of the route ("METHOD /path", no query).
  // Unanswered routes get HTTP 404 with an empty body.
  void answer(const std::string& route, int status, const std::string& body);

  std::string base() const { return server_.url(""); }
  // The raw requests of one route, or of all routes, in arrival order.
  std::vector<std::string> requests(const std::string& route) const;
  std::vector<std::string> requests() const { return server_.requests(); }

  // "METHOD /path" of a raw request.
  static std::string route_of(const std::string& request);

 private:
  RawReply handle(const std::string& request);

  mutable std::mutex mutex_;
  std::map<std::string, RawReply> replies_;
  LoopbackServer server_;  // last: its threads stop before the replies go
};

}  // namespace testing_support
