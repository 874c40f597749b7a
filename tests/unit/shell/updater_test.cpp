/*
 * Exercises the updater against a loopback server: filling in the endpoint address, reading a
 * release record, swapping the executable and clearing leftovers. check asks the endpoint and
 * keeps what it found; install accepts just that release, so the order of the two calls matters.
 * An outcome is nested: the outer result carries a failure text, the inner optional is empty when
 * there is nothing newer. No test here gets as far as downloading a package.
 */
#include "shell/updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/loopback_server.h"
#include "support/test_support.h"

namespace {

using testing_support::boxed;

namespace fs = std::filesystem;
using testing_support::LoopbackServer;
using testing_support::RawReply;

// Runs a task to its end on the test app and takes the result out of the box that carried it.
template <class T>
T run(testing_support::TestApp& t, core::Task<T> task) {
  return *t.run(boxed(std::move(task)));
}

TEST(UpdaterUrl, FillsThePlaceholders) {
  EXPECT_EQ(shell::updater_url("https://api.example/vmx/supplier-client/updater?target={{target}}&arch={{arch}}"
                               "&current_version={{current_version}}"),
            "https://api.example/vmx/supplier-client/updater?target=linux&arch=x86_64&current_version=0.4.9");
  // A placeholder that occurs twice is filled in both times.
  EXPECT_EQ(shell::updater_url("http://h/{{arch}}/{{arch}}"), "http://h/x86_64/x86_64");
}

TEST(ReplaceExecutable, TakesTheTargetsModeAndLeavesNothingBehind) {
  testing_support::TempDir dir;
  const fs::path target = dir / "velmorastic";
  // In the same folder as the target, so a rename can replace it within one filesystem.
  const fs::path staged = dir / ".velmorastic.update-1";
  testing_support::write_file(target, "old");
  ::chmod(target.c_str(), 0750);
  // Differs from the target's 0750 on purpose: the mode found afterwards shows which file it was
  // taken from.
  testing_support::write_file(staged, "new");
  ::chmod(staged.c_str(), 0600);
  ASSERT_TRUE(shell::replace_executable(staged, target));
  EXPECT_EQ(testing_support::read_file(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_FALSE(fs::exists(staged));

  // A folder that cannot take the file keeps the old one.
  EXPECT_FALSE(shell::replace_executable(dir / "absent", target));
  EXPECT_EQ(testing_support::read_file(target), "new");
}

// An update endpoint that answers every request with the same reply.
struct Endpoint {
  // The handler keeps its own copy of the reply and ignores the request text, so the reply can be
  // used again for each request.
  explicit Endpoint(RawReply reply)
      : server([reply](const std::string&) { return reply; }) {}
  state::Settings settings(std::string pubkey = "RWQ-test-key") const {
    auto s = state::Settings::built_in();
    // The placeholders stay in the setting; filling them is the updater's work, and the recorded
    // request shows whether it did.
    s.updater_endpoint =
        server.url("/vmx/supplier-client/updater?target={{target}}&arch={{arch}}&current_version={{current_version}}");
    s.updater_pubkey = std::move(pubkey);
    return s;
  }
  LoopbackServer server;
};

// url and signature are there because the record needs them; the tests using it stop before a
// download.
std::string release(const std::string& version) {
  return R"({"version":")" + version +
         R"(","notes":"修复若干问题","pub_date":"2025-06-01T00:00:00Z","url":"http://127.0.0.1:1/p","signature":"s"})";
}

