/*
 * Checks how an engine port is freed before a start: who holds it, whether that process is one of
 * our own engines, and what is done about it. The first tests feed fixed text to the parsers of
 * the kernel's socket and process tables and to the rules that recognise an engine. The fixture
 * then puts real child processes on a free port and runs the reclaim against them. Our own strays
 * must be ended and reported, whereas foreign holders must keep running and give an error.
 */
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/log.h"
#include "engine/engine_dir.h"
#include "engine/engine.h"
#include "engine/proc_table.h"
#include "node/wire.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::fixture_program;
using testing_support::wait_until;

namespace {

TEST(ParseListeningInodes, TakesOnlyListeningSocketsOnTheLocalPort) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0\n"
      "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 222 1 0\n"
      "   2: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 333 1 0\n"
      "   3: 0100007F:D432 0100007F:1F92 06 00000000:00000000 03:00000000 00000000     0        0 0 3 0\n"
      "   4: 0100007F:D433 0100007F:1F92 01 00000000:00000000 00:00000000 00000000  1000        0 444 1 0\n"
      "   5: 00000000:1F93 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 555 1 0\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:1F94 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 666 1 0\n";
  const struct {
    const char* name;
    // The rows refer to the two tables above instead of copying them, so the tables must outlive
    // this array.
    const std::string& table;
    std::uint16_t port;
    std::vector<std::uint64_t> want;
  } cases[] = {
      {"listening among established", tcp, 0x1F90, {111}},
      {"another port", tcp, 0x1F91, {333}},
      {"only TIME_WAIT and ESTABLISHED as remote", tcp, 0x1F92, {}},
      {"any address", tcp, 0x1F93, {555}},
      {"IPv6", tcp6, 0x1F94, {666}},
      {"nothing", tcp, 9999, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine::proc::parse_listening_inodes(c.table, c.port), c.want);
  }
}

TEST(ParseStat, ReadsPastACommandNameWithBlanksAndParentheses) {
  // The command name itself contains ") ", so the fields have to be counted from the last closing
  // parenthesis. From there S is field 3 and 987654, the start time in ticks, is field 22.
  const std::string stat = "4242 (llama (srv) x) S 1 4242 4242 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 987654 1 2 3";
  auto fields = engine::proc::parse_stat(stat);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->state, 'S');
  EXPECT_EQ(fields->start_ticks, 987654u);
  // A line that stops before the start time gives no result, not a partly filled one.
  EXPECT_FALSE(engine::proc::parse_stat("4242 (short) S 1 2"));
  EXPECT_FALSE(engine::proc::parse_stat("garbage"));
}

TEST(IsEngineProcess, RecognisesOurProgramsByExactFileName) {
  // The file name must match exactly, so a different letter case or an added digit fails. A Python
  // interpreter needs ocr_server.py in its command line as well, since its name alone says nothing
  // about the script it runs. A path ending in a slash has no file name and is refused.
  const struct {
    const char* exe;
    const char* cmdline;
    bool want;
  } cases[] = {
      {"/e/llama/llama-server", "", true},
      {"/e/audiocpp/audiocpp_server", "", true},
      {"/e/rapidocr/python/bin/python3", "python3 /e/rapidocr/ocr_server.py --port 1", true},
      {"/e/rapidocr/python/bin/python3.11", "python3 ocr_server.py", true},  // the link resolved
      {"/e/rapidocr/python/bin/python3", "python3 -m http.server", false},
      {"/usr/bin/python3.11", "python3 -m http.server 8090", false},
      {"/e/llama/LLAMA-SERVER", "", false},  // letter case differs
      {"/e/llama/llama-server2", "", false},
      {"/e/rapidocr/python/bin/Python3", "ocr_server.py", false},
      {"/e/crispasr/crispasr", "", false},
      {"/e/sd_cpp/sd-cli", "", false},
      {"", "", false},
      {"/e/llama/", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(engine::is_engine_process(c.exe, c.cmdline), c.want);
  }
}

TEST(IsOwnEngineProcess, NeedsTheProgramInsideAnEngineFolder) {
  // One folder ends in a slash and the other does not; both must work. Whole path parts are
  // compared, so app/bin2 is not inside app/bin. Being inside is not enough either, as the last
  // row's unknown program shows.
  const std::vector<fs::path> folders{"/home/u/.local/share/app/bin", "/opt/engines/"};
  const struct {
    const char* exe;
    bool want;
  } cases[] = {
      {"/home/u/.local/share/app/bin/llama/llama-server", true},
      {"/opt/engines/llama/llama-server", true},
      {"/home/u/.local/share/app/bin2/llama/llama-server", false},  // a sibling sharing the prefix
      {"/usr/local/bin/llama-server", false},
      {"/home/u/.local/share/app/bin/llama/other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(engine::is_own_engine_process(c.exe, "", folders), c.want);
  }
}

class PortReclaimTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::use_short_waits(); }

  // Returns an empty string on success and the error text otherwise, so one comparison covers both
  // outcomes.
  std::string reclaim() {
    // The captures live in the lambda object, not in the coroutine's frame. The temporary lasts
    // until the end of this full expression, so it outlives the run.
    return t.run([&]() -> core::Task<std::string> {
      auto r = co_await engine::reclaim_engine_port(t.app(), port);
      co_return r ? std::string() : r.error().text;
    }(), 30s);
  }

  // The fixture engine installed under the given folder as a llama-server.
  fs::path install_fake_llama(const fs::path& folder) {
    const auto exe = folder / "llama" / "llama-server";
    fs::create_directories(exe.parent_path());
    // A copy is needed because the running program's path is read with links resolved; a link
    // would show the fixture's own path and name.
    fs::copy_file(fixture_program("engine-fixture"), exe);
    return exe;
  }

  std::unique_ptr<ChildProcess> run_on_port(const fs::path& exe, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = std::make_unique<ChildProcess>(exe.string(), args);
    // Waiting here makes sure that the reclaim finds a holder. EXPECT is used because ASSERT
    // cannot stand in a function that returns a value.
    EXPECT_TRUE(wait_until([&] { return engine::port_is_held(port); }, 5s));
    return child;
  }

  fs::path engine_root() { return engine::engine_root_dir(t.app()).dir; }

  testing_support::TestApp t;
  testing_support::LogCapture log;
  std::uint16_t port = testing_support::free_port();
};

