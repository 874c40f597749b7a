#pragma once

// The command interface: the front end calls named commands with a JSON
// object of arguments and gets exactly one answer.
//
// - Names match exactly and case-sensitively; an unknown name is not
//   dispatched (the bridge then rejects the call by itself).
// - Arguments are decoded in the order given at registration (see
//   command_args.h). A decoding failure answers the plain JSON string
//   "invalid args `KEY` for command `NAME`: CAUSE" and the body never runs.
//   Keys the command does not know are ignored.
// - Sync commands run on the thread that delivers the invocation and answer
//   before dispatch returns. Async commands run on one strand of the
//   runtime, so they start in the order they were dispatched (two switches
//   sent at once reach their lock in that order) and each wait lets the
//   others on; they hold no handle and are never cancelled.
// - A body's value becomes the success answer: void and Result<void> give
//   null, Result<T> and T their JSON. A body's error text becomes
//   CommandError {"message": text}, unchanged.
//
// A command is one line in command_table.cpp, calling a plain function:
//
//   r.add_sync("get_app_version", get_app_version);
//   r.add_sync("save_config_cmd", save_config_cmd, arg::string("modelsDir"), arg::string("engineDir"));
//   r.add_async("login", auth::login, arg::string("phone"), arg::string("code"));
//   r.add_async("load_model", load_model, arg::string("modelName"),
//               arg::records<state::ModelFileSpec>("modelFiles"), arg::string("engineType"));
//
// where a sync body is `R f(state::App&, decoded args...)` and an async body
// `core::Task<R> f(state::App&, decoded args...)`. A JSON-serialisable T is one
// nlohmann::json accepts, or a type with `to_json(const T&)` found by ADL
// returning json or ordered_json (e.g. config::to_json).

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/runtime.h"
#include "lib/command_args.h"
#include "state/app.h"

namespace lib {

// Answers keep the key order they were built with (records keep their
// declared order; generic maps come sorted from nlohmann::json).
using CommandValue = nlohmann::ordered_json;

// The error value of every command.
struct CommandError {
  std::string message;
};
CommandValue to_json(const CommandError& error);

// Takes exactly one answer; later ones are dropped. Copies share the answer.
// Thread-safe.
class Responder {
 public:
  using Deliver = std::function<void(bool ok, CommandValue value)>;
  explicit Responder(Deliver deliver);

  void succeed(CommandValue value) const;
  void fail(CommandValue value) const;
  bool answered() const;

 private:
  struct Shared {
    std::atomic<bool> answered{false};
    Deliver deliver;
  };
  void answer(bool ok, CommandValue value) const;
  std::shared_ptr<Shared> shared_;
};

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<core::Result<T>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
CommandValue to_command_value(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return value ? to_command_value(*value) : CommandValue(nullptr);
  } else if constexpr (requires { to_json(value); }) {
    return CommandValue(to_json(value));
  } else {
    return CommandValue(value);
  }
}

// Turns what a body returned into the one answer.
template <class R>
void answer_with(const Responder& responder, R&& result) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, core::Result<void>>) {
    if (result) {
      responder.succeed(nullptr);
    } else {
      responder.fail(to_json(CommandError{result.error().text}));
    }
  } else if constexpr (IsResult<T>::value) {
    if (result) {
      responder.succeed(to_command_value(*result));
    } else {
      responder.fail(to_json(CommandError{result.error().text}));
    }
  } else {
    responder.succeed(to_command_value(result));
  }
}

// "invalid args `KEY` for command `NAME`: CAUSE".
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view cause);

template <class Spec>
bool decode_one(std::string_view command, const nlohmann::json& args, const Spec& spec,
                std::optional<typename Spec::value_type>& slot, std::string& failure) {
  const nlohmann::json* value = nullptr;
  if (args.is_object()) {
    if (auto it = args.find(spec.key); it != args.end()) value = &*it;
  }
  std::string cause;
  slot = spec.decode(value, cause);
  if (slot) return true;
  if (cause.empty()) cause = "command " + std::string(command) + " missing required key " + spec.key;
  failure = invalid_args_text(command, spec.key, cause);
  return false;
}

