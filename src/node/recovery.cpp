/*
 * Brings an evicted node back by repeating three steps: repair, register, wait for the verdict.
 * start_node_recovery spawns run_recovery, which wraps node_recovery_loop; the verdict comes in
 * through notify_recovery_register_ack as an app event that register_and_wait listens for. The
 * code of the latest rejection replaces the eviction code and so chooses the next repair. The
 * recovery_task slot is the shared state: a valid handle there means a recovery runs, blocks a
 * second one and lets acknowledgements through. Engine work is done while holding the model's
 * turn, and instances are looked up or checked again once the turn is granted.
 */
#include "node/recovery.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/timing.h"
#include "engine/engine.h"
#include "engine/selftest.h"
#include "node/instance_down.h"
#include "node/log.h"
#include "node/messages.h"
#include "node/model_life.h"
#include "node/offline.h"
#include "state/app.h"

namespace node {

namespace {

namespace asio = boost::asio;
using AckChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, RecoveryAck)>;

// Only the first acknowledgement of a wait counts; later ones may be dropped.
constexpr std::size_t ack_buffer = 8;

bool listed(std::string_view code, std::span<const std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool no_loaded_model(state::App& app) {
  const auto model = app.state().loaded_model.get();
  return !model || model->empty();
}

// The attempt's engine restart; false when the recovery ends here.
core::Task<bool> restart_engine(state::App& app, std::uint64_t attempt, const std::string& code) {
  const bool full = app.state().concurrency_full.get();
  const auto repairs = app.engine_repairs();
  std::optional<state::EngineRepairs::Restart> restart;
  if (repairs.prepare_restart) restart = co_await repairs.prepare_restart(full);
  // A skipped restart does not end the attempt by itself: while a model is still loaded, the self
  // probe and the register follow as usual.
  if (!restart) {
    recovery_logger()->warn("recovery attempt {}: engine restart skipped (no startup context)", attempt);
  } else {
    recovery_logger()->info("recovery attempt {}: restarting engine, code={}", attempt, code);
    // The instance is looked up after the turn is granted, because it may have been replaced
    // during the wait. The turn is released at the end of this block, before the probe below.
    auto turn = co_await state::take_model_turn(app, restart->model);
    if (auto instance = engine::get_instance(app, restart->model)) co_await restart->run(turn, std::move(instance));
  }
  // A relaunch that failed took the instance out of service.
  if (no_loaded_model(app)) {
    recovery_logger()->info("recovery terminal at attempt {}: engine restart failed", attempt);
    emit_recovery_failed(app, recovery_texts::restart_failed);
    co_return false;
  }
  // The probe's outcome is not looked at here; the register goes out either way.
  if (auto primary = engine::primary_llama_instance(app)) co_await engine::run_self_probe(app, std::move(primary));
  co_return true;
}

// Resets an engine that holds no process of its own between tasks.
core::Task<void> reset_task_state_engine(state::App& app, engine::InstancePtr instance) {
  auto turn = co_await state::take_model_turn(app, instance->model_name);
  // The instance comes from a snapshot, so it may have been unloaded or replaced while this waited
  // for the turn.
  if (!is_current(app, instance)) co_return;
  recovery_logger()->info("admin force offline: resetting task-state engine, model={}", instance->model_name);
  // Closing the gate has to precede the drain: the heartbeat sent by drain_instance reports
  // draining only while a gate is closed. The drain gives up at its limit, so tasks may still be
  // running when the breaker is reset.
  instance->gate->close();
  co_await drain_instance(app, instance);
  engine::reset_breaker(*instance);
  instance->gate->open();
  co_await engine::run_self_probe(app, std::move(instance));
}

core::Task<void> hard_restart_llama(state::App& app, const state::EngineRepairs& repairs,
                                    engine::InstancePtr instance) {
  auto turn = co_await state::take_model_turn(app, instance->model_name);
  if (!is_current(app, instance)) co_return;
  recovery_logger()->info("admin force offline: hard restarting llama instance, model={}", instance->model_name);
  // Stays in place when no hard_restart is installed, so that case takes the failure path below
  // and the instance is taken down with this text as the error.
  core::Result<void> restarted = core::Error{"重启不可用"};
  if (repairs.hard_restart) restarted = co_await repairs.hard_restart(turn, instance);
  if (restarted) {
    co_await engine::run_self_probe(app, std::move(instance));
    co_return;
  }
  const std::string error = restarted.error().text;
  recovery_logger()->warn("admin force offline: llama hard restart failed, model={}, error={}", instance->model_name,
                          error);
  std::string reason = fmt::format(fmt::runtime(recovery_texts::hard_restart_failed), error);
  // The turn is handed on, not released, so the take-down happens under the same hold as the
  // failed restart.
  co_await instance_down_in_turn(app, turn, std::move(instance), std::move(reason));
}

// Every loaded engine probed afresh; none is replayed as loaded before its
// own probe passed.
core::Task<void> reexamine_engines(state::App& app) {
  // A copy of the list, since the repairs below suspend and instances may come or go meanwhile.
  // The flag is set on all of them before the first repair: with two engines, setting it inside
  // the second loop would leave the second one looking fit while the first restarts.
  const auto snapshot = engine::list_instances(app);
  for (const auto& instance : snapshot) instance->self_probe_failed.store(true);
  const auto repairs = app.engine_repairs();
  for (const auto& instance : snapshot) {
    if (instance->kind == engine::EngineKind::llama) {
      co_await hard_restart_llama(app, repairs, instance);
    } else {
      co_await reset_task_state_engine(app, instance);
    }
  }
}

// Chooses the repair by code: PROBE_TIMEOUT restarts the llama engine, ADMIN_FORCE_OFFLINE
// re-examines every engine, and a code in neither group repairs nothing and just leads to a new
// register. False means the recovery is over and its failure was already announced.
core::Task<bool> repair(state::App& app, std::uint64_t attempt, const std::string& code) {
  if (is_engine_restart_code(code)) co_return co_await restart_engine(app, attempt, code);
  if (code == ADMIN_FORCE_OFFLINE) co_await reexamine_engines(app);
  co_return true;
}

// The first message within the limit; none when the limit passed first or
// the channel closed. Throws when the task is cancelled.
core::Task<std::optional<RecoveryAck>> first_ack_within(AckChannel& channel, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer{co_await asio::this_coro::executor, limit};
  auto receive = channel.async_receive(asio::use_awaitable);
  auto expire = timer.async_wait(asio::use_awaitable);
  // The || operator finishes with the first side that succeeds and cancels the other. Index 0 is
  // the acknowledgement, index 1 the timer. A closed channel is a failed receive, so the wait then
  // runs on until the timer ends it.
  auto race = std::move(receive) || std::move(expire);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::nullopt;
}

// The listener is in place before register goes out, so an answer that
// comes at once is not missed; it lives exactly as long as this wait.
core::Task<std::optional<RecoveryAck>> register_and_wait(state::App& app, std::uint64_t attempt) {
  auto executor = co_await asio::this_coro::executor;
  // The listener shares ownership, so the channel outlives this frame if an event is still being
  // delivered when the wait ends. try_send does not suspend, so a full buffer cannot hold up the
  // emitter.
  auto channel = std::make_shared<AckChannel>(executor, ack_buffer);
  auto on_recovery_register_acked = [channel](const nlohmann::json& payload) {
    channel->try_send(boost::system::error_code{}, read_recovery_ack(payload));
  };
  auto subscription = app.listen(std::string(recovery_register_acked_event), std::move(on_recovery_register_acked));
  send_register(app);
  recovery_logger()->info("recovery attempt {}: REGISTER sent, waiting ack", attempt);
  auto ack = co_await first_ack_within(*channel, recovery_ack_timeout());
  subscription.end();
  co_return ack;
}

void release_recovery_slot(state::App& app, const core::TaskHandle& self) {
  // Comparing and clearing happen under one hold, so no newer handle can be stored between the
  // two.
  app.state().recovery_task.with([&](core::TaskHandle& slot) {
    if (slot == self) slot = core::TaskHandle{};
  });
}

// The task body: the slot is emptied on every ending, so a later eviction
// starts afresh. A slot that already holds a later recovery is left alone.
core::Task<void> run_recovery(state::App& app, std::string code, std::shared_ptr<core::TaskHandle> self) {
  try {
    co_await node_recovery_loop(app, std::move(code));
  } catch (const boost::system::system_error& e) {
    // Cancellation surfaces as operation_aborted. It is logged and then thrown on, so the task
    // still ends as cancelled and not as completed.
    if (e.code() == asio::error::operation_aborted) {
      recovery_logger()->info("recovery aborted: {}", recovery_texts::user_stopped);
    }
    release_recovery_slot(app, *self);
    throw;
  } catch (...) {
    release_recovery_slot(app, *self);
    throw;
  }
  release_recovery_slot(app, *self);
}

}  // namespace

bool is_engine_restart_code(std::string_view code) { return listed(code, ENGINE_RESTART_CODES); }

bool is_terminal_reject_code(std::string_view code) { return listed(code, TERMINAL_REJECT_CODES); }

std::chrono::milliseconds recovery_pause(std::uint64_t attempt) {
  // Attempt 1 gives index 0 (30 s), attempt 5 gives index 4 (1800 s), and higher attempts stay at
  // 4. Attempt 0 is caught first because the unsigned subtraction would wrap and pick the longest
  // pause.
  const auto index = std::min<std::uint64_t>(attempt == 0 ? 0 : attempt - 1, RECOVERY_DELAYS_SECS.size() - 1);
  return core::scaled(std::chrono::seconds(RECOVERY_DELAYS_SECS[index]));
}

std::chrono::milliseconds recovery_ack_timeout() {
  return core::scaled(std::chrono::seconds(RECOVERY_ACK_TIMEOUT_SECS));
}

// Whatever is missing or of the wrong type keeps its default, so {"success": "true"} reads as a
// rejection with an empty code. That code is not terminal: the loop tries again, without a repair.
RecoveryAck read_recovery_ack(const nlohmann::json& payload) {
  RecoveryAck ack;
  if (!payload.is_object()) return ack;
  if (auto it = payload.find("success"); it != payload.end() && it->is_boolean()) ack.success = it->get<bool>();
  if (auto it = payload.find("code"); it != payload.end() && it->is_string()) ack.code = it->get<std::string>();
  return ack;
}

void start_node_recovery(state::App& app, std::string_view evict_code) {
  // The task needs its own handle to recognise its slot, but the handle exists only after spawn
  // returns; this shared cell is filled in then.
  auto self = std::make_shared<core::TaskHandle>();
  const bool started = app.state().recovery_task.with([&](core::TaskHandle& slot) {
    if (slot.valid()) return false;
    // The task empties the slot under this same lock, so it cannot do so
    // before its handle is stored.
    slot = app.spawn(run_recovery(app, std::string(evict_code), self), "node recovery");
    *self = slot;
    return true;
  });
  if (!started) {
    recovery_logger()->info("recovery already running, duplicate node_evicted ignored, code={}", evict_code);
    return;
  }
  recovery_logger()->info("node recovery started, evictCode={}, maxAttempts={}", evict_code, RECOVERY_MAX_ATTEMPTS);
}

void notify_recovery_register_ack(state::App& app, bool success, std::string_view code) {
  // An acknowledgement that arrives during a repair or a pause passes this check but finds no
  // waiting listener, so it does not end the recovery.
  if (!app.state().recovery_task.get().valid()) return;
  app.emit(recovery_register_acked_event, nlohmann::json{{"code", code}, {"success", success}});
}

void emit_recovery_progress(state::App& app, std::uint64_t attempt) {
  app.emit("recovery-progress", nlohmann::json{{"attempt", attempt}, {"max", RECOVERY_MAX_ATTEMPTS}});
}

void emit_recovery_failed(state::App& app, std::string_view message) {
  app.emit("recovery-failed", nlohmann::json{{"message", message}});
}

// Before scaling, the five pauses add up to 30 + 60 + 300 + 900 + 1800 = 3090 s and six unanswered
// waits to 540 s, so giving up can take over an hour, repairs not counted.
core::Task<void> node_recovery_loop(state::App& app, std::string code) {
  for (std::uint64_t attempt = 1; attempt <= RECOVERY_MAX_ATTEMPTS; ++attempt) {
    // Looked at anew on each attempt, since the user may stop the node during a long pause.
    if (app.state().user_stopped.get()) {
      recovery_logger()->info("recovery aborted: user stopping node");
      emit_recovery_failed(app, recovery_texts::user_stopped);
      co_return;
    }
    // Either a loaded model name or a registered instance is enough to go on.
    if (no_loaded_model(app) && engine::list_instances(app).empty()) {
      recovery_logger()->info("recovery aborted: no loaded engine (user stopped or engine_down cleared)");
      emit_recovery_failed(app, recovery_texts::no_engine);
      co_return;
    }
    emit_recovery_progress(app, attempt);
    const bool go_on = co_await repair(app, attempt, code);
    if (!go_on) co_return;

    const auto ack = co_await register_and_wait(app, attempt);
    // Without an answer the code stays as it was, so the next attempt repeats the same repair. A
    // rejection below replaces it: after PROBE_FAILED, a code outside the restart group means no
    // further restart.
    if (!ack) {
      recovery_logger()->warn("recovery attempt {}: no ack in {}s, treating as failed attempt", attempt,
                              RECOVERY_ACK_TIMEOUT_SECS);
    } else if (ack->success) {
      recovery_logger()->info("recovery succeeded at attempt {}", attempt);
      co_return;
    } else if (is_terminal_reject_code(ack->code)) {
      recovery_logger()->info("recovery terminal at attempt {}: code={}", attempt, ack->code);
      emit_recovery_failed(app, recovery_texts::terminal_reject);
      co_return;
    } else {
      recovery_logger()->info("recovery attempt {} rejected: code={}", attempt, ack->code);
      code = ack->code;
    }
    // Leaves before the pause; otherwise the final failure would be announced 1800 s late.
    if (attempt == RECOVERY_MAX_ATTEMPTS) break;
    co_await core::sleep_for(recovery_pause(attempt));
  }
  recovery_logger()->warn("recovery exhausted after {} attempts, code={}", RECOVERY_MAX_ATTEMPTS, code);
  emit_recovery_failed(app, recovery_texts::exhausted);
}

}  // namespace node
