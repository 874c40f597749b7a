#pragma once

// The platform's side of the engine-package tests on loopback: the policy
// endpoint (one reply body per engine type) and a file server for package
// files with range requests. An App pointed at it is logged in.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/app.h"
#include "support/archive_writer.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

namespace testing_support {

class PackagePlatform {
 public:
  PackagePlatform();

  // The reply body of the policy request of that engine type.
  void set_policy_reply(const std::string& engine_type, const std::string& body);
  // code 0 with {version, buildNo, exeName, packages}; each file is served
  // under /pkg/<fileName> with its sha256 unless `with_sha256` is false.
  void set_policy(const std::string& engine_type, const std::string& version, std::int64_t build_no,
                  const std::string& exe_name, const std::vector<std::pair<std::string, std::string>>& files,
                  bool with_sha256 = true);
  void serve_file(const std::string& name, std::string content);

  std::string base() const { return server_.url(""); }
  std::string file_url(const std::string& name) const { return server_.url("/pkg/" + name); }
  std::vector<std::string> requests() const { return server_.requests(); }
  // Request lines ("GET /… HTTP/1.1") whose path starts with the prefix.
  std::vector<std::string> request_lines(const std::string& prefix) const;

 private:
  RawReply handle(const std::string& request);
  mutable std::mutex mutex_;
  std::map<std::string, std::string> policy_replies_;
  std::map<std::string, std::string> files_;
  LoopbackServer server_;
};

// An App of the TestApp's runtime and folders whose API base is the platform,
// with an access token and a CPU-only GPU record (no detection runs).
std::unique_ptr<state::App> make_platform_app(TestApp& t, const PackagePlatform& platform);

std::string sha256_hex(const std::string& data);

// The bytes of an archive with these entries.
std::string archive_bytes(ArchiveFormat format, const std::vector<ArchiveEntry>& entries);
// A program that answers "--version" with the exit code.
ArchiveEntry version_program(const std::string& name, int exit_code = 0);

// The events an App emits, by name.
class EventRecorder {
 public:
  void attach(state::App& app);
  std::vector<nlohmann::json> payloads(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::vector<TestApp::Event> events_;
};

}  // namespace testing_support