TEST(UpdaterCheck, ReadsTheEndpointsAnswer) {
  const struct {
    const char* name;
    RawReply reply;
    // Both this and error empty means a check that succeeded and found nothing to install.
    std::optional<std::string> found;  // version, or none
    std::string error;                 // when it fails
  } cases[] = {
      {"no release", LoopbackServer::reply(204, ""), std::nullopt, ""},
      {"newer", LoopbackServer::reply(200, release("0.5.0")), "0.5.0", ""},
      {"newer by number, not by text", LoopbackServer::reply(200, release("0.4.10")), "0.4.10", ""},
      {"the same version", LoopbackServer::reply(200, release("0.4.9")), std::nullopt, ""},
      {"an older one", LoopbackServer::reply(200, release("v0.4.1")), std::nullopt, ""},
      {"a server error", LoopbackServer::reply(503, "busy"), std::nullopt, "检查更新失败: HTTP 503"},
      {"a record without url", LoopbackServer::reply(200, R"({"version":"0.5.0","signature":"s"})"), std::nullopt,
       "响应解析失败: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the request count below belongs to this check alone. As text
    // 0.4.10 sorts before 0.4.9, because 1 comes before 9; compared by number it is newer and must
    // be found.
    Endpoint endpoint(c.reply);
    testing_support::TestApp t(endpoint.settings());
    shell::Updater updater(t.app(), "/nonexistent/velmorastic");
    auto result = run(t, updater.check());
    // The check has to succeed exactly when the case names no error.
    ASSERT_EQ(result.has_value(), c.error.empty()) << (result ? "" : result.error().text);
    if (!result) {
      EXPECT_EQ(result.error().text, c.error);
      continue;
    }
    ASSERT_EQ(result->has_value(), c.found.has_value());
    if (c.found) {
      EXPECT_EQ((*result)->version, *c.found);
      EXPECT_EQ((*result)->currentVersion, "0.4.9");
      // Compares the whole text, which also fixes the order and the names of the fields: notes
      // becomes body and pub_date becomes date.
      EXPECT_EQ(shell::to_json(**result).dump(),
                R"({"version":")" + *c.found +
                    R"(","currentVersion":"0.4.9","date":"2025-06-01T00:00:00Z","body":"修复若干问题"})");
    }
    const auto asked = endpoint.server.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].starts_with(
        "GET /vmx/supplier-client/updater?target=linux&arch=x86_64&current_version=0.4.9 HTTP/1.1\r\n"));
    // The endpoint is asked without the Authorization header.
    EXPECT_EQ(asked[0].find("Authorization"), std::string::npos);
  }
}

TEST(UpdaterCheck, WithoutAKeyTheCheckAsksAndTheInstallIsRefusedAtOnce) {
  Endpoint endpoint(LoopbackServer::reply(200, release("0.5.0")));
  // With an empty key a check still works, since nothing is verified until the install.
  testing_support::TestApp t(endpoint.settings(""));
  shell::Updater updater(t.app(), "/nonexistent/velmorastic");
  auto checked = run(t, updater.check());
  ASSERT_TRUE(checked) << checked.error().text;
  ASSERT_TRUE(checked->has_value());
  EXPECT_EQ((*checked)->version, "0.5.0");
  auto installed = run(t, updater.install("0.5.0"));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text, shell::updater_texts::no_public_key);
  // The single request is the one the check made.
  EXPECT_EQ(endpoint.server.requests().size(), 1u) << "the install downloads nothing";
}

TEST(UpdaterStart, RemovesOnlyThePackagesOfInterruptedUpdates) {
  testing_support::TempDir dir;
  const fs::path program = dir / "velmorastic";
  testing_support::write_file(program, "the program");
  // The program's name, hidden by a dot, with six letters or digits at the end. The names in the
  // kept list each break one part of this, apart from the unrelated last one.
  const std::vector<std::string> interrupted = {".velmorastic.update-aB3xY9", ".velmorastic.update-000000"};
  const std::vector<std::string> kept = {
      ".velmorastic.update-aB3xY",    // too short
      ".velmorastic.update-aB3xY90",  // too long
      ".velmorastic.update-aB3-Y9",   // not from the template
      ".other.update-aB3xY9",         // another program's
      "velmorastic.update-aB3xY9",    // not hidden
      "notes.txt"};
  for (const auto& name : interrupted) testing_support::write_file(dir / name, "part");
  for (const auto& name : kept) testing_support::write_file(dir / name, "x");
  // The name fits the pattern, so being a directory is what saves it.
  fs::create_directory(dir / ".velmorastic.update-dirAAA");
  // A package an install of another client of this program is writing.
  const fs::path busy = dir / ".velmorastic.update-busy00";
  testing_support::write_file(busy, "in flight");
  // flock belongs to the open file and not to the process, so the updater's own open of this file
  // meets the lock although both run in one process. It must stay open until the cleanup is done.
  const int held = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  testing_support::TestApp t;
  shell::Updater(t.app(), program).remove_interrupted_packages();
  ::close(held);

  for (const auto& name : interrupted) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir / ".velmorastic.update-dirAAA"));
  EXPECT_TRUE(fs::exists(busy));
  EXPECT_EQ(testing_support::read_file(program), "the program");
}

TEST(UpdaterInstall, OnlyTheReleaseTheLastCheckFound) {
  // A 204 reply makes the check succeed without a release. The key is set, so the refusal cannot
  // come from a missing key.
  Endpoint endpoint(LoopbackServer::reply(204, ""));
  testing_support::TestApp t(endpoint.settings());
  shell::Updater updater(t.app(), "/nonexistent/velmorastic");
  // No check has run yet, so there is no release to match the version against.
  auto before = run(t, updater.install("0.5.0"));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text, shell::updater_texts::not_found);
  ASSERT_TRUE(run(t, updater.check()));
  // An empty check gives the same refusal as no check at all.
  EXPECT_EQ(run(t, updater.install("0.5.0")).error().text, shell::updater_texts::not_found);
}

}  // namespace
