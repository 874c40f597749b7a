// Reading adapter descriptions: names, nvidia-smi, wmic, CIM and DRM.

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/text.h"
#include "gpu/gpu.h"

namespace gpu {

namespace fs = std::filesystem;

namespace {

// Changes only the bytes A to Z, so multi-byte UTF-8 text passes through intact and can still be
// searched for.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A decimal with an optional leading "+", within T.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  // The limit passed in is T's maximum, so the narrowing cast cannot lose bits.
  const auto v = core::unsigned_decimal(s, std::numeric_limits<T>::max());
  return v ? std::optional<T>(static_cast<T>(*v)) : std::nullopt;
}

// Keeps empty fields and returns at least one: "a,,b" gives "a", "", "b", and "" gives one empty
// field. The results are views into s, so its text must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The fallback covers only a row that is too short; a column that is present but empty comes back
// empty.
std::string_view field(const std::vector<std::string_view>& fields, std::size_t i, std::string_view absent) {
  return i < fields.size() ? fields[i] : absent;
}

// The strict comparison lets the first of equal ranks stay, so the order in which callers offer
// adapters matters. An empty candidate changes nothing.
void keep_better(std::optional<AdapterCandidate>& best, std::optional<AdapterCandidate> c) {
  if (c && (!best || c->rank > best->rank)) best = std::move(c);
}

std::string_view without_line_end(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<AdapterCandidate> classify_adapter(std::string_view name, std::uint64_t adapter_ram_bytes) {
  const std::string n = ascii_lower(name);
  // Tested before the vendors, so a virtual adapter is dropped even when its name also contains
  // "nvidia" or "amd".
  if (contains(n, "microsoft basic") || contains(n, "基本显示适配") || contains(n, "virtual")) return std::nullopt;
  AdapterCandidate c;
  if (contains(n, "nvidia")) {
    c = {3, {}};
    c.info.vendor = "NVIDIA";
    c.info.backend = state::GpuBackend::CudaV12;
  } else if (contains(n, "amd") || contains(n, "radeon")) {
    c = {2, {}};
    c.info.vendor = "AMD";
    c.info.backend = state::GpuBackend::Vulkan;
  } else if (contains(n, "intel") && contains(n, "arc")) {
    c = {2, {}};
    c.info.vendor = "Intel";
    c.info.backend = state::GpuBackend::Vulkan;
  } else {
    // Intel adapters without "arc" in the name land here too, so they get the CPU backend and lose
    // to a ranked card.
    c = {1, {}};
    c.info.vendor = "Unknown";
    c.info.backend = state::GpuBackend::Cpu;
  }
  // The name keeps its original spelling; the lower-case copy serves matching only.
  c.info.model = std::string(name);
  // Bytes to MiB: 8589934592 >> 20 is 8192. These sources give no free figure, so available starts
  // equal to the total.
  c.info.vramMb = c.info.vramAvailableMb = static_cast<std::uint32_t>(adapter_ram_bytes >> 20);
  return c;
}

std::optional<state::GpuInfo> parse_nvidia_smi_query(std::string_view text) {
  // Only the first line counts, so with several NVIDIA cards the first one listed is used.
  const std::string_view line = core::trim_unicode_space(without_line_end(text.substr(0, text.find('\n'))));
  if (line.empty()) return std::nullopt;
  const auto fields = split(line, ',');
  const std::string_view name = core::trim_unicode_space(fields[0]);
  if (name.empty()) return std::nullopt;
  auto mib = [&](std::size_t i) {
    // A missing or non-numeric column becomes 0 and does not reject the adapter.
    return parse_unsigned<std::uint32_t>(core::trim_unicode_space(field(fields, i, "0"))).value_or(0);
  };
  state::GpuInfo info;
  info.model = std::string(name);
  info.vendor = "NVIDIA";
  info.vramMb = mib(1);
  const std::uint32_t free_mb = mib(2);
  // A free figure of 0 is treated as unknown and replaced by the total: "X, 12288, 0" reports
  // 12288 available.
  info.vramAvailableMb = free_mb == 0 ? info.vramMb : free_mb;
  info.backend = state::GpuBackend::CudaV12;
  return info;
}

std::optional<AdapterCandidate> parse_wmic_output(std::string_view text) {
  std::optional<std::size_t> name_at, ram_at;
  std::optional<AdapterCandidate> best;
  for (std::string_view raw : split(text, '\n')) {
    const std::string_view line = core::trim_unicode_space(without_line_end(raw));
    if (line.empty()) continue;
    const auto fields = split(line, ',');
    // Lines are skipped until one names all three columns. Positions come from that header:
    // "Node,AdapterRAM,DriverVersion,Name" gives ram_at 1 and name_at 3. DriverVersion only helps
    // to recognise the header.
    if (!name_at) {
      std::optional<std::size_t> n, r;
      bool driver = false;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string f = ascii_lower(fields[i]);
        if (f == "name") n = i;
        if (f == "adapterram") r = i;
        if (f == "driverversion") driver = true;
      }
      // Both positions are set together, so a filled name_at also means that ram_at may be
      // dereferenced below.
      if (n && r && driver) name_at = n, ram_at = r;
      continue;
    }
    const std::string_view name = core::trim_unicode_space(field(fields, *name_at, ""));
    if (name.empty()) continue;
    const auto ram = parse_unsigned<std::uint64_t>(core::trim_unicode_space(field(fields, *ram_at, "0"))).value_or(0);
    keep_better(best, classify_adapter(name, ram));
  }
  return best;
}

std::optional<AdapterCandidate> parse_cim_adapter(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto name_it = value.find("Name");
  if (name_it == value.end() || !name_it->is_string()) return std::nullopt;
  const std::string_view name = core::trim_unicode_space(name_it->get_ref<const std::string&>());
  if (name.empty()) return std::nullopt;
  std::uint64_t ram = 0;
  if (auto it = value.find("AdapterRAM"); it != value.end()) {
    // The size may arrive as a number or as a decimal string. A negative, null or unreadable one
    // leaves 0, and the adapter is still classified by its name.
    if (it->is_number_unsigned()) {
      ram = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      ram = static_cast<std::uint64_t>(it->get<std::int64_t>());
    } else if (it->is_string()) {
      ram = parse_unsigned<std::uint64_t>(core::trim_unicode_space(it->get_ref<const std::string&>())).value_or(0);
    }
  }
  return classify_adapter(name, ram);
}

std::optional<AdapterCandidate> parse_cim_output(std::string_view text) {
  // Parsing runs with exceptions off; malformed text yields a discarded value, not a throw.
  const auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  if (value.is_object()) return parse_cim_adapter(value);
  std::optional<AdapterCandidate> best;
  if (value.is_array()) {
    for (const auto& element : value) keep_better(best, parse_cim_adapter(element));
  }
  return best;
}

std::optional<std::string> extract_smi_value(std::string_view text, std::string_view key) {
  // Takes the first occurrence of the key. With "CUDA Version: 12.4  |" the search finds the key,
  // the colon is skipped, and the scan below stops after "12.4".
  const auto at = text.find(std::string(key) + ":");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = core::trim_unicode_space(text.substr(at + key.size() + 1));
  if (rest.empty()) return std::nullopt;
  // The value runs up to the first white-space character.
  std::size_t end = 0;
  // Steps by whole characters, since white space may be multi-byte in UTF-8; a character that
  // trims to nothing is white space. rest is already trimmed, so the value has at least one
  // character.
  while (end < rest.size()) {
    const std::size_t len = core::utf8_char_length(rest, end);
    if (core::trim_unicode_space(rest.substr(end, len)).empty()) break;
    end += len;
  }
  return std::string(rest.substr(0, end));
}

// Overwrites both versions and the backend on each call, so values from an earlier call do not
// linger.
void apply_smi_versions(state::GpuInfo& info, const std::optional<std::string>& plain_smi_output) {
  if (!plain_smi_output) {
    info.cudaVersion.reset();
    info.driverVersion.reset();
    info.backend = state::GpuBackend::CudaV12;
    return;
  }
  info.cudaVersion = extract_smi_value(*plain_smi_output, "CUDA Version");
  info.driverVersion = extract_smi_value(*plain_smi_output, "Driver Version");
  info.backend = state::GpuBackend::CudaV12;
  if (info.cudaVersion) {
    std::string_view v = *info.cudaVersion;
    // std::from_chars does not accept a leading plus sign.
    if (v.starts_with('+')) v.remove_prefix(1);
    float major_minor = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), major_minor);
    // Only a version that parses completely can lower the backend: "11.8" selects Vulkan, while
    // "12.4", "N/A" or a missing version keep CudaV12.
    if (ec == std::errc{} && end == v.data() + v.size() && major_minor < 12.0f) {
      info.backend = state::GpuBackend::Vulkan;
    }
  }
}

