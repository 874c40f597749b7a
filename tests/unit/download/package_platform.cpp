/*
 * Plays the package platform over a loopback server and supplies the helpers that fill it with
 * content. Tests store policy replies and file contents in two maps, and the request handler
 * answers from them under the same mutex, so replies can be changed while the server is running. A
 * policy set through set_policy links to files on this same server, which lets a client go from
 * policy to download without a real network. The app factory and the event recorder cover the
 * client side.
 */
#include "download/package_platform.h"

#include <sodium.h>

#include <fmt/format.h>

namespace testing_support {

namespace {

std::string query_value(const std::string& target, const std::string& key) {
  const auto at = target.find(key + "=");
  if (at == std::string::npos) return {};
  const auto start = at + key.size() + 1;
  return target.substr(start, target.find('&', start) - start);
}

}  // namespace

std::string sha256_hex(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string hex;
  // Zero padding keeps two digits per byte, so 10 becomes `0a` and the 32 digest bytes give 64
  // lowercase characters.
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string archive_bytes(ArchiveFormat format, const std::vector<ArchiveEntry>& entries) {
  TempDir dir;
  // The archive writer works on a path, so the archive takes a detour through a temporary file to
  // become a string.
  write_archive(dir / "archive", format, entries);
  return read_file(dir / "archive");
}

ArchiveEntry version_program(const std::string& name, int exit_code) {
  return ArchiveEntry::file(name, "#!/bin/sh\nexit " + std::to_string(exit_code) + "\n", 0755);
}

// The handler captures `this`. Since server_ is the last member, the mutex and both maps exist
// before it can be called and are destroyed after the server.
PackagePlatform::PackagePlatform() : server_([this](const std::string& r) { return handle(r); }) {}

void PackagePlatform::set_policy_reply(const std::string& engine_type, const std::string& body) {
  std::lock_guard lock{mutex_};
  policy_replies_[engine_type] = body;
}

void PackagePlatform::serve_file(const std::string& name, std::string content) {
  std::lock_guard lock{mutex_};
  files_[name] = std::move(content);
}

// No lock is taken here because serve_file and set_policy_reply each lock the non-recursive mutex
// themselves; holding it would deadlock. The files are stored before the policy, so a client that
// sees the new policy can fetch them at once.
void PackagePlatform::set_policy(const std::string& engine_type, const std::string& version, std::int64_t build_no,
                                 const std::string& exe_name,
                                 const std::vector<std::pair<std::string, std::string>>& files, bool with_sha256) {
  nlohmann::json packages = nlohmann::json::array();
  for (const auto& [name, content] : files) {
    serve_file(name, content);
    nlohmann::json f = {{"fileName", name}, {"downloadUrl", file_url(name)}};
    // Without a hash the key is left out altogether, not set to null.
    if (with_sha256) f["sha256"] = sha256_hex(content);
    packages.push_back(f);
  }
  nlohmann::json data = {{"version", version}, {"buildNo", build_no}, {"exeName", exe_name}, {"packages", packages}};
  set_policy_reply(engine_type, nlohmann::json{{"code", 0}, {"data", data}}.dump());
}

std::vector<std::string> PackagePlatform::request_lines(const std::string& prefix) const {
  std::vector<std::string> lines;
  for (const auto& r : requests()) {
    std::string line = r.substr(0, r.find("\r\n"));
    if (line.find(" " + prefix) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

RawReply PackagePlatform::handle(const std::string& request) {
  const std::string line = request.substr(0, request.find("\r\n"));
  const auto sp1 = line.find(' ');
  // The target lies between the first and last space. In `GET /pkg/a HTTP/1.1` the first is at 3
  // and the last at 10, so 6 characters are taken from position 4.
  const std::string target = line.substr(sp1 + 1, line.rfind(' ') - sp1 - 1);
  // Held until the reply is built, since the branches below read the maps through iterators and
  // references.
  std::lock_guard lock{mutex_};
  if (target.starts_with("/supplier-client/engine-package/policy")) {
    auto it = policy_replies_.find(query_value(target, "engineType"));
    // An engine type without a stored reply gets a successful answer with null data, the form of
    // "no package for this device".
    return LoopbackServer::reply(200, it == policy_replies_.end() ? R"({"code":0,"data":null})" : it->second,
                                 "Content-Type: application/json\r\n");
  }
  if (target.starts_with("/pkg/")) {
    auto it = files_.find(target.substr(5));
    if (it == files_.end()) return LoopbackServer::reply(404, "no such file");
    const std::string& content = it->second;
    const std::string range = header_value(request, "Range");
    if (range.starts_with("bytes=")) {
      // Parsing stops at the dash. For a 10-byte file, `bytes=4-` returns 206 with bytes 4 to 9
      // and `Content-Range: bytes 4-9/10`.
      const std::size_t from = std::stoull(range.substr(6));
      // A resume at or past the end gets 416. This also covers an empty file, for which size - 1
      // below would wrap around.
      if (from >= content.size()) return LoopbackServer::reply(416, "");
      return LoopbackServer::reply(
          206, content.substr(from),
          fmt::format("Content-Range: bytes {}-{}/{}\r\n", from, content.size() - 1, content.size()));
    }
    return LoopbackServer::reply(200, content);
  }
  return LoopbackServer::reply(404, R"({"code":40400,"message":"not found"})");
}

std::unique_ptr<state::App> make_platform_app(TestApp& t, const PackagePlatform& platform) {
  state::Settings settings = state::Settings::built_in();
  settings.api_base = platform.base();
  auto app = std::make_unique<state::App>(t.runtime(), settings, t.app().folders());
  app->state().jwt.set(std::string("tok-packages"));
  app->state().gpu_info_cache.set(state::GpuInfo::cpu_only());
  return app;
}

void EventRecorder::attach(state::App& app) {
  // The sink keeps a pointer to this recorder, so the recorder must outlive any event the app can
  // still emit.
  app.set_event_sink([this](std::string_view name, const nlohmann::json& payload) {
    std::lock_guard lock{mutex_};
    events_.push_back(TestApp::Event{std::string(name), payload});
  });
}

std::vector<nlohmann::json> EventRecorder::payloads(const std::string& name) const {
  std::lock_guard lock{mutex_};
  std::vector<nlohmann::json> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e.payload);
  }
  return out;
}

}  // namespace testing_support
