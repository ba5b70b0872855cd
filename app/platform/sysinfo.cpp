#include "platform/sysinfo.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

namespace tavrin {
namespace {

namespace fs = std::filesystem;

std::mutex& rootMu() {
  static std::mutex mu;
  return mu;
}

// Guarded by rootMu(). Empty means the real root.
std::string& rootOverride() {
  static std::string root;
  return root;
}

std::string systemRoot() {
  std::lock_guard lock(rootMu());
  return rootOverride();
}

fs::path under(const std::string& root, std::string_view rel) {
  return fs::path(root.empty() ? "/" : root) / rel;
}

// Whole small file, or nothing when it cannot be read. Files under /proc and /sys report size 0,
// so read by stream rather than by size.
std::optional<std::string> readSmallFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::optional<int64_t> parseInt(std::string_view s) {
  s = trim(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A clock-tick count of proc/stat or proc/<pid>/stat: far above any real one (centuries of ticks on
// thousands of processors), and low enough that the sums of a few cannot overflow.
std::optional<int64_t> parseTicks(std::string_view word) {
  constexpr int64_t kMaxTicks = int64_t{1} << 56;
  auto v = parseInt(word);
  if (!v || *v < 0 || *v > kMaxTicks) return std::nullopt;
  return v;
}

std::optional<int64_t> readInt(const fs::path& p) {
  auto text = readSmallFile(p);
  if (!text) return std::nullopt;
  return parseInt(*text);
}

// A kernel cpu list such as "0-3,8,10-11". Nothing for malformed text; absurd ranges are refused
// rather than expanded.
std::optional<std::set<int>> parseCpuList(std::string_view text) {
  constexpr int64_t kMaxCpu = 1 << 16;
  std::set<int> cpus;
  text = trim(text);
  if (text.empty()) return cpus;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = trim(text.substr(start, end - start));
    size_t dash = item.find('-');
    auto lo = parseInt(item.substr(0, dash));
    auto hi = dash == std::string_view::npos ? lo : parseInt(item.substr(dash + 1));
    if (!lo || !hi || *lo < 0 || *hi < *lo || *hi >= kMaxCpu) return std::nullopt;
    for (int64_t c = *lo; c <= *hi; ++c) cpus.insert(static_cast<int>(c));
    start = end + 1;
  }
  return cpus;
}

// "cpu12" -> 12; nothing for names such as "cpufreq" or "cpuidle".
std::optional<int> numberedName(const std::string& name, std::string_view prefix) {
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto v = parseInt(digits);
  if (!v || *v > 1 << 20) return std::nullopt;
  return static_cast<int>(*v);
}

// Numbered entries `prefix`N of a folder, in number order.
std::vector<std::pair<int, fs::path>> numberedEntries(const fs::path& dir,
                                                      std::string_view prefix) {
  std::vector<std::pair<int, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (auto n = numberedName(it->path().filename().string(), prefix)) {
      out.emplace_back(*n, it->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string lowerHexId(std::string_view text) {
  text = trim(text);
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  std::string id(text);
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool hex = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c));
  });
  return hex ? id : std::string();
}

// Vendor and device names for the wanted vendor:device pairs, looked up in one pass over pci.ids.
// Vendor lines are "vvvv  Name"; device lines below them "\tdddd  Name".
std::map<std::pair<std::string, std::string>, std::string> pciNames(
    const std::string& root, const std::set<std::pair<std::string, std::string>>& wanted) {
  std::map<std::pair<std::string, std::string>, std::string> names;
  if (wanted.empty()) return names;
  std::ifstream in(under(root, "usr/share/misc/pci.ids"));
  if (!in) in.open(under(root, "usr/share/hwdata/pci.ids"));
  if (!in) return names;
  std::set<std::string> vendors;
  for (const auto& w : wanted) vendors.insert(w.first);
  auto isId = [](std::string_view s) {
    return s.size() >= 6 &&
           std::all_of(s.begin(), s.begin() + 4,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
           s[4] == ' ' && s[5] == ' ';
  };
  std::string line, vendor, vendorName;
  while (std::getline(in, line)) {
    std::string_view l(line);
    if (l.empty() || l[0] == '#') continue;
    if (l[0] != '\t') {
      vendor.clear();
      if (isId(l) && vendors.count(lowerHexId(l.substr(0, 4)))) {
        vendor = lowerHexId(l.substr(0, 4));
        vendorName = std::string(trim(l.substr(6)));
      }
      continue;
    }
    if (vendor.empty() || l.size() < 2 || l[1] == '\t') continue;
    l.remove_prefix(1);
    if (!isId(l)) continue;
    auto key = std::make_pair(vendor, lowerHexId(l.substr(0, 4)));
    if (wanted.count(key)) names[key] = vendorName + " " + std::string(trim(l.substr(6)));
  }
  return names;
}

// The device's PCI address: PCI_SLOT_NAME of its uevent, else the name of the folder that the
// `device` link resolves to (sysfs names PCI devices by address). Empty when neither is known.
std::string pciAddressOf(const fs::path& dev) {
  if (auto uevent = readSmallFile(dev / "uevent")) {
    std::istringstream lines(*uevent);
    std::string line;
    constexpr std::string_view kKey = "PCI_SLOT_NAME=";
    while (std::getline(lines, line)) {
      if (line.starts_with(kKey))
        return std::string(trim(std::string_view(line).substr(kKey.size())));
    }
  }
  std::error_code ec;
  if (!fs::is_symlink(dev, ec)) return "";
  fs::path real = fs::canonical(dev, ec);
  return ec ? std::string() : real.filename().string();
}

// Local memory of a discrete Intel card in bytes: the xe driver's per-tile figure (summed over the
// tiles), else lmem_total_bytes that Intel's out-of-tree i915 puts on the card's own folder; 0
// when there is none.
int64_t intelLocalMemory(const fs::path& card, const fs::path& dev) {
  int64_t total = 0;
  for (const auto& [n, tile] : numberedEntries(dev, "tile")) {
    if (auto b = readInt(tile / "physical_vram_size_bytes"); b && *b > 0) total += *b;
  }
  if (total > 0) return total;
  for (const fs::path& p : {card / "lmem_total_bytes", dev / "lmem_total_bytes"}) {
    if (auto b = readInt(p); b && *b > 0) return *b;
  }
  return 0;
}

}  // namespace

void setSystemRootForTest(const std::string& root) {
  std::lock_guard lock(rootMu());
  rootOverride() = root;
}

namespace {

#if defined(__x86_64__)
constexpr std::string_view kBuildArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kBuildArch = "aarch64";
#elif defined(__arm__)
constexpr std::string_view kBuildArch = "armv7l";
#elif defined(__i386__)
constexpr std::string_view kBuildArch = "i686";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kBuildArch = "riscv64";
#else
constexpr std::string_view kBuildArch = "unknown";
#endif

// Guarded by rootMu(). Empty means the program's own.
std::string& archOverride() {
  static std::string arch;
  return arch;
}

}  // namespace

std::string processorArch() {
  std::lock_guard lock(rootMu());
  return archOverride().empty() ? std::string(kBuildArch) : archOverride();
}

void setProcessorArchForTest(const std::string& arch) {
  std::lock_guard lock(rootMu());
  archOverride() = arch;
}

MemoryFacts memoryMB() {
  MemoryFacts m;
  auto text = readSmallFile(under(systemRoot(), "proc/meminfo"));
  if (!text) return m;
  std::optional<int64_t> total, available, free;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key = trim(std::string_view(line).substr(0, colon));
    std::string_view value = trim(std::string_view(line).substr(colon + 1));
    if (value.ends_with("kB")) value = value.substr(0, value.size() - 2);
    auto kb = parseInt(value);
    if (!kb || *kb < 0) continue;
    if (key == "MemTotal") {
      total = kb;
    } else if (key == "MemAvailable") {
      available = kb;
    } else if (key == "MemFree") {
      free = kb;
    }
  }
  // Without a total the file is not trusted at all. Kibibytes to mebibytes.
  if (!total) return m;
  m.totalMB = *total >> 10;
  if (available) {
    m.availableMB = *available >> 10;
  } else if (free) {
    m.availableMB = *free >> 10;
  }
  return m;
}

int logicalProcessors() {
  std::string root = systemRoot();
  if (root.empty()) {
    // The mask may be wider than the default cpu_set_t on very large machines: grow until it fits.
    for (int n = 1024; n <= 1 << 16; n *= 2) {
      cpu_set_t* set = CPU_ALLOC(n);
      if (!set) break;
      size_t size = CPU_ALLOC_SIZE(n);
      CPU_ZERO_S(size, set);
      int rc = ::sched_getaffinity(0, size, set);
      int err = errno;
      int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
      CPU_FREE(set);
      if (rc == 0) return count;
      if (err != EINVAL) break;
    }
  }
  auto status = readSmallFile(under(root, "proc/self/status"));
  if (!status) return 0;
  std::istringstream lines(*status);
  std::string line;
  while (std::getline(lines, line)) {
    constexpr std::string_view kKey = "Cpus_allowed_list:";
    if (!line.starts_with(kKey)) continue;
    auto cpus = parseCpuList(std::string_view(line).substr(kKey.size()));
    return cpus ? static_cast<int>(cpus->size()) : 0;
  }
  return 0;
}

std::string cpuName() {
  auto text = readSmallFile(under(systemRoot(), "proc/cpuinfo"));
  if (!text) return "";
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (trim(std::string_view(line).substr(0, colon)) == "model name") {
      return std::string(trim(std::string_view(line).substr(colon + 1)));
    }
  }
  return "";
}

CoreTopology cpuTopology() {
  std::string root = systemRoot();
  fs::path cpuDir = under(root, "sys/devices/system/cpu");
  // Logical processors of each physical core, keyed by (package, core id). Offline processors have
  // no topology folder and are left out.
  std::map<std::pair<int64_t, int64_t>, std::vector<int>> cores;
  std::map<int, int64_t> maxFreq;
  for (const auto& [cpu, path] : numberedEntries(cpuDir, "cpu")) {
    auto pkg = readInt(path / "topology/physical_package_id");
    auto core = readInt(path / "topology/core_id");
    if (!pkg || !core) continue;
    cores[{*pkg, *core}].push_back(cpu);
    if (auto f = readInt(path / "cpufreq/cpuinfo_max_freq"); f && *f > 0) maxFreq[cpu] = *f;
  }
  CoreTopology t;
  t.physCores = static_cast<int>(cores.size());
  t.perfCores = t.physCores;
  if (cores.empty()) return t;

  // A kernel that knows the core types (hybrid Intel chips) lists the performance processors under
  // cpu_core and the efficient ones under cpu_atom: that decides, whatever the frequencies say.
  const fs::path coreList = under(root, "sys/devices/cpu_core/cpus");
  const fs::path atomList = under(root, "sys/devices/cpu_atom/cpus");
  std::error_code ec;
  if (fs::exists(coreList, ec) || fs::exists(atomList, ec)) {
    auto perf = parseCpuList(readSmallFile(coreList).value_or(""));
    if (!perf) return t;
    int fast = 0;
    for (const auto& [key, cpus] : cores) {
      if (std::any_of(cpus.begin(), cpus.end(), [&](int c) { return perf->count(c) > 0; })) {
        ++fast;
      }
    }
    if (fast > 0 && fast < t.physCores) t.perfCores = fast;
    return t;
  }

  // Otherwise classes by maximum frequency, only when every core reports one. Favoured cores of a
  // uniform chip boost a step or two higher than the rest (5.3 against 5.1 GHz): cores within
  // kSameClass of the fastest count as one class, so only a real gap (efficient cores, several
  // hundred MHz to GHz lower) makes the chip hybrid. kSameClass is in tenths of the fastest.
  constexpr int64_t kSameClass = 9;
  std::vector<int64_t> freqs;
  for (const auto& [key, cpus] : cores) {
    int64_t best = 0;
    for (int c : cpus) {
      auto it = maxFreq.find(c);
      if (it != maxFreq.end()) best = std::max(best, it->second);
    }
    if (best == 0) return t;
    freqs.push_back(best);
  }
  const int64_t top = *std::max_element(freqs.begin(), freqs.end());
  int fast = static_cast<int>(std::count_if(freqs.begin(), freqs.end(),
                                            [&](int64_t f) { return f * 10 >= top * kSameClass; }));
  if (fast < t.physCores) t.perfCores = fast;
  return t;
}

std::vector<DisplayDevice> displayDevices() {
  std::string root = systemRoot();
  std::vector<DisplayDevice> devices;
  for (const auto& [n, card] : numberedEntries(under(root, "sys/class/drm"), "card")) {
    fs::path dev = card / "device";
    std::error_code ec;
    if (!fs::exists(dev, ec)) continue;
    DisplayDevice d;
    if (auto v = readSmallFile(dev / "vendor")) d.vendorId = lowerHexId(*v);
    if (auto v = readSmallFile(dev / "device")) d.deviceId = lowerHexId(*v);
    d.pciAddress = pciAddressOf(dev);
    if (auto mem = readInt(dev / "mem_info_vram_total"); mem && *mem > 0) {
      d.memoryBytes = *mem;
    } else if (int64_t local = intelLocalMemory(card, dev); local > 0) {
      d.memoryBytes = local;
      d.localMemory = true;
    }
    fs::path driver = fs::read_symlink(dev / "driver", ec);
    if (!ec && !driver.filename().empty()) {
      auto version = readSmallFile(under(root, "sys/module") / driver.filename() / "version");
      if (version) d.driverVersion = std::string(trim(*version));
    }
    devices.push_back(std::move(d));
  }
  std::set<std::pair<std::string, std::string>> wanted;
  for (const auto& d : devices) {
    if (!d.vendorId.empty() && !d.deviceId.empty()) wanted.insert({d.vendorId, d.deviceId});
  }
  auto names = pciNames(root, wanted);
  for (auto& d : devices) {
    if (d.vendorId.empty()) continue;
    auto it = names.find({d.vendorId, d.deviceId});
    if (it != names.end()) {
      d.name = it->second;
    } else if (d.deviceId.empty()) {
      d.name = fmt::format("PCI device {}", d.vendorId);
    } else {
      d.name = fmt::format("PCI device {}:{}", d.vendorId, d.deviceId);
    }
  }
  return devices;
}

Result<CpuTimes> parseCpuTimes(std::string_view stat) {
  const Error malformed = Error::invalid("malformed cpu line in proc/stat");
  std::optional<CpuTimes> times;
  int processors = 0;
  while (!stat.empty()) {
    size_t end = stat.find('\n');
    std::string_view line = stat.substr(0, end);
    stat = end == std::string_view::npos ? std::string_view() : stat.substr(end + 1);
    std::istringstream words{std::string(line)};
    std::string name;
    words >> name;
    if (numberedName(name, "cpu")) {
      ++processors;
      continue;
    }
    if (name != "cpu" || times) continue;
    // user nice system idle iowait irq softirq steal guest guest_nice; older kernels stop early.
    std::vector<int64_t> f;
    for (std::string word; words >> word;) {
      auto v = parseTicks(word);
      if (!v) return fail(malformed);
      f.push_back(*v);
    }
    if (f.size() < 4) return fail(malformed);
    f.resize(std::max<size_t>(f.size(), 8), 0);
    CpuTimes t;
    t.busy = f[0] + f[1] + f[2] + f[5] + f[6] + f[7];  // guest time is counted in user and nice
    t.total = t.busy + f[3] + f[4];
    times = t;
  }
  if (!times) return fail(Error::invalid("no cpu line in proc/stat"));
  if (processors == 0) return fail(Error::invalid("no processor lines in proc/stat"));
  times->processors = processors;
  return *times;
}

Result<CpuTimes> readCpuTimes() {
  auto text = readSmallFile(under(systemRoot(), "proc/stat"));
  if (!text) return fail(Error::io("reading proc/stat"));
  return parseCpuTimes(*text);
}

Result<int64_t> processCpuTicks(int pid) {
  auto text = readSmallFile(under(systemRoot(), fmt::format("proc/{}/stat", pid)));
  if (!text || text->empty()) return fail(Error::notFound(fmt::format("no process {}", pid)));
  const Error malformed = Error::invalid(fmt::format("malformed proc/{}/stat", pid));
  // "pid (comm) state ...": the name may hold blanks and parentheses, so the fields start after
  // the last ')'. utime and stime are the 14th and 15th fields, the 12th and 13th after it.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return fail(malformed);
  std::istringstream words(text->substr(close + 1));
  std::vector<std::string> f;
  for (std::string word; f.size() < 13 && words >> word;) f.push_back(word);
  if (f.size() < 13) return fail(malformed);
  auto user = parseTicks(f[11]);
  auto system = parseTicks(f[12]);
  if (!user || !system) return fail(malformed);
  return *user + *system;
}

}  // namespace tavrin
