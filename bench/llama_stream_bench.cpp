// The chat path's own cost: the SSE parser's throughput, and the latency the
// relay adds to each token between the engine's write and the delta callback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "engine/llama.h"

namespace {

using Clock = std::chrono::steady_clock;

// One event as llama-server writes it for a short token.
std::string chunk_event(std::string_view token) {
  // The extra brace level makes "choices" an array holding one object, which is the shape the
  // parser has to walk for each event.
  nlohmann::json j = {{"choices", {{{"finish_reason", nullptr}, {"index", 0}, {"delta", {{"content", token}}}}}},
                      {"created", 1717000000},
                      {"id", "chatcmpl-3f9a2c"},
                      {"model", "qwen2.5-7b-instruct-q4_k_m"},
                      {"system_fingerprint", "b4500-abcdef"},
                      {"object", "chat.completion.chunk"}};
  // dump() without an indent writes no raw line breaks, so the whole object fits one data line.
  // The empty line after it ends the event.
  return "data: " + j.dump() + "\n\n";
}

// Cycles through eight short tokens that mix ASCII, multi-byte UTF-8 and a backslash that JSON
// must escape, then adds a closing event with timings and the [DONE] marker. The timings are fixed
// text, so predicted_n agrees with the number of events only when the caller asks for 4000.
std::string synthetic_stream(int events) {
  std::string s;
  const char* tokens[] = {" the", " model", " 你好", "ing", ",", " answer", "\\n", " 世界"};
  for (int i = 0; i < events; ++i) s += chunk_event(tokens[i % 8]);
  s += "data: {\"choices\":[{\"finish_reason\":\"stop\",\"delta\":{}}],\"timings\":{\"prompt_n\":12,"
       "\"predicted_n\":4000,\"prompt_ms\":30.5,\"predicted_ms\":8000}}\n\ndata: [DONE]\n\n";
  return s;
}

void BM_SseParser(benchmark::State& state) {
  const std::string stream = synthetic_stream(4000);
  const auto piece = static_cast<std::size_t>(state.range(0));
  std::size_t deltas = 0;
  for (auto _ : state) {
    // A new parser for each iteration, because it carries the state of one stream. The callback
    // only counts, so the time measured is the parser's own.
    engine::LlamaSseParser parser([&](std::string_view, bool) { ++deltas; });
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      // substr cuts the last piece to what is left. Pieces ignore event borders: an event is over
      // 200 bytes, so with 64-byte pieces each token event is spread over several feeds, and a cut
      // may fall inside a UTF-8 character.
      parser.feed(std::string_view(stream).substr(at, piece));
    }
    benchmark::DoNotOptimize(parser.result().completion_tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["deltas/s"] = benchmark::Counter(static_cast<double>(deltas), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SseParser)->Arg(64)->Arg(1024)->Arg(16384);

// A stand-in engine on loopback: answers one request with `tokens` events,
// one every `interval`, each carrying the steady-clock time of its write.
class TimedEmitter {
 public:
  // The address is zeroed, so the port is 0 and the kernel picks a free one, which getsockname
  // reads back. The socket already listens when the thread starts, so a client may connect before
  // accept4 is reached.
  TimedEmitter(int tokens, std::chrono::microseconds interval) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, tokens, interval] { serve(tokens, interval); });
  }
  ~TimedEmitter() {
    // serve() has to end before the listening socket is closed under it. It waits in accept4
    // first, so an emitter needs one client connection before it is destroyed.
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve(int tokens, std::chrono::microseconds interval) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[65536];
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // rest of the body
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    // Deadlines are absolute: token i is due i intervals after this point, so one late write
    // doesn't shift the later ones, and a backlog is sent without sleeping.
    auto next = Clock::now();
    for (int i = 0; i < tokens; ++i) {
      std::this_thread::sleep_until(next);
      next += interval;
      // The stamp is the token's text, so the receiver can subtract it directly. It is taken
      // before the event is built, so building and sending count as latency.
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
      const std::string ev = chunk_event(std::to_string(ns));
      ::send(c, ev.data(), ev.size(), MSG_NOSIGNAL);
    }
    const std::string done =
        "data: {\"choices\":[{\"finish_reason\":\"stop\",\"delta\":{}}],\"timings\":{\"predicted_n\":1}}\n\n";
    ::send(c, done.data(), done.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// An optional can be default-constructed whatever the result type allows. co_spawn needs that,
// because it hands over a value beside the exception pointer even when the coroutine throws.
core::Task<std::optional<core::Result<engine::LlamaChatResult>>> wrapped(
    core::Task<core::Result<engine::LlamaChatResult>> t) {
  co_return co_await std::move(t);
}

void BM_ChatRelayLatency(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  const auto interval = std::chrono::microseconds(state.range(1));
  core::Runtime runtime(2);
  std::vector<double> latencies_us;
  double wall_s = 0;
  for (auto _ : state) {
    // The variable hides nothing that matters below: a name before :: is looked up among
    // namespaces and types only, so engine::stream_llama_chat still finds the namespace.
    TimedEmitter engine(tokens, interval);
    latencies_us.clear();
    latencies_us.reserve(tokens);
    // Expects each delta to be exactly one stamp from the emitter. Both ends run in this process
    // on the same steady clock, so the difference is a true delay, turned from ns into µs.
    auto sink = [&](std::string_view text, bool) {
      const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
      latencies_us.push_back(static_cast<double>(now - std::stoll(std::string(text))) / 1000.0);
    };
    const nlohmann::json body = {{"stream", true}, {"messages", nlohmann::json::array()}};
    const auto start = Clock::now();
    auto future = boost::asio::co_spawn(
        runtime.context(), wrapped(engine::stream_llama_chat(runtime, engine.port(), {}, body, 60, sink, {})),
        boost::asio::use_future);
    // Waits for the whole stream. The sink holds references to locals of this function, and the
    // samples are sorted only after this point.
    auto result = *future.get();
    wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result) state.SkipWithError(result.error().text.c_str());
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  // Needs the sorted samples and rounds the rank down: with 2000 samples p99 is index 0.99 * 1999
  // = 1979.
  auto pct = [&](double p) { return latencies_us.empty() ? 0 : latencies_us[static_cast<std::size_t>(p * (latencies_us.size() - 1))]; };
  double sum = 0;
  for (double v : latencies_us) sum += v;
  state.counters["added_us_mean"] = latencies_us.empty() ? 0 : sum / latencies_us.size();
  state.counters["added_us_p50"] = pct(0.5);
  state.counters["added_us_p99"] = pct(0.99);
  state.counters["engine_tok_s"] = 1e6 / static_cast<double>(interval.count());
  // wall_s includes the connection and the emitter's 20 ms pause, so the figure stays below the
  // engine's rate even with no relay cost: 2000 tokens at 1000 µs take about 2.02 s, or some 990
  // per second.
  state.counters["relayed_tok_s"] = tokens / wall_s;
}
BENCHMARK(BM_ChatRelayLatency)->Args({2000, 1000})->Args({2000, 100})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
