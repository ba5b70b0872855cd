#include "tests/support/voice_fakes.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <fstream>

#include "base/ids.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFiles[3] = {"sherpa-onnx-v1.13.7-linux-x64-shared.tar.bz2",
                                   "kokoro-multi-lang-v1_0.tar.bz2",
                                   "sherpa-onnx-moonshine-base-en-int8.tar.bz2"};
constexpr const char* kTags[3] = {"v1.13.7", "tts-models", "asr-models"};
constexpr const char* kFolders[3] = {"engine", "kokoro", "moonshine"};

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string script(const char* name) {
  return readWhole(std::string(TAVRIN_TEST_SOURCE_DIR) + "/tests/support/voice/" + name);
}

// "bytes=a-b" or "bytes=a-" against a file of `size` bytes; false without a usable range.
bool parseRange(const std::string& v, int64_t size, int64_t& a, int64_t& b) {
  if (!v.starts_with("bytes=")) return false;
  const size_t dash = v.find('-');
  if (dash == std::string::npos) return false;
  if (std::from_chars(v.data() + 6, v.data() + dash, a).ec != std::errc()) return false;
  b = size - 1;
  if (dash + 1 < v.size()) std::from_chars(v.data() + dash + 1, v.data() + v.size(), b);
  b = std::min(b, size - 1);
  return a >= 0 && a <= b;
}

}  // namespace

std::vector<ArchiveItem> voiceArchiveItems(int index, const VoiceLayout& layout,
                                           const std::string& engineTop) {
  std::vector<ArchiveItem> items;
  if (index == 0) {
    const std::string& top = engineTop;
    items.push_back({top + "/", "", ArchiveItem::kDir});
    items.push_back(
        {top + "/bin/sherpa-onnx-offline-tts", script("fake_tts.py"), ArchiveItem::kFile, 0755});
    items.push_back(
        {top + "/bin/sherpa-onnx-offline", script("fake_asr.py"), ArchiveItem::kFile, 0755});
    items.push_back({top + "/lib/libsherpa-onnx-c-api.so", ""});
  } else if (index == 1) {
    const std::string top = kFakeKokoroTop;
    items.push_back({top + "/", "", ArchiveItem::kDir});
    for (const char* f : {"model.onnx", "voices.bin", "tokens.txt", "espeak-ng-data/phontab"}) {
      items.push_back({top + "/" + f, ""});
    }
    if (!layout.englishLexicon.empty()) {
      items.push_back({top + "/lexicon-us-en.txt", layout.englishLexicon});
    }
    if (layout.chineseLexicon) items.push_back({top + "/lexicon-zh.txt", "中 zh ong1\n"});
    if (layout.dict) items.push_back({top + "/dict/jieba.dict.utf8", ""});
  } else {
    const std::string top = kFakeMoonTop;
    items.push_back({top + "/", "", ArchiveItem::kDir});
    std::vector<std::string> files = {"preprocess.onnx", "uncached_decode.int8.onnx",
                                      "cached_decode.int8.onnx", "tokens.txt"};
    if (layout.anyEncoder) files.push_back(layout.int8Encoder ? "encode.int8.onnx" : "encode.onnx");
    for (const auto& f : files) items.push_back({top + "/" + f, ""});
  }
  return items;
}

std::vector<ArchiveItem> hostileVoiceItems() {
  return {
      {"../x-escaped", "escaped"},
      {"a..b/f", "dots"},
      {"/abs/f", "absolute"},
      {"passwd", "/etc/passwd", ArchiveItem::kSymlink},
      {"hard", "/etc/hostname", ArchiveItem::kHardlink},
      {"fifo", "", ArchiveItem::kFifo},
  };
}

std::string tarBz2Bytes(const std::vector<ArchiveItem>& items) {
  const fs::path path = fs::temp_directory_path() / ("tavrin-test-arc-" + newID() + ".tar.bz2");
  std::string bytes;
  if (writeArchive(path.string(), ArchiveFormat::kTarBz2, items)) bytes = readWhole(path.string());
  std::error_code ec;
  fs::remove(path, ec);
  return bytes;
}

bool layVoiceFolder(const std::string& dir, const VoiceLayout& layout) {
  for (int i = 0; i < 3; ++i) {
    const fs::path base = fs::path(dir) / kFolders[i];
    for (const ArchiveItem& it : voiceArchiveItems(i, layout)) {
      const fs::path p = base / it.name;
      std::error_code ec;
      if (it.kind == ArchiveItem::kDir) {
        fs::create_directories(p, ec);
        continue;
      }
      fs::create_directories(p.parent_path(), ec);
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out << it.data;
      if (!out) return false;
      out.close();
      fs::permissions(p, fs::perms(0755), ec);
    }
  }
  return true;
}

