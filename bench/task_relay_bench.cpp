// The chat task path end to end: N concurrent chat tasks go through task
// intake, the gate, the llama engine and the token_stream builder onto the
// outbound queue, against the fake llama-server streaming as fast as it can.
// The same N streams read directly from the fake (curl and the same event
// parser) are the baseline: the client's added per-token latency is the time
// a piece reaches the outbound queue minus the time the k-th piece arrives
// when read directly (per-index median of the direct streams).
//
//   task_relay_bench [--fake PATH] [--tasks N] [--tokens T] [--rounds R]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/log.h"
#include "engine/engine.h"
#include "engine/llama.h"
#include "state/app.h"
#include "task/task.h"
#include "ws/outbound_queue.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// tasks sets both the number of concurrent streams and the slots the fake is started with. tokens
// is both the limit in each request and the length the fake is told to produce.
struct Options {
  std::string fake = "build/tools/fake-engines/llama-server";
  int tasks = 8;
  int tokens = 500;
  int rounds = 3;
};

// Reads flag and value in pairs. A last flag without a value is ignored, an unknown flag is
// skipped together with its value, and a number that doesn't parse makes std::stoi throw.
Options read_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--fake") o.fake = argv[i + 1];
    if (flag == "--tasks") o.tasks = std::stoi(argv[i + 1]);
    if (flag == "--tokens") o.tokens = std::stoi(argv[i + 1]);
    if (flag == "--rounds") o.rounds = std::stoi(argv[i + 1]);
  }
  return o;
}

double us_since(Clock::time_point start, Clock::time_point at) {
  return std::chrono::duration<double, std::micro>(at - start).count();
}

// The text differs from task to task, while the direct and the relayed stream of the same task
// number ask the same thing.
json messages_of(int task) { return json::array({{{"role", "user"}, {"content", "讲个故事 " + std::to_string(task)}}}); }

// Arrival times (µs from the request) of every piece of one direct stream.
std::vector<double> read_direct(std::uint16_t port, const std::string& key, int task, int tokens) {
  // Carries the same model, messages, token limit, temperature and cache setting as task_frame, so
  // that both paths put comparable work on the fake. Change the two together.
  const json body = {{"model", "m"},          {"messages", messages_of(task)}, {"stream", true},
                     {"max_tokens", tokens}, {"temperature", 0.7},           {"cache_prompt", true}};
  core::http::Request request;
  request.method = "POST";
  request.url = "http://localhost:" + std::to_string(port) + "/v1/chat/completions";
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}};
  request.body = body.dump();
  request.total_timeout = std::chrono::seconds(120);
  request.use_proxy = false;
  std::vector<double> times;
  const auto start = Clock::now();
  // Runs inside parser.feed, so pieces that arrive in one body chunk get nearly the same time. The
  // handlers refer to the parser, the start time and the vector by reference, so they must not
  // outlive this call.
  engine::LlamaSseParser parser([&](std::string_view, bool) { times.push_back(us_since(start, Clock::now())); });
  core::http::StreamHandlers handlers;
  handlers.on_head = [](const core::http::Response&) { return true; };
  handlers.on_body = [&](std::string_view piece) {
    parser.feed(piece);
    return true;
  };
  (void)core::http::perform_stream(request, std::move(handlers));
  return times;
}

// added_us can hold fewer entries than client_pieces, since a relayed piece with no direct
// counterpart is counted but not compared.
struct Round {
  double direct_wall_s = 0;
  double client_wall_s = 0;
  std::size_t direct_pieces = 0;
  std::size_t client_pieces = 0;
  std::vector<double> added_us;
};

std::vector<std::vector<double>> read_direct_all(std::uint16_t port, const std::string& key, int tasks, int tokens,
                                                 double& wall_s) {
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed. The wall time runs from before the first thread is made until the last one is joined.
  std::vector<std::vector<double>> streams(tasks);
  const auto start = Clock::now();
  std::vector<std::thread> readers;
  for (int i = 0; i < tasks; ++i) readers.emplace_back([&, i] { streams[i] = read_direct(port, key, i, tokens); });
  for (auto& r : readers) r.join();
  wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  return streams;
}

struct Captured {
  std::string text;
  Clock::time_point at;
};

