/*
 * Runs a real child program through the start, readiness wait and stop of an engine process, and
 * checks how children end when their owner exits or is killed. Most tests share a fixture with one
 * process slot, a log capture and a free port: a launch spec goes into a start under the slot's
 * lock, and the outcome is read from the returned error text, the captured log, the process table
 * and the generation counter. The SIGKILL test uses a separate host process instead, because the
 * owner itself has to die. The last test needs no process and checks how the readiness window
 * follows from model file sizes.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/time_scale_override.h"
#include "engine/engine.h"
#include "engine/proc_table.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::fixture_program;
using testing_support::wait_until;

namespace {

// Processes of that program whose command line holds the needle (what `pgrep -f` would list).
int count_running(const fs::path& program, const std::string& needle) {
  // A process table that cannot be read counts as empty and gives 0. The table is a snapshot, so
  // each match is checked again with is_alive before it counts.
  int n = 0;
  for (const auto& p : engine::proc::read_process_table().value_or(std::vector<engine::proc::ProcessInfo>{})) {
    if (p.exe == program.string() && p.cmdline.find(needle) != std::string::npos && engine::proc::is_alive(p.pid)) ++n;
  }
  return n;
}

// gtest builds a new object of this class for each test, so every test gets its own app, slot,
// counter and port.
class EngineProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::use_short_waits();
    // Debug level lets the capture hold debug messages too, which the checks on log text may
    // depend on.
    core::set_log_level(spdlog::level::debug);
  }

  // Reads the member port at the moment of the call, so a test that changes port must do so before
  // it builds the spec. The port goes in twice, as spec.port and as a "--port N" argument; the
  // latter is what count_running searches for.
  engine::LaunchSpec fixture_spec(std::vector<std::string> extra = {}) {
    engine::LaunchSpec spec;
    spec.exe = fixture_program("engine-fixture").string();
    spec.port = port;
    spec.args = {"--port", std::to_string(port)};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    spec.log_path = t.app().folders().roaming / "logs" / "llama-server.log";
    spec.health_path = "/health";
    spec.ready_window_secs = 60;
    return spec;
  }

  // "" when the start succeeded, else its error text.
  std::string start(engine::LaunchSpec spec) {
    // The coroutine refers to spec and this through the lambda object, a temporary that lives
    // until the end of this statement. That is enough because run returns only with the result.
    // The slot lock is held for the whole start, readiness wait included.
    return t.run([&]() -> core::Task<std::string> {
      auto slot = co_await process.lock();
      auto r = co_await engine::start_engine_process(t.app(), slot, spec);
      co_return r ? std::string() : r.error().text;
    }(), 60s);
  }

  void stop() {
    t.run([&]() -> core::Task<void> {
      auto slot = co_await process.lock();
      co_await engine::stop_engine_process(slot);
    }());
  }

  // Gives -1 both when the slot is empty and when somebody else holds its lock, so it tells the
  // two apart only if no start or stop is running.
  pid_t child_pid() {
    auto slot = process.try_lock();
    return slot && (*slot)->child ? (*slot)->child->pid() : -1;
  }

  testing_support::TestApp t;
  testing_support::LogCapture log;
  // The counter begins at 0. A spawn adds one and a stop adds one, which is how the tests arrive
  // at 1 after a start and 2 after the stop that follows.
  engine::EngineProcess process{std::make_shared<std::atomic<std::uint64_t>>(0)};
  std::uint16_t port = testing_support::free_port();
};

TEST_F(EngineProcessTest, StartsAnEngineWaitsUntilReadyAndStopsIt) {
  EXPECT_EQ(engine::existing_engine_job(t.state()), nullptr);  // nothing started yet
  // The 300 ms delay makes the first readiness attempt fail, so the "attempt 1" line checked below
  // gets written.
  ASSERT_EQ(start(fixture_spec({"--ready-after-ms", "300"})), "");
  EXPECT_NE(engine::existing_engine_job(t.state()), nullptr);
  EXPECT_EQ(process.generation()->load(), 1u);
  EXPECT_TRUE(log.contains("engine spawned (generation 1, port " + std::to_string(port) +
                           "), waiting ready (window 60s)..."));
  EXPECT_TRUE(log.contains("engine ready on port " + std::to_string(port)));
  EXPECT_TRUE(log.contains("engine not ready yet (attempt 1)"));

  const pid_t pid = child_pid();
  ASSERT_GT(pid, 0);
  // A process whose group id equals its own pid leads that group, so a signal to the group reaches
  // the engine and its children but not this test.
  EXPECT_EQ(::getpgid(pid), pid);  // its own process group
  const auto text = testing_support::read_file(t.app().folders().roaming / "logs" / "llama-server.log");
  EXPECT_NE(text.find("fixture stdout: listening on " + std::to_string(port)), std::string::npos);
  EXPECT_NE(text.find("fixture stderr: started"), std::string::npos);

  stop();
  EXPECT_EQ(process.generation()->load(), 2u);
  EXPECT_EQ(child_pid(), -1);
  EXPECT_TRUE(log.contains("engine process stopped"));
  // Signal 0 delivers nothing and only asks whether the pid exists. An exited child that nobody
  // waited for would still answer, so a failure here shows that it was reaped as well.
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
  EXPECT_FALSE(engine::port_is_held(port));
}

TEST_F(EngineProcessTest, TheStartHandsItsKeyToTheSlotAndNeverLogsIt) {
  const std::string key(64, 'e');
  auto spec = fixture_spec();
  // The key travels two ways: env hands it to the child, and access_key hands it to the slot,
  // where it is read back below. A run of 64 equal letters cannot turn up in the log by chance.
  spec.env = {{"LLAMA_API_KEY", key}};
  spec.access_key = key;
  ASSERT_EQ(start(spec), "");
  EXPECT_EQ(process.access_key(), key);
  EXPECT_FALSE(log.contains(key));
  stop();
}

TEST_F(EngineProcessTest, NeverReadyEngineFailsAndIsNotLeftRunning) {
  // The port was free when this test began, so the needle singles out this test's engine even if
  // other copies of the fixture program are running.
  const std::string needle = "--port " + std::to_string(port);
  // The text is built from the spec: the window of 60, the port and the health path. A failed
  // start must also empty the slot and free the port, which the next three checks confirm.
  EXPECT_EQ(start(fixture_spec({"--never-ready"})),
            "引擎 60s 内未就绪（http://127.0.0.1:" + std::to_string(port) + "/health）");
  EXPECT_EQ(child_pid(), -1);
  EXPECT_EQ(count_running(fixture_program("engine-fixture"), needle), 0);
  EXPECT_FALSE(engine::port_is_held(port));
}

TEST_F(EngineProcessTest, EngineThatExitsFailsAtOnceInsteadOfWaitingTheWindow) {
  auto spec = fixture_spec();
  spec.exe = "/bin/sh";
  // The shell exits without ever listening, so the start has to notice the child's end instead of
  // polling on. Attempts 1 and 2 may still be logged before that is seen; a third would mean it
  // went on waiting.
  spec.args = {"-c", "exit 3"};
  EXPECT_EQ(start(spec), "引擎进程在就绪前已退出（http://127.0.0.1:" + std::to_string(port) + "/health）");
  EXPECT_FALSE(log.contains("engine not ready yet (attempt 3)"));
  EXPECT_EQ(child_pid(), -1);
}

// Adds nothing to the fixture and only gives the test below a suite name of its own.
class EngineReadiness : public EngineProcessTest {};

TEST_F(EngineReadiness, ReadinessCountsAttemptsUpToTheWindow) {
  // Pauses long enough for the fixture to listen before the first attempt, so
  // every attempt reaches it.
  ::setenv("VELMORASTIC_TIME_SCALE", "0.1", 1);  // for the fixture it starts
  core::set_time_scale(0.1);                     // for this process (back to the start's after the test)
  // Ten replies of 503 use up attempts 1 to 10, and attempt 11 is the first to get a 200. A window
  // of 11 leaves room for it and the start succeeds; a window of 10 ends one attempt short and the
  // start fails.
  const struct { std::uint64_t window; bool ready; } cases[] = {{11, true}, {10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    // Has to come before fixture_spec, which copies the port into the spec and its arguments.
    port = testing_support::free_port();
    auto spec = fixture_spec({"--fail-first", "10"});  // 503 ten times, then 200
    spec.ready_window_secs = c.window;
    EXPECT_EQ(start(spec).empty(), c.ready);
    // Also runs after the failed case, where the slot is already empty; stopping an empty slot is
    // allowed.
    stop();
  }
  EXPECT_TRUE(log.contains("engine not ready yet (attempt 10)"));
  EXPECT_FALSE(log.contains("engine not ready yet (attempt 11)"));
}

TEST_F(EngineProcessTest, ZeroWindowFailsWithoutAnAttempt) {
  auto spec = fixture_spec();
  // With no time at all the wait fails before its first request, so the error quotes 0s and not
  // even "attempt 1" is logged.
  spec.ready_window_secs = 0;
  EXPECT_EQ(start(spec), "引擎 0s 内未就绪（http://127.0.0.1:" + std::to_string(port) + "/health）");
  EXPECT_FALSE(log.contains("engine not ready yet"));
}

TEST_F(EngineProcessTest, RunningChildIsKeptAndNothingElseHappens) {
  ASSERT_EQ(start(fixture_spec()), "");
  const pid_t pid = child_pid();
  const auto log_path = t.app().folders().roaming / "logs" / "llama-server.log";
  const auto size_before = fs::file_size(log_path);
  // The second spec could not start: its program does not exist. Success therefore shows that the
  // running child is looked for before the program or log path is used. The unchanged size of the
  // first log shows that it was neither truncated nor added to.
  auto again = fixture_spec();
  again.exe = "/nonexistent/engine";  // would fail if anything were checked
  again.log_path = t.home().path() / "other.log";
  EXPECT_EQ(start(again), "");
  EXPECT_TRUE(log.contains("engine process already running"));
  EXPECT_EQ(child_pid(), pid);
  EXPECT_EQ(process.generation()->load(), 1u);
  EXPECT_FALSE(fs::exists(t.home().path() / "other.log"));
  EXPECT_EQ(fs::file_size(log_path), size_before);
}

TEST_F(EngineProcessTest, StartErrorsNameTheFailedStep) {
  // A regular file stands where a folder is needed, so creating "logs" beneath it fails whatever
  // rights the user has. Likewise plain.txt gets no execute bit at all, which makes exec fail with
  // "Permission denied" even for root.
  testing_support::write_file(t.home() / "not-a-dir", "x");
  testing_support::write_file(t.home() / "plain.txt", "not a program");
  ::chmod((t.home() / "plain.txt").c_str(), 0644);
  const std::string plain = (t.home() / "plain.txt").string();
  const struct {
    const char* name;
    std::string exe;
    fs::path log;
    std::string want_prefix;
  } cases[] = {
      {"missing program", "/nonexistent/llama-server", t.home() / "a.log",
       "引擎可执行文件不存在: /nonexistent/llama-server（请先在设置中安装对应引擎运行时）"},
      {"log folder blocked", fixture_program("engine-fixture").string(), t.home() / "not-a-dir" / "logs" / "e.log",
       "无法创建日志目录: "},
      {"not executable", plain, t.home() / "b.log", "启动引擎进程失败（" + plain + "）: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = fixture_spec();
    spec.exe = c.exe;
    spec.log_path = c.log;
    const auto error = start(spec);
    // rfind with position 0 can match only at the very start, so this is a prefix test. The log
    // folder case needs it, because a reason follows the fixed text.
    EXPECT_EQ(error.rfind(c.want_prefix, 0), 0u) << error;
    EXPECT_EQ(child_pid(), -1);
  }
  EXPECT_EQ(process.generation()->load(), 0u);  // no spawn, no generation
}

TEST_F(EngineProcessTest, StoppingAnEmptySlotStillAdvancesTheGeneration) {
  // Each stop adds one although there is no child, so two stops give 2. The "stopped" message
  // belongs to a real child and stays out of the log.
  stop();
  stop();
  EXPECT_EQ(process.generation()->load(), 2u);
  EXPECT_FALSE(log.contains("engine process stopped"));
}

TEST_F(EngineProcessTest, ExitHookKillsFreeSlotsBusySlotsAndDroppedChildren) {
  // A registered instance with a free slot.
  auto free_instance = std::make_shared<engine::EngineInstance>();
  free_instance->model_name = "free";
  // The instance shares the slot's own counter, so the step made by the exit hook shows here: 1
  // from the start and 1 from the hook make 2.
  free_instance->generation = process.generation();
  // The slot is a member of the fixture, so the shared pointer must not delete it; the empty
  // deleter makes it a plain reference.
  free_instance->process = std::shared_ptr<engine::EngineProcess>(&process, [](engine::EngineProcess*) {});
  ASSERT_EQ(start(fixture_spec()), "");
  const pid_t free_pid = child_pid();
  engine::register_instance(t.app(), free_instance);

  // A second engine whose slot stays busy, and a third whose handle was dropped.
  engine::EngineProcess busy{std::make_shared<std::atomic<std::uint64_t>>(0)};
  const auto busy_port = testing_support::free_port();
  auto busy_spec = fixture_spec();
  busy_spec.port = busy_port;
  busy_spec.args = {"--port", std::to_string(busy_port)};
  // Lives outside the coroutine so that the lock is still held when the hook runs. A lock local to
  // the coroutine would be released at its end and the slot would count as free.
  std::optional<engine::LockedProcess> busy_slot;
  t.run([&]() -> core::Task<void> {
    busy_slot.emplace(co_await busy.lock());
    auto r = co_await engine::start_engine_process(t.app(), *busy_slot, busy_spec);
    // EXPECT and not ASSERT, because a failing ASSERT does a plain return, which a coroutine does
    // not allow.
    EXPECT_TRUE(r);
  }());
  const pid_t busy_pid = (*busy_slot)->child->pid();

  const auto dropped_port = testing_support::free_port();
  engine::ChildCommand dropped_command;
  dropped_command.exe = fixture_program("engine-fixture").string();
  dropped_command.args = {"--port", std::to_string(dropped_port)};
  pid_t dropped_pid = -1;
  {
    // Spawned without any slot, so after the block no handle to this child is left and the hook
    // has to find it some other way.
    auto dropped = engine::spawn_engine_child(t.app(), dropped_command);
    ASSERT_TRUE(dropped);
    dropped_pid = dropped->pid();
  }
  ASSERT_TRUE(wait_until([&] { return engine::port_is_held(dropped_port); }, 5s));
  EXPECT_TRUE(engine::proc::is_alive(dropped_pid));  // dropping the handle does not end it

  engine::kill_all_engines_at_exit(t.app());
  EXPECT_TRUE(log.contains("engine terminated synchronously on exit, pid=" + std::to_string(free_pid)));
  EXPECT_EQ(free_instance->generation->load(), 2u);
  EXPECT_EQ(busy.generation()->load(), 1u);  // its slot was skipped …
  for (pid_t pid : {free_pid, busy_pid, dropped_pid}) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(wait_until([&] { return !engine::proc::is_alive(pid); }, 2s));  // … its group killed all the same
  }
  busy_slot.reset();
  // The entry points at the fixture's slot without owning it. Members are destroyed in reverse
  // order, the slot before the app, so the entry has to go first.
  engine::remove_instance(t.app(), "free");
}

TEST(EngineChildLifetime, ClientKilledWithSigkillTakesItsEngineAlong) {
  testing_support::use_short_waits();
  testing_support::TempDir home;
  const auto port = testing_support::free_port();
  const auto fixture = fixture_program("engine-fixture");
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ChildProcess client(fixture_program("engine-host").string(),
                      {"start", fixture.string(), std::to_string(port), (home.path() / "e.log").string(), "--port",
                       std::to_string(port)},
                      true);
  auto line = client.read_line(20s);
  // The host reports "ready " and the engine's pid. The prefix is 6 characters long, so "ready
  // 4321" yields 4321.
  ASSERT_TRUE(line);
  ASSERT_EQ(line->rfind("ready ", 0), 0u) << *line;
  const pid_t engine_pid = std::stoi(line->substr(6));
  const std::string needle = "--port " + std::to_string(port);
  ASSERT_EQ(count_running(fixture, needle), 1);

  // SIGKILL cannot be caught, so the host gets no chance to run an exit hook. The engine has to
  // end without its help.
  client.signal(SIGKILL);
  ASSERT_TRUE(client.wait_exit(2s));
  EXPECT_TRUE(wait_until([&] { return count_running(fixture, needle) == 0; }, 1s));
  EXPECT_FALSE(engine::proc::is_alive(engine_pid));
}

TEST(ReadyWindowFromFiles, ThirtySecondsPlusOnePerHundredMebibytes) {
  testing_support::TempDir dir;
  // resize_file lengthens the file without writing data, so on file systems with sparse files even
  // the 200000 MiB one takes hardly any space.
  auto sparse = [&](const std::string& name, std::uintmax_t mib) {
    const auto path = dir / name;
    testing_support::write_file(path, "");
    fs::resize_file(path, mib * 1024 * 1024);
    return path;
  };
  const auto gib = sparse("one.gguf", 1024);
  const auto a = sparse("a.gguf", 3000);
  const auto b = sparse("b.gguf", 2000);
  const auto huge = sparse("huge.gguf", 200000);
  const auto almost = dir / "almost.gguf";
  testing_support::write_file(almost, "");
  fs::resize_file(almost, 1024 * 1024 - 1);  // rounds down to 0 MiB
  // The sizes are added up, then 30 + MiB / 100 is kept between 60 and 900. 5000 MiB gives 30 + 50
  // = 80; 1024 MiB gives 40 and is raised to 60; 200000 MiB gives 2030 and is cut to 900. A
  // missing file adds nothing, so that case stays at 80.
  const struct {
    const char* name;
    std::vector<fs::path> files;
    std::uint64_t want;
  } cases[] = {
      {"no files", {}, 60},
      {"1 GiB", {gib}, 60},
      {"5000 MiB", {a, b}, 80},
      {"200000 MiB", {huge}, 900},
      {"unreadable counts 0", {a, b, dir / "missing.gguf"}, 80},
      {"sub-MiB file", {almost}, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine::ready_window_from_files(c.files), c.want);
  }
}

}  // namespace