template <class... Specs, std::size_t... I>
std::optional<std::tuple<typename Specs::value_type...>> decode_in_order(
    [[maybe_unused]] std::string_view command, [[maybe_unused]] const nlohmann::json& args,
    [[maybe_unused]] std::string& failure, std::index_sequence<I...>,
    const Specs&... specs) {
  std::tuple<std::optional<typename Specs::value_type>...> slots;
  // && stops at the first failing argument, in order.
  const bool ok = (decode_one(command, args, specs, std::get<I>(slots), failure) && ...);
  if (!ok) return std::nullopt;
  return std::tuple<typename Specs::value_type...>{std::move(*std::get<I>(slots))...};
}

void log_body_exception(std::string_view command, const char* what);

template <class T>
struct TaskValue;
template <class T>
struct TaskValue<core::Task<T>> {
  using type = T;
};

// The task of one async invocation: awaits the body and answers.
template <class Body, class Tuple>
core::Task<void> run_async_command(state::App& app, std::string name, Body body, Tuple values,
                                   Responder responder) {
  auto call = [&](auto&... v) { return body(app, std::move(v)...); };
  using R = typename TaskValue<decltype(std::apply(call, values))>::type;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await std::apply(call, values);
      responder.succeed(nullptr);
    } else {
      answer_with(responder, co_await std::apply(call, values));
    }
  } catch (const std::exception& e) {
    log_body_exception(name, e.what());
    responder.fail(to_json(CommandError{e.what()}));
  }
}

}  // namespace detail

// Decodes the arguments in order; the error text is the invalid-args text.
template <class... Specs>
core::Result<std::tuple<typename Specs::value_type...>> decode_args(std::string_view command,
                                                                    const nlohmann::json& args,
                                                                    const Specs&... specs) {
  std::string failure;
  auto values = detail::decode_in_order(command, args, failure, std::index_sequence_for<Specs...>{}, specs...);
  if (!values) return core::Error{std::move(failure)};
  return std::move(*values);
}

class CommandRouter {
 public:
  explicit CommandRouter(state::App& app) : app_(app), order_(boost::asio::make_strand(app.runtime().executor())) {}
  CommandRouter(const CommandRouter&) = delete;
  CommandRouter& operator=(const CommandRouter&) = delete;

  // True when `name` is a command; it is then answered exactly once, before
  // this returns (sync) or later from the runtime (async). False leaves the
  // responder unanswered.
  bool dispatch(std::string_view name, const nlohmann::json& args, Responder responder) const;

  bool has(std::string_view name) const { return handlers_.count(std::string(name)) != 0; }

  template <class Body, class... Specs>
  void add_sync(std::string name, Body body, Specs... specs) {
    handlers_[name] = [name, body = std::move(body), specs...](state::App& app, const nlohmann::json& args,
                                                                Responder responder) {
      auto values = decode_args(name, args, specs...);
      if (!values) return responder.fail(CommandValue(values.error().text));
      auto call = [&](auto&... v) -> decltype(auto) { return body(app, std::move(v)...); };
      try {
        using R = decltype(std::apply(call, *values));
        if constexpr (std::is_void_v<R>) {
          std::apply(call, *values);
          responder.succeed(nullptr);
        } else {
          detail::answer_with(responder, std::apply(call, *values));
        }
      } catch (const std::exception& e) {
        detail::log_body_exception(name, e.what());
        responder.fail(to_json(CommandError{e.what()}));
      }
    };
  }

  template <class Body, class... Specs>
  void add_async(std::string name, Body body, Specs... specs) {
    handlers_[name] = [this, name, body = std::move(body), specs...](state::App& app, const nlohmann::json& args,
                                                                      Responder responder) {
      auto values = decode_args(name, args, specs...);
      if (!values) return responder.fail(CommandValue(values.error().text));
      app.runtime().spawn_on(order_, detail::run_async_command(app, name, body, std::move(*values), std::move(responder)),
                             name);
    };
  }

 private:
  using Handler = std::function<void(state::App&, const nlohmann::json&, Responder)>;
  state::App& app_;
  // Where async commands run, in the order they came.
  boost::asio::any_io_executor order_;
  std::unordered_map<std::string, Handler> handlers_;
};

}  // namespace lib