// Collects frames until every task has reported its result or the queue gives nothing more. It
// keeps a reference to the receiver, so the caller must keep the channel alive until the future is
// ready.
core::Task<std::vector<Captured>> drain(ws::OutboundReceiver& receiver, int results_expected) {
  std::vector<Captured> out;
  int results = 0;
  while (results < results_expected) {
    auto text = co_await receiver.next();
    if (!text) break;
    // Taken before the text is searched, so the bookkeeping here doesn't count towards this
    // frame's latency. Parsing is left until the round is over for the same reason.
    const auto at = Clock::now();
    // A plain text search that relies on compact JSON, with no space after the colon.
    if (text->find("\"type\":\"task_result\"") != std::string::npos) ++results;
    out.push_back({std::move(*text), at});
  }
  co_return out;
}

json task_frame(int task, int tokens) {
  // The inferenceId is the key under which run_round stores the task's start time and finds it
  // again for each piece.
  return {{"type", "task"},        {"inferenceMode", "autoregressive"}, {"inferenceId", "bench-" + std::to_string(task)},
          {"model", "m"},          {"messages", messages_of(task)},     {"maxTokens", tokens},
          {"temperature", 0.7},    {"cachePrompt", true},               {"nKeep", 0}};
}

// Reads all streams directly first and only then sends the same load through the client, so the
// two halves don't compete for the fake's slots.
Round run_round(state::App& app, const engine::EngineInstance& instance, const Options& o) {
  Round round;
  const std::uint16_t port = instance.port;
  const auto direct = read_direct_all(port, instance.process->access_key(), o.tasks, o.tokens, round.direct_wall_s);
  std::vector<double> baseline;  // per index: the median arrival over the direct streams
  // Goes on until no stream has a k-th piece; shorter streams simply drop out of the later
  // medians. For arrivals 5, 9 and 7 the middle index is 1 and the median 7. With an even count it
  // is the upper of the two middle values.
  for (std::size_t k = 0;; ++k) {
    std::vector<double> at;
    for (const auto& s : direct) {
      if (k < s.size()) at.push_back(s[k]);
    }
    if (at.empty()) break;
    std::nth_element(at.begin(), at.begin() + at.size() / 2, at.end());
    baseline.push_back(at[at.size() / 2]);
  }
  for (const auto& s : direct) round.direct_pieces += s.size();

  auto channel = ws::make_outbound_queue(app.runtime().executor());
  // The queue is installed and the drain started before any task is handed in, so that the first
  // frames land here and are stamped as they come.
  app.state().ws_sender.set(channel.sender);
  auto captured = boost::asio::co_spawn(app.runtime().context(), drain(channel.receiver, o.tasks), boost::asio::use_future);
  std::map<std::string, Clock::time_point> started;
  const auto start = Clock::now();
  for (int i = 0; i < o.tasks; ++i) {
    // Each task has its own start, taken just before intake, so the time to enter the gate and
    // reach the engine is part of its latency.
    started["bench-" + std::to_string(i)] = Clock::now();
    task::handle_task_message(app, task_frame(i, o.tokens));
  }
  const auto sent = captured.get();
  round.client_wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  // Takes this round's sender out of the app before the channel goes out of scope. The next round
  // installs a new one.
  app.state().ws_sender.set(nullptr);

  for (const auto& c : sent) {
    const auto m = json::parse(c.text);
    if (m["type"] != "token_stream" || m["isLast"].get<bool>()) continue;
    ++round.client_pieces;
    // Frame indexes start at 1 and the baseline at 0. An index of 0 would wrap to the largest
    // size_t and be dropped by the next check.
    const auto k = m["index"].get<std::size_t>() - 1;
    if (k >= baseline.size()) continue;
    // A piece queued 5200 µs after its task began, against a baseline of 5000 µs, adds 200. The
    // value is negative when the relayed piece beats the direct median.
    round.added_us.push_back(us_since(started[m["inferenceId"].get<std::string>()], c.at) - baseline[k]);
  }
  return round;
}

// Takes a copy, so sorting leaves the caller's order alone. The rank is rounded down: for four
// values p50 is index 1, the second smallest.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

