/*
 * Watches one engine instance and takes it out of service once it is judged dead. The loop fills a
 * WatchdogCycle with a clock, a generation reader, a health probe and a process check, and
 * watch_until_down works through these alone. It ends with a reason when the process has exited or
 * probes fail in a row, or with nothing when the generation moved, meaning the engine was replaced
 * or stopped on purpose. A reason is acted on only after the model's turn is taken and the
 * generation compared once more.
 */
#include "node/watchdog.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/http.h"
#include "engine/engine.h"
#include "node/instance_down.h"
#include "state/app.h"
#include "node/log.h"

namespace node {

namespace {

// Whether this process is out of descriptors right now (its own limit or the system's).
bool own_descriptors_short() {
  // Opening a throwaway descriptor is the test itself: EMFILE is the process limit, ENFILE the
  // system's. Other errors do not count as a shortage.
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EMFILE || errno == ENFILE;
}

// An answer outside 200 to 299 counts as failed, just like no answer. Only a missing answer during
// a descriptor shortage is inconclusive, so the client's own shortage is not blamed on the engine.
core::Task<ProbeOutcome> probe_health_once(core::Runtime& runtime, std::string url) {
  core::http::Request request;
  request.url = std::move(url);
  request.total_timeout = watchdog_probe_timeout;
  request.use_proxy = false;
  auto answer = co_await core::http::send(runtime, std::move(request));
  if (answer && answer->status >= 200 && answer->status <= 299) co_return ProbeOutcome::healthy;
  // The HTTP layer cannot tell a missing socket from a refused connection.
  if (!answer && own_descriptors_short()) {
    watchdog_logger()->warn("instance watchdog: probe not counted, the client is out of file descriptors");
    co_return ProbeOutcome::inconclusive;
  }
  co_return ProbeOutcome::failed;
}

}  // namespace

std::string watchdog_probe_url(const engine::EngineInstance& instance) {
  return fmt::format("http://127.0.0.1:{}{}", instance.port, engine::engine_health_path(instance.kind));
}

// The signal wins when both values are given: exit code 1 with signal 9 names signal 9. With
// neither, the text carries no number.
std::string engine_exit_reason(std::optional<int> exit_code, std::optional<int> signal) {
  if (signal) return fmt::format("引擎进程已退出（信号 {}）", *signal);
  if (exit_code) return fmt::format("引擎进程已退出（退出码 {}）", *exit_code);
  return "引擎进程已退出";
}

namespace {

bool generation_moved(const WatchdogCycle& cycle) {
  const auto now = cycle.generation();
  if (now == cycle.start_generation) return false;
  watchdog_logger()->info("instance watchdog exiting, engine replaced/stopped (generation {} -> {})",
                          cycle.start_generation, now);
  return true;
}

// One period; with `process_exit` in steps of a second, each step looking at
// the process. The exit reason once it has ended.
core::Task<std::optional<std::string>> sleep_watching_exit(const WatchdogCycle& cycle) {
  if (!cycle.process_exit) {
    co_await cycle.clock->sleep(watchdog_period);
    co_return std::nullopt;
  }
  for (auto slept = std::chrono::seconds(0); slept < watchdog_period; slept += watchdog_exit_check) {
    co_await cycle.clock->sleep(watchdog_exit_check);
    // Tested before the process, so a child ended by a deliberate restart is not reported as a
    // crash. The caller sees the moved generation itself and stops.
    if (cycle.generation() != cycle.start_generation) co_return std::nullopt;
    if (auto exited = cycle.process_exit()) co_return exited;
  }
  co_return std::nullopt;
}

// How the child in the slot ended, when it has; nothing while it runs, or
// while someone else holds the slot (a start, a stop: they decide then).
std::optional<std::string> child_exit(engine::EngineProcess& process) {
  // try_lock keeps the watchdog from waiting behind a start or stop. The lock is held until
  // return, as child refers into the slot.
  auto slot = process.try_lock();
  if (!slot || !(*slot)->child) return std::nullopt;
  auto& child = *(*slot)->child;
  if (!child.has_exited()) return std::nullopt;
  return engine_exit_reason(child.exit_code(), child.term_signal());
}

}  // namespace

core::Task<std::optional<std::string>> watch_until_down(WatchdogCycle cycle) {
  std::uint32_t failures = 0;
  for (;;) {
    auto exited = co_await sleep_watching_exit(cycle);
    // Comes before the exit check for the same reason: a replaced engine's exit is not a failure.
    if (generation_moved(cycle)) co_return std::nullopt;
    if (exited) co_return exited;
    const ProbeOutcome outcome = co_await cycle.probe();
    // Neither adds to the count nor clears it: failed, inconclusive, failed makes 2, while failed,
    // healthy, failed makes 1.
    if (outcome == ProbeOutcome::inconclusive) continue;
    failures = outcome == ProbeOutcome::healthy ? 0 : failures + 1;
    if (failures >= watchdog_failures_for_down) {
      co_return fmt::format("引擎探活失败：连续 {} 次 {} 不可达", watchdog_failures_for_down, cycle.probe_url);
    }
  }
}

core::Task<void> instance_watchdog_loop(state::App& app, engine::InstancePtr instance) {
  WatchdogCycle cycle;
  cycle.clock = &engine::system_health_clock();
  auto counter = instance->generation;
  cycle.generation = [counter] { return counter->load(); };
  cycle.start_generation = counter->load();
  cycle.probe_url = watchdog_probe_url(*instance);
  watchdog_logger()->info("instance watchdog spawned: model={} engine={} generation={} probe={}",
                          instance->model_name, engine::engine_type_code(instance->kind), cycle.start_generation,
                          cycle.probe_url);
  auto& runtime = app.runtime();
  cycle.probe = [&runtime, url = cycle.probe_url]() { return probe_health_once(runtime, url); };
  cycle.process_exit = [process = instance->process] { return child_exit(*process); };
  // Saved here because the cycle is moved away on the next line, and the comparison under the turn
  // still needs the number.
  const auto watched = cycle.start_generation;
  auto reason = co_await watch_until_down(std::move(cycle));
  if (!reason) co_return;
  watchdog_logger()->warn("instance watchdog 判定引擎死亡: model={} {}", instance->model_name, *reason);
  // A restart that held the turn meanwhile replaced the engine it judged.
  auto turn = co_await state::take_model_turn(app, instance->model_name);
  // Also covers a restart during the last probe, which watch_until_down does not check for after
  // the probe returns.
  if (counter->load() != watched) {
    watchdog_logger()->info("instance watchdog: engine replaced while waiting, not taken down: model={}",
                            instance->model_name);
    co_return;
  }
  co_await instance_down_in_turn(app, turn, std::move(instance), std::move(*reason));
}

void spawn_instance_watchdog(state::App& app, engine::InstancePtr instance) {
  // Built in a statement of its own because argument evaluation order is not fixed, and the name
  // could otherwise be read from an already moved pointer.
  auto name = "watchdog " + instance->model_name;
  app.spawn(instance_watchdog_loop(app, std::move(instance)), std::move(name));
}

}  // namespace node
