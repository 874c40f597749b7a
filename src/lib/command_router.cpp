/*
 * Passes a named call to its registered handler and limits the caller to one answer. Copies of a
 * Responder point to one shared state, so whichever copy answers first settles it for the others.
 */
#include "lib/command_router.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"

namespace lib {

CommandValue to_json(const CommandError& error) {
  CommandValue v = CommandValue::object();
  v["message"] = error.message;
  return v;
}

Responder::Responder(Deliver deliver) : shared_(std::make_shared<Shared>()) { shared_->deliver = std::move(deliver); }

void Responder::succeed(CommandValue value) const { answer(true, std::move(value)); }
void Responder::fail(CommandValue value) const { answer(false, std::move(value)); }
bool Responder::answered() const { return shared_->answered.load(); }

void Responder::answer(bool ok, CommandValue value) const {
  // The exchange reads and sets the flag in one atomic step, so of two threads answering at once
  // only one delivers.
  if (shared_->answered.exchange(true)) return;
  // Without a deliver function the value is dropped, yet the answer still counts as given.
  if (shared_->deliver) shared_->deliver(ok, std::move(value));
}

bool CommandRouter::dispatch(std::string_view name, const nlohmann::json& args, Responder responder) const {
  auto it = handlers_.find(std::string(name));
  if (it == handlers_.end()) return false;
  it->second(app_, args, std::move(responder));
  return true;
}

namespace detail {

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

void log_body_exception(std::string_view command, const char* what) {
  core::logger("app_lib")->error("command {} threw: {}", command, what);
}

}  // namespace detail

}  // namespace lib
