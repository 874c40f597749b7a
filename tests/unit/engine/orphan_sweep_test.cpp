/*
 * Checks the startup sweep that ends engines left over from an earlier client run. The choice of
 * orphans is tested on an invented process table, the folder list and the report queue on a test
 * app. The full sweep uses real processes: copies of a fixture engine are started, a separate
 * engine-host process sweeps, and its output and log are compared with what became of the engines.
 * Start times decide throughout and are compared in seconds, so the client must start in a later
 * second than the engines.
 */
#include <unistd.h>

#include <chrono>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/proc_table.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::proc::ProcessInfo;
using testing_support::ChildProcess;
using testing_support::fixture_program;
using testing_support::wait_until;

namespace {

// The first number in /proc/uptime has a fraction, which the cast drops to match the whole seconds
// below.
std::uint64_t seconds_since_boot() {
  std::ifstream in("/proc/uptime");
  double up = 0;
  in >> up;
  return static_cast<std::uint64_t>(up);
}

// start_ticks counts clock ticks since boot, so dividing by the tick rate gives the same scale as
// seconds_since_boot(): 12345 ticks at 100 per second are 123. An unreadable stat gives 0.
std::uint64_t seconds_after_boot(pid_t pid) {
  auto stat = engine::proc::parse_stat(testing_support::read_file("/proc/" + std::to_string(pid) + "/stat"));
  return stat ? stat->start_ticks / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)) : 0;
}

TEST(SelectOrphans, OurEnginesUnderTheFoldersStartedBeforeTheClient) {
  const std::vector<fs::path> folders{"/data/bin", "/opt/e"};
  // Process 100 is the client, started at 1000. An orphan must run from one of the folders, be a
  // known engine and have a known start before 1000; equal is not enough. Process 6 shares its
  // interpreter with 5 but runs another script. /data/bin2 begins with the text /data/bin but is
  // not inside it, so whole path parts have to be compared.
  const std::vector<ProcessInfo> table{
      {100, "/usr/bin/velmorastic", "velmorastic", 1000},
      {1, "/data/bin/llama/llama-server", "llama-server -m x", 999},             // orphan
      {2, "/data/bin/llama/llama-server", "llama-server", 1000},                 // same second
      {3, "/data/bin/llama/llama-server", "llama-server", 1001},                 // later
      {4, "/usr/local/bin/llama-server", "llama-server", 10},                    // elsewhere
      {5, "/opt/e/rapidocr/python/bin/python3", "python3 /opt/e/rapidocr/ocr_server.py", 500},  // orphan
      {6, "/opt/e/rapidocr/python/bin/python3", "python3 other.py", 500},
      {7, "/opt/e/audiocpp/audiocpp_server", "audiocpp_server", std::nullopt},  // no start time
      {8, "", "", 1},                                                           // not readable
      {9, "/data/bin2/llama/llama-server", "llama-server", 1},                  // a sibling folder
  };
  auto orphans = engine::select_orphans(table, 100, folders);
  ASSERT_TRUE(orphans);
  ASSERT_EQ(orphans->size(), 2u);
  EXPECT_EQ((*orphans)[0].pid, 1);
  EXPECT_EQ((*orphans)[0].exe, "/data/bin/llama/llama-server");
  EXPECT_EQ((*orphans)[1].pid, 5);

  // Without the client's own start there is nothing to compare with, so the answer is no result at
  // all and not an empty list.
  EXPECT_FALSE(engine::select_orphans(table, 4242, folders));  // own process missing
}

TEST(SameDirPath, IgnoresTrailingSeparatorsOnly) {
  // A "." step is dropped as well, as the third pair shows.
  const struct {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"/a/bin", "/a/bin", true},
      {"/a/bin/", "/a/bin", true},
      {"/a/bin//", "/a/./bin", true},
      {"/a/bin", "/a/Bin", false},  // distinct folders on this file system
      {"/a/bin", "/a/bin2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(engine::same_dir_path(c.a, c.b), c.want);
  }
}

TEST(EngineFolders, DefaultFolderIsSweptOnceAndAChosenOneBeside) {
  testing_support::TestApp t;
  const auto fallback = t.app().folders().local / "bin";
  // A chosen folder comes first. If it is the default one written with a trailing slash, it is
  // listed once, in the configured spelling, so the folder is not swept twice.
  const struct {
    std::string engine_dir;
    std::vector<fs::path> want;
  } cases[] = {
      {"", {fallback}},
      {fallback.string() + "/", {fallback.string() + "/"}},
      {"/srv/engines", {"/srv/engines", fallback}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine_dir);
    t.state().config.with([&](config::Config& cfg) { cfg.engineDir = c.engine_dir; });
    EXPECT_EQ(engine::engine_folders(t.app()), c.want);
  }
}

