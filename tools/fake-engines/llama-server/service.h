#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "cli.h"
#include "common/http.h"
#include "common/knobs.h"
#include "common/records.h"
#include "common/stop.h"
#include "settings.h"
#include "slots.h"

namespace fake_llama {

// Counts chat requests in flight and keeps the highest count in a small JSON file, so a
// system test can check the client's concurrency limit.
class ChatStats {
 public:
  ChatStats(std::filesystem::path file, std::uint16_t port) : file_(std::move(file)), port_(port) {}

  // Counts one more request; returns how many are in flight now, this one included.
  int enter();
  void leave();
  int max_in_flight() const;

 private:
  void write_locked() const;

  std::filesystem::path file_;
  std::uint16_t port_;
  mutable std::mutex mutex_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  long long requests_ = 0;
};

struct ServiceFiles {
  std::filesystem::path stats;        // max in flight
  std::filesystem::path request_log;  // empty: request bodies are not recorded
  std::filesystem::path token_log;    // empty: stream timings are not recorded
};

// The HTTP side of the fake llama-server.
class LlamaService {
 public:
  // `slot_context`: tokens each of the -np slots holds.
  LlamaService(Options options, fake::KnobSource knobs, const ServiceFiles& files,
               std::uint16_t port, int slot_context, const fake::StopFlag& stop);

  // Answers one request; returns whether the connection may carry another one.
  bool handle(const fake::HttpRequest& req, fake::Connection& conn);

 private:
  struct Generation;

  bool loading(const Behaviour& b) const;
  bool authorised(const fake::HttpRequest& req) const;
  bool health(const fake::HttpRequest& req, fake::Connection& conn);
  bool chat(const fake::HttpRequest& req, fake::Connection& conn);
  bool embedding(const fake::HttpRequest& req, fake::Connection& conn);
  bool stream_chat(const fake::HttpRequest& req, fake::Connection& conn, const Generation& gen,
                   const Behaviour& b);
  bool complete_chat(const fake::HttpRequest& req, fake::Connection& conn, const Generation& gen,
                     const Behaviour& b);
  void plan_answer(const nlohmann::json& body, const Prompt& prompt, const Behaviour& b, Generation& gen);
  void record(const fake::HttpRequest& req, std::optional<int> in_flight);
  std::string model_name(const nlohmann::json& body) const;

  Options options_;
  fake::KnobSource knobs_;
  fake::JsonlLog request_log_;
  fake::JsonlLog token_log_;
  ChatStats stats_;
  Slots slots_;
  std::uint16_t port_;
  const fake::StopFlag& stop_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::mutex ids_mutex_;
  long long next_id_ = 0;
};

// The error body of the llama server: {"error":{"code","message","type"}}; the type
// follows the status unless given.
nlohmann::json error_body(int status, const std::string& message, const std::string& type = {});

}  // namespace fake_llama
