/*
 * Tests GPU detection from the text parsers up to whole runs with stub programs. The parsers and
 * the DRM scan turn their input into a ranked adapter record, and the best rank wins, with the
 * earlier adapter kept on a tie. Full detection asks nvidia-smi first, falls back to other sources
 * such as DRM, and ends with a CPU record if nothing is found. The detection tests replace the
 * outside world through a temporary sysfs tree and the process-wide PATH, which has to be put back
 * afterwards.
 */
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gpu/console.h"
#include "gpu/gpu.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using state::GpuBackend;
using testing_support::TempDir;
using testing_support::TestApp;
using testing_support::write_file;

namespace {

// ---- classification and parsers ----------------------------------------------------

TEST(ClassifyAdapter, Table) {
  // No rank means the adapter is rejected outright, as for basic and virtual displays. Otherwise
  // NVIDIA gets 3, AMD and Intel Arc get 2, and the rest 1 with the Cpu backend. An Intel adapter
  // without Arc in its name is also reported with vendor Unknown.
  const struct {
    const char* name;
    std::optional<std::uint8_t> rank;
    const char* vendor;
    GpuBackend backend;
  } cases[] = {
      {"Microsoft Basic Display Adapter", std::nullopt, "", GpuBackend::Cpu},
      {"Microsoft 基本显示适配器", std::nullopt, "", GpuBackend::Cpu},
      {"Parsec Virtual Display Adapter", std::nullopt, "", GpuBackend::Cpu},
      {"NVIDIA GeForce RTX 4090", 3, "NVIDIA", GpuBackend::CudaV12},
      {"AMD Radeon RX 7900 XTX", 2, "AMD", GpuBackend::Vulkan},
      {"Radeon Pro W6800", 2, "AMD", GpuBackend::Vulkan},
      {"Intel(R) Arc(TM) A770 Graphics", 2, "Intel", GpuBackend::Vulkan},
      {"Intel(R) UHD Graphics 770", 1, "Unknown", GpuBackend::Cpu},
      {"Matrox G200eR2", 1, "Unknown", GpuBackend::Cpu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The size is in bytes and the record in MiB: 4293918720 / 1048576 = 4095. With no separate
    // figure for free memory, the available amount equals the total.
    auto got = gpu::classify_adapter(c.name, 4293918720ull);
    ASSERT_EQ(got.has_value(), c.rank.has_value());
    // A rejected adapter has no record to look into; the line above has already checked that
    // rejection was expected.
    if (!got) continue;
    EXPECT_EQ(got->rank, *c.rank);
    EXPECT_EQ(got->info.vendor, c.vendor);
    EXPECT_EQ(got->info.backend, c.backend);
    EXPECT_EQ(got->info.model, c.name);
    EXPECT_EQ(got->info.vramMb, 4095u);
    EXPECT_EQ(got->info.vramAvailableMb, 4095u);
    EXPECT_FALSE(got->info.cudaVersion.has_value());
  }
}

TEST(NvidiaSmiQuery, FirstLineFields) {
  // The pair is total and free memory in MiB. A free value that is 0, missing or unreadable takes
  // the total, so "+16,abc" gives 16 and 16. An unreadable total gives 0 but still a record; only
  // an empty name or an empty first line gives none, even when a valid line follows.
  const struct {
    const char* name;
    const char* text;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> vram;
    const char* model;
  } cases[] = {
      {"blanks after commas", "NVIDIA GeForce RTX 4090, 24564, 23012\n", {{24564, 23012}}, "NVIDIA GeForce RTX 4090"},
      {"two GPUs, first line only", "A100, 81920, 80000\r\nH100, 1, 1\r\n", {{81920, 80000}}, "A100"},
      {"free 0 takes the total", "T4, 15360, 0", {{15360, 15360}}, "T4"},
      {"free missing", "T4, 15360", {{15360, 15360}}, "T4"},
      {"plus sign and junk", "  T4 ,+16,abc", {{16, 16}}, "T4"},
      {"not a number at all", "T4, [N/A], [N/A]", {{0, 0}}, "T4"},
      {"empty first line", "\nT4, 1, 1\n", std::nullopt, ""},
      {"empty name", " , 1, 1", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = gpu::parse_nvidia_smi_query(c.text);
    ASSERT_EQ(info.has_value(), c.vram.has_value());
    if (!info) continue;
    EXPECT_EQ(info->model, c.model);
    EXPECT_EQ(info->vramMb, c.vram->first);
    EXPECT_EQ(info->vramAvailableMb, c.vram->second);
    EXPECT_EQ(info->vendor, "NVIDIA");
    EXPECT_EQ(info->backend, GpuBackend::CudaV12);
  }
}

TEST(WmicOutput, Fixtures) {
  // Data lines count only after a header that has the expected columns, and a line too short or
  // without a name is skipped. An empty AdapterRAM gives 0 and keeps the adapter. Memory plays no
  // part in the choice: NVIDIA A with 1 MiB beats NVIDIA B with 8192 because it comes first. AMD
  // and Intel Arc share a rank, so there too the order decides.
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> model;
    std::uint32_t vram_mb;
  } cases[] = {
      {"blank first line, columns reordered, LF",
       "\nNode,AdapterRAM,DriverVersion,Name\nPC,4293918720,31.0.15,NVIDIA GeForce RTX 3060\n",
       "NVIDIA GeForce RTX 3060", 4095},
      {"CRLF", "\r\nNode,AdapterRAM,DriverVersion,Name\r\nPC,1048576,1,AMD Radeon RX 6600\r\n", "AMD Radeon RX 6600", 1},
      {"CR CR LF", "\r\r\nNode,AdapterRAM,DriverVersion,Name\r\r\nPC,2097152,1,AMD Radeon RX 6600\r\r\n",
       "AMD Radeon RX 6600", 2},
      {"basic adapter loses to NVIDIA",
       "Node,AdapterRAM,DriverVersion,Name\nPC,0,1,Microsoft Basic Display Adapter\nPC,+8589934592,1,NVIDIA T1000\n",
       "NVIDIA T1000", 8192},
      {"first of two NVIDIA wins despite less memory",
       "Node,AdapterRAM,DriverVersion,Name\nPC,1048576,1,NVIDIA A\nPC,8589934592,1,NVIDIA B\n", "NVIDIA A", 1},
      {"AMD before Intel Arc", "Node,AdapterRAM,DriverVersion,Name\nPC,0,1,AMD Radeon\nPC,0,1,Intel Arc A380\n",
       "AMD Radeon", 0},
      {"Intel Arc before AMD", "Node,AdapterRAM,DriverVersion,Name\nPC,0,1,Intel Arc A380\nPC,0,1,AMD Radeon\n",
       "Intel Arc A380", 0},
      {"Intel without Arc", "Node,AdapterRAM,DriverVersion,Name\nPC,1073741824,1,Intel UHD 630\n", "Intel UHD 630",
       1024},
      {"lines before the header are ignored", "PC,1,1,NVIDIA Early\nNode,AdapterRAM,DriverVersion,Name\nPC,,1,AMD X\n",
       "AMD X", 0},
      {"short line and empty name skipped", "Node,AdapterRAM,DriverVersion,Name\nPC,5\nPC,1,1,\nPC,1,1,AMD Z\n",
       "AMD Z", 0},
      {"header without DriverVersion", "Node,AdapterRAM,Name\nPC,1,NVIDIA T4\n", std::nullopt, 0},
      {"nothing", "", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser has to cope with LF, CRLF and CR CR LF; a leftover CR would otherwise end up in
    // the name, which is the last column.
    auto best = gpu::parse_wmic_output(c.text);
    ASSERT_EQ(best.has_value(), c.model.has_value());
    if (!best) continue;
    EXPECT_EQ(best->info.model, *c.model);
    EXPECT_EQ(best->info.vramMb, c.vram_mb);
  }
}

TEST(CimOutput, ObjectsArraysAndAdapterRam) {
  // AdapterRAM may be a whole number or a string holding one, blanks around it allowed. Anything
  // else, such as -1, 1048576.5 or 1e9, counts as 0 and does not cost the adapter its record. Only
  // a missing, blank or non-string name does that, as does input that is no object or array.
  const struct {
    const char* name;
    const char* text;
    std::optional<std::string> model;
    std::uint32_t vram_mb;
  } cases[] = {
      {"single object", R"({"Name":" AMD Radeon ","AdapterRAM":2147483648,"DriverVersion":"1"})", "AMD Radeon", 2048},
      {"AdapterRAM as a string", R"({"Name":"NVIDIA T4","AdapterRAM":" 4293918720 "})", "NVIDIA T4", 4095},
      {"unparsable string", R"({"Name":"NVIDIA T4","AdapterRAM":"4 GB"})", "NVIDIA T4", 0},
      {"negative number", R"({"Name":"NVIDIA T4","AdapterRAM":-1})", "NVIDIA T4", 0},
      {"fraction", R"({"Name":"NVIDIA T4","AdapterRAM":1048576.5})", "NVIDIA T4", 0},
      {"exponent", R"({"Name":"NVIDIA T4","AdapterRAM":1e9})", "NVIDIA T4", 0},
      {"missing", R"({"Name":"NVIDIA T4"})", "NVIDIA T4", 0},
      {"array keeps the best", R"([{"Name":"Intel UHD"},{"Name":"NVIDIA A","AdapterRAM":1048576},{"Name":"NVIDIA B"}])",
       "NVIDIA A", 1},
      {"empty name", R"({"Name":"  "})", std::nullopt, 0},
      {"name not a string", R"({"Name":5})", std::nullopt, 0},
      {"scalar", R"("NVIDIA")", std::nullopt, 0},
      {"not JSON", "oops", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto best = gpu::parse_cim_output(c.text);
    ASSERT_EQ(best.has_value(), c.model.has_value());
    if (!best) continue;
    EXPECT_EQ(best->info.model, *c.model);
    EXPECT_EQ(best->info.vramMb, c.vram_mb);
  }
}

// The braces mark the place of the CUDA version, which banner() fills in.
const std::string smi_banner =
    "+-----------------------------------------------------------------------------+\n"
    "| NVIDIA-SMI 551.86       Driver Version: 551.86       CUDA Version: {}     |\n";

// Works on a copy, so the template can be reused. The placeholder must be in it: if find()
// returned npos, replace() would throw std::out_of_range.
std::string banner(const std::string& cuda) {
  std::string s = smi_banner;
  s.replace(s.find("{}"), 2, cuda);
  return s;
}

TEST(SmiVersions, BackendByCudaVersion) {
  // Only a version that can be read and is below 12 leads to Vulkan, as 11.8 does, while 12.0 is
  // already enough for CudaV12. A missing or unreadable version is no reason to step down, so N/A
  // and a failed program also give CudaV12.
  const struct {
    const char* name;
    std::optional<std::string> output;
    std::optional<std::string> cuda, driver;
    GpuBackend backend;
  } cases[] = {
      {"12.4", banner("12.4"), "12.4", "551.86", GpuBackend::CudaV12},
      {"11.8 falls back to Vulkan", banner("11.8"), "11.8", "551.86", GpuBackend::Vulkan},
      {"12.0 exactly", banner("12.0"), "12.0", "551.86", GpuBackend::CudaV12},
      {"not a number", banner("N/A"), "N/A", "551.86", GpuBackend::CudaV12},
      {"no CUDA version", "Driver Version: 470.1\n", std::nullopt, "470.1", GpuBackend::CudaV12},
      {"key with nothing after it", "CUDA Version:    \n", std::nullopt, std::nullopt, GpuBackend::CudaV12},
      {"program failed", std::nullopt, std::nullopt, std::nullopt, GpuBackend::CudaV12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::GpuInfo info;
    // Starts from values that differ from what most cases expect, so a field left alone would
    // show. When the program failed, the old version must be cleared too, not kept.
    info.backend = GpuBackend::Vulkan;
    info.cudaVersion = "old";
    info.vramMb = 7;
    gpu::apply_smi_versions(info, c.output);
    EXPECT_EQ(info.cudaVersion, c.cuda);
    EXPECT_EQ(info.driverVersion, c.driver);
    EXPECT_EQ(info.backend, c.backend);
    EXPECT_EQ(info.vramMb, 7u) << "memory is not touched";
  }
  // Ideographic spaces count as blanks both before the value and as its end, so x is not picked
  // up.
  EXPECT_EQ(gpu::extract_smi_value("CUDA Version:\u3000\u300012.4\u3000x", "CUDA Version"), "12.4");
  // The whole key has to occur; a bare Version is no match for Driver Version.
  EXPECT_EQ(gpu::extract_smi_value("Version: 1", "Driver Version"), std::nullopt);
}

TEST(ConsoleOutput, Decoding) {
  // A byte order mark decides first, then valid UTF-8, and only then the code page. That is why
  // the third-last kind of input, a marked text with a bad byte, is not read as GBK under page
  // 936. Bytes that cannot be decoded become U+FFFD, written here as EF BF BD, and the mark itself
  // is dropped.
  const struct {
    const char* name;
    // A std::string, since the UTF-16 case contains zero bytes and needs its explicit length of 6.
    // Some literals are split after an escape because a following A or B would be taken as another
    // hex digit.
    std::string bytes;
    std::uint32_t code_page;
    std::string text;
  } cases[] = {
      {"valid UTF-8 passes under any page", "NVIDIA 显卡", 936, "NVIDIA 显卡"},
      {"GBK Chinese adapter name", "NVIDIA \xCF\xD4\xBF\xA8", 936, "NVIDIA 显卡"},
      {"windows-1252", "Caf\xE9", 1252, "Café"},
      {"Shift_JIS", "\x83\x65\x83\x58\x83\x67", 932, "テスト"},
      {"UTF-16LE by its byte order mark", std::string("\xFF\xFE" "A\0\xFF\x00", 6), 936, "A\xC3\xBF"},
      {"UTF-8 byte order mark with a bad byte", "\xEF\xBB\xBFok\xFF", 936, "ok\xEF\xBF\xBD"},
      {"malformed GBK", "A\xFF" "B", 936, "A\xEF\xBF\xBD" "B"},
      {"unknown page reads UTF-8", "x\xC3", 65001, "x\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gpu::decode_console_output(c.bytes, c.code_page), c.text);
  }
}

// ---- DRM ---------------------------------------------------------------------------

struct FakeSys {
  // Declared before the sources, whose paths point into this folder; the tree exists as long as
  // the FakeSys does.
  TempDir dir;
  gpu::DetectionSources sources;
  // The DRM folder exists but is empty, and pci.ids is only named, not written. A test that wants
  // readable device names has to create it.
  FakeSys() {
    sources.drm_root = dir / "drm";
    sources.pci_ids = {dir / "pci.ids"};
    std::filesystem::create_directories(sources.drm_root);
  }
  // Lays out a card the way sysfs does: one value per file, with a line break at the end that the
  // scan must strip. Without `vram` the memory file is absent.
  void card(const std::string& name, const std::string& vendor, const std::string& device,
            std::optional<std::string> vram = std::nullopt) {
    const auto d = sources.drm_root / name / "device";
    write_file(d / "vendor", vendor + "\n");
    write_file(d / "device", device + "\n");
    if (vram) write_file(d / "mem_info_vram_total", *vram + "\n");
  }
};

TEST(DrmAdapters, BestCardByVendor) {
  FakeSys sys;
  // The Intel card is listed first but has the lower rank, so the AMD card must win on rank and
  // not on position.
  sys.card("card0", "0x8086", "0x4680");
  sys.card("card1", "0x1002", "0x73bf", "17163091968");
  // The connector and the render node carry NVIDIA ids on purpose: if the scan took either for a
  // card, it would outrank the AMD one and the test would fail.
  sys.card("card1-HDMI-A-1", "0x10de", "0x2684");  // a connector, not a card
  sys.card("renderD128", "0x10de", "0x2684");
  write_file(sys.sources.drm_root / "card2" / "uevent", "DRIVER=simpledrm\n");  // no PCI device
  // In pci.ids a vendor starts at the line's beginning, a device after one tab and a subsystem
  // after two. The subsystem line must not be mistaken for a device.
  write_file(sys.dir / "pci.ids",
             "# comment\n1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
             "\t\t1002 0e3a  Sub\n8086  Intel Corporation\n\t4680  AlderLake-S GT1\n");
  auto best = gpu::scan_drm_adapters(sys.sources);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->info.model, "AMD Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]");
  EXPECT_EQ(best->info.vendor, "AMD");
  EXPECT_EQ(best->info.backend, GpuBackend::Vulkan);
  // 17163091968 bytes / 1048576 = 16368 MiB.
  EXPECT_EQ(best->info.vramMb, 16368u);
}

TEST(DrmAdapters, NamesWithoutPciIds) {
  FakeSys sys;
  // Without pci.ids the name is built from the two ids. It then holds no Arc, so this card gets
  // the Cpu backend and ties with the unknown vendor's card.
  sys.card("card0", "0x8086", "0x56a0");
  sys.card("card3", "0x1234", "0x1111");
  auto best = gpu::scan_drm_adapters(sys.sources);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->info.model, "Intel [8086:56a0]") << "the earlier card wins a tie";
  EXPECT_EQ(best->info.backend, GpuBackend::Cpu);

  // An existing DRM folder without cards gives no adapter, not an empty record.
  FakeSys none;
  EXPECT_FALSE(gpu::scan_drm_adapters(none.sources).has_value());
}

// ---- detection with programs ---------------------------------------------------------

// Puts a folder first on PATH for the test's lifetime.
class PathPrefix {
 public:
  explicit PathPrefix(const std::filesystem::path& dir) {
    // The old value is copied into a string before setenv, since the pointer from getenv may not
    // stay valid after the variable changes.
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
  }
  ~PathPrefix() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// The execute bit is needed because the program is started directly as a file; the first line of
// the script names its interpreter.
void write_program(const std::filesystem::path& p, const std::string& script) {
  write_file(p, script);
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

// Answers two calls: the exact query arguments give the CSV line, no arguments give the banner.
// Any other arguments exit with 9, so a change to the command line in the detection code makes the
// test fail. The banner call also writes to stderr, which must not disturb the parsing.
void write_stub_nvidia_smi(const std::filesystem::path& dir) {
  write_program(dir / "nvidia-smi",
                "#!/bin/sh\n"
                "if [ \"$1\" = \"--query-gpu=name,memory.total,memory.free\" ] && "
                "[ \"$2\" = \"--format=csv,noheader,nounits\" ]; then\n"
                "  echo 'NVIDIA GeForce RTX 4090, 24576, 23012'\n  exit 0\nfi\n"
                "[ $# -eq 0 ] || exit 9\n"
                "echo '| NVIDIA-SMI 551.86       Driver Version: 551.86       CUDA Version: 12.4     |'\n"
                "echo 'noise on stderr' >&2\n");
}

TEST(GpuDetection, StubNvidiaSmiGivesTheNvidiaRecordAndItIsCached) {
  TempDir bin;
  write_stub_nvidia_smi(bin.path());
  PathPrefix path(bin.path());
  TestApp t;
  // The record joins both calls: model and memory come from the query, CUDA and driver versions
  // from the banner.
  const auto json = t.run(gpu::detect_gpu_json(t.app()));
  EXPECT_EQ(json.dump(),
            R"({"model":"NVIDIA GeForce RTX 4090","vramMb":24576,"vramAvailableMb":23012,"backend":"CudaV12",)"
            R"("vendor":"NVIDIA","cudaVersion":"12.4","driverVersion":"551.86"})");

  // With the stub gone a second detection could no longer get this answer from it, so the same
  // model must come from what was stored.
  std::filesystem::remove(bin / "nvidia-smi");
  EXPECT_EQ(t.run(gpu::detect_gpu_json(t.app()))["model"], "NVIDIA GeForce RTX 4090") << "served from the cache";
}

TEST(GpuDetection, NothingFoundGivesTheCpuRecord) {
  TempDir empty;
  FakeSys sys;
  // PATH is replaced here and not just prefixed, so that an nvidia-smi installed on the test
  // machine cannot be found. Together with the empty FakeSys this leaves detection without a
  // source.
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  const auto info = gpu::detect_gpu_blocking(sys.sources);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(info, state::GpuInfo::cpu_only());
  // The raw strings need the delimiter j because the model text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(gpu::gpu_info_json(info).dump(),
            R"j({"model":"CPU (No GPU detected)","vramMb":0,"vramAvailableMb":0,"backend":"Cpu",)j"
            R"j("vendor":"Unknown","cudaVersion":null,"driverVersion":null})j");
}

TEST(GpuDetection, FailingQueryFallsToDrmAndEnrichesNvidia) {
  TempDir bin;
  // Fails whatever the arguments, so both the query and the later version call go wrong.
  write_program(bin / "nvidia-smi", "#!/bin/sh\nexit 6\n");
  PathPrefix path(bin.path());
  FakeSys sys;
  sys.card("card0", "0x10de", "0x2684");
  // The failed query sends detection on to DRM, where vendor 0x10de is recognised as NVIDIA. The
  // version call that follows brings nothing, and the backend stays CudaV12.
  const auto info = gpu::detect_gpu_blocking(sys.sources);
  EXPECT_EQ(info.model, "NVIDIA [10de:2684]");
  EXPECT_EQ(info.backend, GpuBackend::CudaV12);
  EXPECT_FALSE(info.cudaVersion.has_value()) << "the plain run failed too";
}

TEST(ConsoleProgram, ExitCodesOutputAndTimeLimit) {
  TempDir bin;
  write_program(bin / "talk", "#!/bin/sh\necho \"$1 $2\"\necho err >&2\nexit 3\n");
  // With exec the sleep takes over the shell's process, so stopping the started program stops the
  // sleep as well.
  write_program(bin / "hang", "#!/bin/sh\nexec sleep 30\n");
  // A nonzero exit code is still a result, with code and output available; what goes to stderr
  // does not appear in `out`.
  auto talk = gpu::run_console_program((bin / "talk").string(), {"a b", "c;rm -rf x"}, 5s);
  ASSERT_TRUE(talk.has_value());
  EXPECT_EQ(talk->exit_code, 3);
  EXPECT_EQ(talk->out, "a b c;rm -rf x\n") << "arguments reach the program as they are, never a shell";

  // The bound of 5 s lies far above the 300 ms limit and far below the 30 s sleep, so it tolerates
  // a slow machine yet shows that the call did not wait for the program to finish.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(gpu::run_console_program((bin / "hang").string(), {}, 300ms).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A program that cannot be found gives no result, the same as one that ran out of time.
  EXPECT_FALSE(gpu::run_console_program("velmorastic-no-such-program", {}, 1s).has_value());
}

}  // namespace