// ---- DRM ------------------------------------------------------------------------

namespace {

std::optional<std::string> read_trimmed(const fs::path& p) {
  auto text = core::read_file(p);
  if (!text) return std::nullopt;
  return std::string(core::trim_ascii(*text));
}

// "0x10de" → "10de".
std::optional<std::string> pci_id(const fs::path& p) {
  auto v = read_trimmed(p);
  // Requires "0x" plus four characters. Lower case makes the id comparable with the short_vendor
  // keys and the lower-cased ids from the names file.
  if (!v || v->size() != 6 || !v->starts_with("0x")) return std::nullopt;
  return ascii_lower(v->substr(2));
}

// The fields are filled independently: a known vendor with an unlisted device has only the first.
struct PciNames {
  std::optional<std::string> vendor;
  std::optional<std::string> device;
};

// Vendor lines start with the id; device lines with a tab and the id; two
// blanks separate id and name.
PciNames lookup_pci_names(const std::vector<fs::path>& files, const std::string& vendor, const std::string& device) {
  // The first file that opens decides, even when it lacks the ids; later paths are tried only when
  // earlier ones cannot be opened.
  for (const auto& file : files) {
    std::ifstream in(file);
    if (!in) continue;
    PciNames names;
    std::string line;
    bool in_vendor = false;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] != '\t') {
        // The next vendor line closes the wanted block, so a device id listed under another vendor
        // cannot match.
        if (in_vendor) break;
        // For "10de  NVIDIA Corporation" the id is characters 0 to 3, the blanks are 4 and 5, and
        // the name starts at 6. The size test comes first, so the name is never empty.
        if (line.size() > 6 && ascii_lower(line.substr(0, 4)) == vendor && line.compare(4, 2, "  ") == 0) {
          names.vendor = line.substr(6);
          in_vendor = true;
        }
      } else if (in_vendor && line.size() > 7 && line[1] != '\t' && ascii_lower(line.substr(1, 4)) == device &&
                 line.compare(5, 2, "  ") == 0) {
        names.device = line.substr(7);
        break;
      }
    }
    return names;
  }
  return {};
}

