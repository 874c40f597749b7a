/*
 * Checks what is settled before a llama-server starts: its arguments, the time it gets to become
 * ready, the model files it loads and the port it listens on. No server is run here. Launch cases
 * share one base input, change a few fields and compare the full argument list, order included.
 * The port tests occupy real loopback ports, so they depend on what else the machine has open.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/llama.h"
#include "support/test_support.h"

namespace {

using engine::LlamaLaunchInputs;
using state::ModelFileSpec;
using testing_support::TempDir;
using testing_support::TestApp;
using Args = std::vector<std::string>;

// The ready window depends on file sizes and not on content, so empty files of the right length
// will do. The file is written first because resize_file needs an existing one.
void make_file_of_mib(const std::filesystem::path& p, std::uintmax_t mib) {
  testing_support::write_file(p, "");
  std::filesystem::resize_file(p, mib << 20);  // sparse: costs no disk
}

TEST(LlamaLaunchSpec, CommandLines) {
  // --ctx-size is the total over the parallel slots: 4 × 4096 = 16384. In the last case 32 × 2^30
  // is 2^35, too large for 32 bits, and must stop at 4294967295; a wrapped product would be 0.
  const struct {
    const char* name;
    void (*change)(LlamaLaunchInputs&);
    Args want;
  } cases[] = {
      {"cpu", [](LlamaLaunchInputs&) {},
       {"-m", "/m/q.gguf", "--port", "8090", "-np", "4", "--cont-batching", "--ctx-size", "16384"}},
      {"no backend yet", [](LlamaLaunchInputs& in) { in.backend = ""; },
       {"-m", "/m/q.gguf", "--port", "8090", "-np", "4", "--cont-batching", "--ctx-size", "16384"}},
      {"cuda", [](LlamaLaunchInputs& in) { in.backend = "cuda"; },
       {"-m", "/m/q.gguf", "--port", "8090", "-np", "4", "--cont-batching", "--ctx-size", "16384", "-ngl", "99"}},
      {"vulkan with a projector",
       [](LlamaLaunchInputs& in) {
         in.backend = "vulkan";
         in.projector = "/m/p.gguf";
       },
       {"-m", "/m/q.gguf", "--port", "8090", "-np", "4", "--cont-batching", "--ctx-size", "16384", "--mmproj",
        "/m/p.gguf", "-ngl", "99"}},
      {"decision model with batch size",
       [](LlamaLaunchInputs& in) {
         in.backend = "cuda";
         in.decision_model = true;
         in.batch_size = 512;
       },
       {"-m", "/m/q.gguf", "--port", "8090", "-np", "4", "--cont-batching", "--ctx-size", "16384", "-ngl", "99",
        "--embedding", "--batch-size", "512", "--ubatch-size", "512"}},
      {"decision model with batch size 0",
       [](LlamaLaunchInputs& in) {
         in.decision_model = true;
         // With 0 both batch flags are left out, while --embedding stays.
         in.batch_size = 0;
       },
       {"-m", "/m/q.gguf", "--port", "8090", "-np", "4", "--cont-batching", "--ctx-size", "16384", "--embedding"}},
      {"plain model ignores the batch size", [](LlamaLaunchInputs& in) { in.batch_size = 512; },
       {"-m", "/m/q.gguf", "--port", "8090", "-np", "4", "--cont-batching", "--ctx-size", "16384"}},
      {"context product saturates",
       [](LlamaLaunchInputs& in) {
         in.np = 32;
         in.ctx_per_request = 1u << 30;
         in.port = 8091;
       },
       {"-m", "/m/q.gguf", "--port", "8091", "-np", "32", "--cont-batching", "--ctx-size", "4294967295"}},
  };
  TestApp t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LlamaLaunchInputs in;
    in.program = "/e/llama/llama-server";
    in.main_model = "/m/q.gguf";
    in.np = 4;
    in.ctx_per_request = 4096;
    in.backend = "cpu";
    in.port = 8090;
    // Runs after the defaults are set, so a case names just what differs from them.
    c.change(in);
    auto spec = engine::build_llama_launch_spec(t.app(), in);
    ASSERT_TRUE(spec.has_value()) << spec.error().text;
    EXPECT_EQ(spec->args, c.want);
    EXPECT_EQ(spec->exe, "/e/llama/llama-server");
    EXPECT_TRUE(spec->env.empty());
    EXPECT_EQ(spec->health_path, "/health");
    EXPECT_EQ(spec->port, in.port);
    EXPECT_EQ(spec->log_path, t.app().folders().roaming / "logs" / "llama-server.log");
    EXPECT_EQ(spec->ready_window_secs, 60u) << "missing files fall to the floor";
  }
}

TEST(LlamaLaunchSpec, ReadyWindows) {
  TempDir dir;
  make_file_of_mib(dir / "q.gguf", 4200);
  make_file_of_mib(dir / "main.gguf", 2900);
  make_file_of_mib(dir / "proj.gguf", 600);
  make_file_of_mib(dir / "one.gguf", 1024);
  make_file_of_mib(dir / "huge.gguf", 200'000);
  // The expected values fit 30 seconds plus one per 100 MiB, kept between 60 and 900. 4200 MiB
  // give 72, 2900 + 600 give 65, 1024 give 40 and are raised to 60, 200000 give 2030 and are cut
  // to 900. An absent file adds nothing and does not spoil the sum of the others.
  const struct {
    std::vector<std::filesystem::path> files;
    std::uint64_t secs;
  } cases[] = {
      {{}, 60},
      {{dir / "q.gguf"}, 72},
      {{dir / "main.gguf", dir / "proj.gguf"}, 65},
      {{dir / "one.gguf"}, 60},
      {{dir / "huge.gguf"}, 900},
      {{dir / "absent.gguf"}, 60},
      {{dir / "q.gguf", dir / "absent.gguf"}, 72},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(engine::ready_window_from_files(c.files), c.secs);
  }

  TestApp t;
  LlamaLaunchInputs in;
  in.main_model = (dir / "main.gguf").string();
  in.projector = (dir / "proj.gguf").string();
  // By the same sum the main model alone would give 59 and so 60; 65 shows that the projector is
  // counted too.
  EXPECT_EQ(engine::build_llama_launch_spec(t.app(), in)->ready_window_secs, 65u);
}

TEST(LlamaModelFiles, ChoosesByRoleAndStaysInTheModelsFolder) {
  // The first file with a role wins, so q4 is taken before q8. Just the last part of a listed name
  // is used, which keeps the path inside the folder: ../../etc/passwd becomes /models/passwd. If
  // that part is "..", no name is left; the main file then falls back to the id plus .gguf and the
  // projector is absent.
  const struct {
    const char* name;
    std::vector<ModelFileSpec> files;
    std::string main;
    std::optional<std::string> projector;
  } cases[] = {
      {"main and projector", {{"mm.gguf", "projector"}, {"q4.gguf", "main"}, {"q8.gguf", "main"}},
       "/models/q4.gguf", "/models/mm.gguf"},
      {"no main role", {{"tok.json", "tokenizer"}}, "/models/qwen.gguf", std::nullopt},
      {"empty list", {}, "/models/qwen.gguf", std::nullopt},
      {"a parent step is dropped", {{"../../etc/passwd", "main"}}, "/models/passwd", std::nullopt},
      {"an absolute name is dropped", {{"/etc/shadow", "main"}, {"/x/../p.gguf", "projector"}},
       "/models/shadow", "/models/p.gguf"},
      {"a name that is only a parent step", {{"..", "main"}, {"a/..", "projector"}}, "/models/qwen.gguf",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = engine::select_llama_model_files("/models", c.files, "qwen");
    EXPECT_EQ(got.main, c.main);
    EXPECT_EQ(got.projector, c.projector);
  }
}

TEST(LlamaModelFiles, DecisionModelsByRole) {
  // One head or readout entry is enough, even beside a main file.
  EXPECT_TRUE(engine::is_decision_model({{"h", "head"}, {"t", "tokenizer"}, {"m", "main"}}));
  EXPECT_TRUE(engine::is_decision_model({{"r", "readout"}}));
  EXPECT_FALSE(engine::is_decision_model({{"m", "main"}, {"p", "projector"}}));
}

// A listener on 127.0.0.1 for as long as it lives; fd < 0 when the bind failed.
struct Listener {
  int fd = -1;
  explicit Listener(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // If either call fails the socket is closed and fd goes back to -1, so callers can tell a held
    // port from a failed try by fd alone.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// Called without arguments the search starts at 8090, so with that port held the result must be
// higher.
TEST(FindFreePort, SkipsABusyPort) {
  Listener busy(8090);
  if (busy.fd < 0) GTEST_SKIP() << "8090 is held by another program here";
  auto port = engine::find_free_port();
  ASSERT_TRUE(port.has_value());
  EXPECT_GT(*port, 8090);
  if (Listener probe(8091); probe.fd >= 0) {
    ::close(probe.fd);
    // The probe has to let go of 8091 before the search can find it. Setting fd to -1 stops the
    // destructor from closing that descriptor number again, which could belong to another socket
    // by then.
    probe.fd = -1;
    EXPECT_EQ(*engine::find_free_port(), 8091);
  }
}

TEST(FindFreePort, SkipsPortsThePredicateHoldsAndFailsPastTheEnd) {
  auto first = engine::find_free_port(41000);
  ASSERT_TRUE(first.has_value());
  // The search starts at a port that can be bound, so the predicate alone is what rules it out.
  auto next = engine::find_free_port(*first, [&](std::uint16_t p) { return p == *first; });
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, *first);

  // Six ports are left up to 65535 and all are refused. The search must end there with an error
  // and not wrap round to 0.
  auto none = engine::find_free_port(65530, [](std::uint16_t) { return true; });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text, "没有可用的本地端口（65530–65535 均被占用）");
}

}  // namespace