std::optional<std::uint16_t> start_fake(state::App& app, const engine::InstancePtr& instance, const Options& o,
                                        const std::filesystem::path& model_file) {
  engine::LaunchSpec spec;
  spec.exe = o.fake;
  // One slot per task lets all streams run at once. The context grows with them: 8 tasks give
  // 16384.
  spec.args = {"-m", model_file.string(), "--port", std::to_string(instance->port), "-np", std::to_string(o.tasks),
               "--ctx-size", std::to_string(2048 * o.tasks)};
  auto key = engine::new_llama_access_key();
  if (!key) return std::nullopt;
  spec.access_key = *key;
  // The fake receives the same key that is placed in the spec, and no delay between tokens, so the
  // client side is what limits the rate.
  spec.env = {{"FAKE_LLAMA_TOKEN_DELAY_MS", "0"}, {"FAKE_LLAMA_TOKENS", std::to_string(o.tokens)},
              {std::string(engine::llama_api_key_env), *key}};
  spec.log_path = app.folders().roaming / "llama-server.log";
  spec.health_path = "/health";
  spec.ready_window_secs = 20;
  spec.port = instance->port;
  // The captures live in the lambda object, not in the coroutine's frame, so the lambda must
  // outlive the coroutine. It does, because the get() below waits for the end. The process lock is
  // held for the whole start.
  auto start = [&app, spec](engine::InstancePtr inst) -> core::Task<core::Result<void>> {
    auto slot = co_await inst->process->lock();
    co_return co_await engine::start_engine_process(app, slot, spec);
  };
  auto started = boost::asio::co_spawn(app.runtime().context(), start(instance), boost::asio::use_future).get();
  if (!started) {
    std::fprintf(stderr, "fake llama-server did not start: %s\n", started.error().text.c_str());
    return std::nullopt;
  }
  return instance->port;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = read_options(argc, argv);
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a literal.
  char home_template[] = "/tmp/velmorastic-bench-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(home_template);
  platform::Folders folders{home / "roaming", home / "local", home / "cache"};
  std::filesystem::create_directories(folders.roaming);
  const auto model_file = home / "m.gguf";
  std::FILE* f = std::fopen(model_file.c_str(), "w");
  std::fputs("GGUF", f);
  std::fclose(f);
  core::set_log_level(spdlog::level::warn);

  // Stays 1 unless the rounds are run to the end. The block below makes sure the app and the
  // runtime are gone before their folders are deleted.
  int rc = 1;
  {
    core::Runtime runtime(4);
    state::App app(runtime, state::Settings::built_in(), folders);
    auto port = engine::find_free_port(18090);
    auto built = engine::build_instance(app, "m", engine::EngineKind::llama, port ? *port : 18090, {{"m.gguf", "main"}},
                                        o.tasks, o.tasks, 100.0, 0.3, 20.0, 10.0);
    if (built && start_fake(app, *built, o, model_file)) {
      // Registered only once the fake has started, and before the first round hands in tasks for
      // model "m".
      engine::register_instance(app, *built);
      std::vector<double> added;
      double direct_tok_s = 0, client_tok_s = 0;
      for (int r = 0; r < o.rounds; ++r) {
        const auto round = run_round(app, **built, o);
        added.insert(added.end(), round.added_us.begin(), round.added_us.end());
        // This is the mean of the rounds' rates, not total pieces over total time: 4000 pieces in
        // 0.1 s and again in 0.2 s give (40000 + 20000) / 2 = 30000 per second.
        direct_tok_s += static_cast<double>(round.direct_pieces) / round.direct_wall_s / o.rounds;
        client_tok_s += static_cast<double>(round.client_pieces) / round.client_wall_s / o.rounds;
      }
      std::printf("tasks=%d tokens=%d rounds=%d\n", o.tasks, o.tokens, o.rounds);
      std::printf("direct read of the fake:  %.0f tokens/s\n", direct_tok_s);
      std::printf("relayed by the client:    %.0f tokens/s\n", client_tok_s);
      std::printf("added latency per token:  p50 %.0f us, p99 %.0f us (%zu pieces)\n", percentile(added, 0.5),
                  percentile(added, 0.99), added.size());
      rc = 0;
    }
    // Reached on failure as well. The engines are ended while the runtime is still running.
    engine::kill_all_engines_at_exit(app);
    runtime.stop();
  }
  std::filesystem::remove_all(home);
  return rc;
}