// A short vendor word first, so that classify_adapter sees the vendor
// whatever the device is called.
std::string adapter_name(const DetectionSources& sources, const std::string& vendor, const std::string& device) {
  static const std::map<std::string, std::string> short_vendor = {
      {"10de", "NVIDIA"}, {"1002", "AMD"}, {"8086", "Intel"}};
  const PciNames names = lookup_pci_names(sources.pci_ids, vendor, device);
  std::string out;
  // Without a names file, vendor 1af4 and device 1050 give "PCI 1af4 [1af4:1050]", so the adapter
  // still has a usable name.
  if (auto it = short_vendor.find(vendor); it != short_vendor.end()) out = it->second;
  else out = names.vendor.value_or("PCI " + vendor);
  out += " ";
  out += names.device.value_or(fmt::format("[{}:{}]", vendor, device));
  return out;
}

// Accepts "card0" but not "card", connector entries such as "card0-HDMI-A-1" or "renderD128". The
// digits-only rule also means std::stoul always finds a number to read.
bool is_card_entry(const std::string& name) {
  return name.size() > 4 && name.starts_with("card") &&
         std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<AdapterCandidate> scan_drm_adapters(const DetectionSources& sources) {
  // Directory order is unspecified. Sorting by number puts card2 before card10 and makes the
  // lowest-numbered card win among equal ranks.
  std::map<unsigned long, fs::path> cards;  // by card number
  std::error_code ec;
  // The error_code overloads make a missing or unreadable root end the loop instead of throwing.
  for (fs::directory_iterator it(sources.drm_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_card_entry(name)) cards.emplace(std::stoul(name.substr(4)), it->path());
  }
  std::optional<AdapterCandidate> best;
  for (const auto& [number, card] : cards) {
    const auto vendor = pci_id(card / "device" / "vendor");
    if (!vendor) continue;  // not a PCI adapter (e.g. a boot framebuffer)
    // An unreadable device id does not discard the card, because the vendor alone decides its
    // rank.
    const auto device = pci_id(card / "device" / "device").value_or("0000");
    std::uint64_t vram = 0;
    // The file holds a byte count; where it does not exist the size stays 0.
    if (auto total = read_trimmed(card / "device" / "mem_info_vram_total")) {
      vram = parse_unsigned<std::uint64_t>(*total).value_or(0);
    }
    keep_better(best, classify_adapter(adapter_name(sources, *vendor, device), vram));
  }
  return best;
}

}  // namespace gpu