TEST(OrphanReports, AreTakenInQueueOrderOnce) {
  testing_support::TestApp t;
  engine::queue_orphan_report(t.app(), "a");
  engine::queue_orphan_report(t.app(), "b");
  EXPECT_EQ(engine::take_pending_orphan_reports(t.app()), (std::vector<std::string>{"a", "b"}));
  // Taking the reports empties the queue.
  EXPECT_TRUE(engine::take_pending_orphan_reports(t.app()).empty());
}

TEST(SweepOrphanEngines, EndsEnginesLeftFromAnEarlierRunOnly) {
  testing_support::use_short_waits();
  testing_support::TempDir home;
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  // The client inherits the variables set above, so this is the default engine folder it will
  // sweep.
  const auto root = home.path() / "data" / std::string(platform::app_identifier) / "bin";
  auto install = [&](const fs::path& folder) {
    fs::create_directories(folder);
    // A real copy is needed: Linux reports the resolved path of a running program, so a symbolic
    // link would show the fixture's own folder.
    fs::copy_file(fixture_program("engine-fixture"), folder / "llama-server");
    return folder / "llama-server";
  };
  const auto inside = install(root / "llama");
  const auto outside = install(home.path() / "elsewhere");
  auto start = [](const fs::path& exe, std::vector<std::string> extra = {}) {
    const auto port = testing_support::free_port();
    std::vector<std::string> args{"--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = std::make_unique<ChildProcess>(exe.string(), args);
    // Waits until the engine holds its port, so it is up and running before the sweep begins.
    EXPECT_TRUE(wait_until([&] { return engine::port_is_held(port); }, 5s));
    return child;
  };
  auto orphan = start(inside);
  auto stubborn = start(inside, {"--ignore-term"});
  auto foreign = start(outside);
  // The client must start in a later second than the orphans, as the process table counts seconds.
  const auto orphans_started = seconds_after_boot(stubborn->pid());
  ASSERT_TRUE(wait_until([&] { return seconds_since_boot() > orphans_started; }, 2s));

  ChildProcess client(fixture_program("engine-host").string(), {"sweep"}, true);
  std::vector<std::string> reports;
  while (auto line = client.read_line(20s)) reports.push_back(*line);
  // The log is read after the client has ended, when its lines have been written.
  ASSERT_TRUE(client.wait_exit(5s));

  EXPECT_TRUE(orphan->wait_exit(1s));
  // This engine ignores SIGTERM, so its end shows that the sweep went on to SIGKILL.
  EXPECT_TRUE(stubborn->wait_exit(1s));
  // Same program name but outside the swept folder, so it must be left running.
  EXPECT_TRUE(engine::proc::is_alive(foreign->pid()));
  // Both lists are sorted because the order of the reports is not part of the check.
  std::sort(reports.begin(), reports.end());
  std::vector<std::string> want{
      fmt::format("report: 启动清扫孤儿引擎 PID={}: {}", orphan->pid(), inside.string()),
      fmt::format("report: 启动清扫孤儿引擎 PID={}: {}", stubborn->pid(), inside.string())};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(reports, want);

  const auto log = testing_support::read_file(home.path() / "config" / std::string(platform::app_identifier) /
                                              "logs" / "Velmorastic.log");
  EXPECT_NE(log.find(fmt::format("启动清扫: PID={} {}（上一会话残留）", orphan->pid(), inside.string())),
            std::string::npos);
  EXPECT_NE(log.find(fmt::format("孤儿 PID {} TERM 后未退出，升级 SIGKILL", stubborn->pid())), std::string::npos);
  EXPECT_NE(log.find("启动清扫完成：命中 2 个孤儿引擎"), std::string::npos);
}

// An empty sweep still leaves a line in the log, which tells it from a sweep that did not run.
TEST(SweepOrphanEngines, NothingToSweepIsLogged) {
  testing_support::TestApp t;
  testing_support::LogCapture log;
  t.run(engine::sweep_orphan_engines(t.app()));
  EXPECT_TRUE(log.contains("启动清扫：无孤儿引擎进程"));
}

}  // namespace