std::string fakeTtsPath(const std::string& dir) {
  return dir + "/engine/" + kFakeEngineTop + "/bin/sherpa-onnx-offline-tts";
}
std::string fakeAsrPath(const std::string& dir) {
  return dir + "/engine/" + kFakeEngineTop + "/bin/sherpa-onnx-offline";
}
std::string fakeKokoroDir(const std::string& dir) { return dir + "/kokoro/" + kFakeKokoroTop; }
std::string fakeMoonDir(const std::string& dir) { return dir + "/moonshine/" + kFakeMoonTop; }

FakeVoiceRelease::FakeVoiceRelease(const VoiceLayout& layout) : layout_(layout) {
  for (int i = 0; i < 3; ++i) plain_[i] = tarBz2Bytes(voiceArchiveItems(i, layout));
  auto hostile = hostileVoiceItems();
  for (auto& it : voiceArchiveItems(0, layout)) hostile.push_back(it);
  hostileEngine_ = tarBz2Bytes(hostile);
  armEngine_ = tarBz2Bytes(voiceArchiveItems(0, layout, kFakeArmEngineTop));
  for (int i = 0; i < 3; ++i) {
    fake.route("*", fmt::format("/k2-fsa/sherpa-onnx/releases/download/{}/{}", kTags[i], kFiles[i]),
               [this, i](const FakeRequest& r) { return answer(i, false, r); });
  }
  fake.route("*", fmt::format("/k2-fsa/sherpa-onnx/releases/download/{}/{}", kTags[0],
                              kFakeArmEngineFile),
             [this](const FakeRequest& r) { return answer(0, true, r); });
  (void)fake.start();
}

FakeVoiceRelease::~FakeVoiceRelease() { fake.stop(); }

void FakeVoiceRelease::setHostile(bool on) {
  std::lock_guard lock(mu_);
  hostile_ = on;
}
void FakeVoiceRelease::setTruncated(bool on) {
  std::lock_guard lock(mu_);
  truncated_ = on;
}
void FakeVoiceRelease::setMissing(int index) {
  std::lock_guard lock(mu_);
  missing_ = index;
}
void FakeVoiceRelease::setHangAfter(long bytes) {
  std::lock_guard lock(mu_);
  hangAfter_ = bytes;
}

void FakeVoiceRelease::setBreakAfter(long bytes) {
  std::lock_guard lock(mu_);
  breakAfter_ = bytes;
  broken_ = false;
}

std::string FakeVoiceRelease::archive(int index) const {
  std::lock_guard lock(mu_);
  if (index != 0) return plain_[index];
  std::string a = hostile_ ? hostileEngine_ : plain_[0];
  if (truncated_) a.resize(a.size() / 2);
  return a;
}

std::vector<FakeRequest> FakeVoiceRelease::dataRequests(int index) const {
  return dataRequests(std::string(kFiles[index]));
}

std::vector<FakeRequest> FakeVoiceRelease::dataRequests(const std::string& file) const {
  std::vector<FakeRequest> out;
  for (auto& r : fake.requests()) {
    if (r.method == "GET" && r.path.ends_with("/" + file) &&
        r.header("Range") != "bytes=0-0") {
      out.push_back(r);
    }
  }
  return out;
}

FakeReply FakeVoiceRelease::answer(int index, bool arm, const FakeRequest& r) {
  const bool probe = r.header("Range") == "bytes=0-0";
  long hangAfter = 0;
  long cutAfter = -1;
  {
    std::lock_guard lock(mu_);
    if (index == missing_) {
      FakeReply none = FakeReply::text(404, "Not Found");
      none.chunked = true;
      return none;
    }
    hangAfter = hangAfter_;
    if (r.method == "GET" && !probe && breakAfter_ >= 0) {
      if (broken_) {
        FakeReply down = FakeReply::text(503, "Service Unavailable");
        down.chunked = true;  // as built: the server library would answer a Range with 416
        return down;
      }
      broken_ = true;
      cutAfter = breakAfter_;
    }
  }
  std::string bytes = archive(index);
  if (arm) {
    std::lock_guard lock(mu_);
    bytes = armEngine_;
    if (truncated_) bytes.resize(bytes.size() / 2);
  }
  if (r.method == "HEAD") return FakeReply::text(200, bytes, "application/octet-stream");
  const auto size = static_cast<int64_t>(bytes.size());
  FakeReply rep;
  rep.contentType = "application/octet-stream";
  // Sent chunked exactly as built: the server library would apply Range itself to a body of
  // known length.
  rep.chunked = true;
  int64_t a = 0, b = size - 1;
  std::string body;
  if (parseRange(r.header("Range"), size, a, b)) {
    rep.status = 206;
    rep.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", a, b, size));
    body = bytes.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1));
  } else {
    rep.status = 200;
    body = bytes;
  }
  rep.dropAfter = cutAfter;
  if (!probe && hangAfter >= 0 && static_cast<size_t>(hangAfter) < body.size()) {
    body.resize(static_cast<size_t>(hangAfter));
    rep.hang = true;
  }
  rep.pieces.push_back({std::chrono::milliseconds(0), std::move(body)});
  return rep;
}

}  // namespace tavrin