TEST_F(PortReclaimTest, FreePortSucceedsSilently) {
  EXPECT_EQ(reclaim(), "");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(engine::take_pending_orphan_reports(t.app()).empty());
}

TEST_F(PortReclaimTest, StrayEngineOfOursIsEndedAndReported) {
  const auto exe = install_fake_llama(engine_root());
  auto stray = run_on_port(exe);
  const pid_t pid = stray->pid();
  EXPECT_EQ(reclaim(), "");
  EXPECT_FALSE(engine::port_is_held(port));
  EXPECT_TRUE(stray->wait_exit(2s));
  EXPECT_TRUE(log.contains(fmt::format("发现引擎孤儿进程 PID={}（{}），执行回收", pid, exe.string())));
  EXPECT_TRUE(log.contains(fmt::format("引擎孤儿 PID={} 回收完成，端口 {} 已释放，耗时 ", pid, port)));
  // No escalation in the log means that the polite signal was enough.
  EXPECT_FALSE(log.contains("升级 SIGKILL"));
  // No node is registered in this test, so the report waits in the pending list until it is taken.
  EXPECT_EQ(engine::take_pending_orphan_reports(t.app()),
            std::vector<std::string>{fmt::format("回收孤儿引擎 PID={} 端口={}", pid, port)});
}

TEST_F(PortReclaimTest, ARegisteredConnectedNodeSendsTheReportAtOnce) {
  const auto exe = install_fake_llama(engine_root());
  auto stray = run_on_port(exe);
  const pid_t pid = stray->pid();
  // The node id and the connection must both be there before the reclaim; the report then goes out
  // directly and the pending list stays empty.
  t.state().node_id.set(11);
  testing_support::Wire wire{t};
  EXPECT_EQ(reclaim(), "");
  EXPECT_TRUE(engine::take_pending_orphan_reports(t.app()).empty());
  const auto sent = wire.take_parsed();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["errorType"], "orphan_reclaimed");
  EXPECT_EQ(sent[0]["message"], fmt::format("回收孤儿引擎 PID={} 端口={}", pid, port));
}

TEST_F(PortReclaimTest, EngineIgnoringTermIsKilled) {
  // The holder ignores SIGTERM, so the port can be freed only by the second, stronger signal.
  auto stray = run_on_port(install_fake_llama(engine_root()), {"--ignore-term"});
  EXPECT_EQ(reclaim(), "");
  EXPECT_TRUE(log.contains(fmt::format("SIGTERM 后 3000ms 端口 {} 仍占用，升级 SIGKILL（PID {}）", port, stray->pid())));
  EXPECT_FALSE(engine::port_is_held(port));
}

TEST_F(PortReclaimTest, ForeignHoldersAreReportedAndKeepRunning) {
  testing_support::TempDir elsewhere;
  const struct {
    const char* name;
    // Each start function reads the fixture's port when it is called, so the port must be renewed
    // before the call.
    std::function<std::unique_ptr<ChildProcess>()> start;
  } cases[] = {
      {"python http.server",
       [&] {
         auto c = std::make_unique<ChildProcess>(
             "/usr/bin/python3", std::vector<std::string>{"-m", "http.server", std::to_string(port), "--bind",
                                                          "127.0.0.1"});
         // The wait is longer than for the fixture engine, as an interpreter has to load first.
         EXPECT_TRUE(wait_until([&] { return engine::port_is_held(port); }, 10s));
         return c;
       }},
      {"a llama-server outside the engine folders", [&] { return run_on_port(install_fake_llama(elsewhere.path())); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port = testing_support::free_port();
    auto holder = c.start();
    // The path is read from the running process because /usr/bin/python3 may be a link, and the
    // message names the resolved file.
    const auto exe = engine::proc::executable_path(holder->pid());
    const auto want = fmt::format("端口 {} 被非Velmorastic进程占用（PID {}，{}），请手动处理", port, holder->pid(), exe);
    EXPECT_EQ(reclaim(), want);
    EXPECT_TRUE(engine::proc::is_alive(holder->pid()));
    EXPECT_TRUE(engine::port_is_held(port));

    // The start wraps the same text and spawns nothing.
    engine::EngineProcess slot{std::make_shared<std::atomic<std::uint64_t>>(0)};
    engine::LaunchSpec spec;
    spec.exe = fixture_program("engine-fixture").string();
    spec.port = port;
    spec.log_path = t.home() / "e.log";
    spec.health_path = "/health";
    const auto error = t.run([&]() -> core::Task<std::string> {
      // The start works on a slot its caller has already locked, so the lock is taken first and
      // held across the call.
      auto locked = co_await slot.lock();
      auto r = co_await engine::start_engine_process(t.app(), locked, spec);
      co_return r ? std::string() : r.error().text;
    }());
    EXPECT_EQ(error, "引擎端口回收失败: " + want);
    EXPECT_EQ(slot.generation()->load(), 0u);
  }
  // Reports are for engines that were really ended; a refusal must not leave one behind.
  EXPECT_TRUE(engine::take_pending_orphan_reports(t.app()).empty());
}

}  // namespace
