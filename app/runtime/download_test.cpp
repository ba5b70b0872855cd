#include "runtime/download.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/data_dir.h"
#include "platform/rw_file.h"
#include "runtime/download_internal.h"
#include "tests/support/fakehttp.h"
#include "tests/support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;

std::string makeContent(int64_t n, uint64_t seed = 1) {
  std::string s(static_cast<size_t>(n), '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

std::string sha256Hex(std::string_view data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string hex;
  for (unsigned char b : d) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::error_code ec;
  std::string s(static_cast<size_t>(fs::file_size(path, ec)), '\0');
  if (ec) return {};
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(f.gcount()));
  return s;
}

// Prints the error of a failed call.
testing::AssertionResult ok(const Result<void>& r) {
  if (r) return testing::AssertionSuccess();
  return testing::AssertionFailure() << r.error().message();
}

// "bytes=a-b" of a request; nullopt without a Range header.
std::optional<std::pair<int64_t, int64_t>> rangeOf(const FakeRequest& r) {
  std::string v = r.header("Range");
  if (!v.starts_with("bytes=")) return std::nullopt;
  size_t dash = v.find('-');
  int64_t a = 0, b = 0;
  std::from_chars(v.data() + 6, v.data() + dash, a);
  std::from_chars(v.data() + dash + 1, v.data() + v.size(), b);
  return std::make_pair(a, b);
}

// Switches of FakeHub.
struct HubOptions {
  bool ranges = true;      // honour Range
  bool sendSize = true;    // X-Linked-Size
  bool sendEtag = true;    // X-Linked-Etag
  std::string etag;        // its value; empty: the quoted true digest
  int redirects = 1;       // hops from the file's address to the storage link
  size_t pieceBytes = 256 * 1024;
  std::chrono::milliseconds pieceDelay{0};  // per piece: throttles every answer
  long dropAfter = -1;     // every data answer is cut after this many bytes
  int shiftedAnswers = 0;  // this many 206 answers start one byte later (and say so)
  int longerAnswers = 0;   // this many 206 answers carry 4 KiB more than asked
  int fullAnswers = 0;     // this many range requests past byte 0 get 200 and the whole file
  int64_t expireAfter = -1;  // the first link expires once this many bytes went out with it
  long hangAfter = -1;     // every data answer holds the connection after this many bytes
};

// A model hub on FakeHttp. The file's address (/hf/f.bin) answers HEAD and GET with a redirect,
// carrying X-Linked-Size and X-Linked-Etag, towards a signed storage link (/cdn/f.bin?sig=N)
// that refuses HEAD (403) and serves GET with byte ranges. Switches make it misbehave.
class FakeHub {
 public:

  ~FakeHub() { fake.stop(); }  // before the content the handlers read goes
  explicit FakeHub(std::string content, HubOptions o = {}) : content_(std::move(content)), o_(o) {
    fake.route("*", "/hf/*", [this](const FakeRequest& r) { return hop(r, 0); });
    fake.route("*", "/hop/*", [this](const FakeRequest& r) {
      return hop(r, std::atoi(r.path.substr(5).c_str()));
    });
    fake.route("*", "/cdn/*", [this](const FakeRequest& r) { return data(r); });
    EXPECT_TRUE(fake.start());
  }

  std::string url() const { return fake.baseURL() + "/hf/f.bin?download=true"; }
  const std::string& content() const { return content_; }
  std::string digest() const { return sha256Hex(content_); }

  void setOptions(const HubOptions& o) {
    std::lock_guard lock(mu_);
    o_ = o;
  }
  // Body bytes put into data answers since the last reset.
  int64_t served() const { return served_; }
  void resetServed() { served_ = 0; }

  // The data requests (GET on the storage host) in arrival order.
  std::vector<FakeRequest> dataRequests() const {
    std::vector<FakeRequest> out;
    for (auto& r : fake.requests()) {
      if (r.method == "GET" && r.path.starts_with("/cdn/") && r.header("Range") != "bytes=0-0") {
        out.push_back(r);
      }
    }
    return out;
  }

  FakeHttp fake;

 private:
  FakeReply hop(const FakeRequest& r, int n) {
    std::lock_guard lock(mu_);
    FakeReply rep = FakeReply::text(302, "");
    std::string next = n + 1 < o_.redirects ? fmt::format("/hop/{}", n + 1)
                                            : fmt::format("/cdn/f.bin?sig={}", sig_);
    rep.headers.emplace_back("Location", next);
    if (n == 0 && o_.sendSize) {
      rep.headers.emplace_back("X-Linked-Size", std::to_string(content_.size()));
    }
    if (n == 0 && o_.sendEtag) {
      rep.headers.emplace_back("X-Linked-Etag",
                               o_.etag.empty() ? "\"" + sha256Hex(content_) + "\"" : o_.etag);
    }
    (void)r;
    return rep;
  }

  FakeReply data(const FakeRequest& r) {
    if (r.method == "HEAD") return FakeReply::text(403, "");  // signed links refuse HEAD
    std::lock_guard lock(mu_);
    if (r.param("sig") != std::to_string(sig_)) {
      FakeReply expired = FakeReply::text(403, "link expired");
      expired.chunked = true;  // (see below)
      return expired;
    }
    auto size = static_cast<int64_t>(content_.size());
    auto range = o_.ranges ? rangeOf(r) : std::nullopt;
    // The downloader's probe of byte 0 gets a plain answer: the switches aim at the data.
    const bool probe = range && range->first == 0 && range->second == 0;
    FakeReply rep;
    rep.contentType = "application/octet-stream";
    // Chunked answers go out exactly as built here: the server library applies Range itself
    // to bodies of known length, which would hide the switches below.
    rep.chunked = true;
    if (!probe && range && range->first > 0 && o_.fullAnswers > 0) {
      --o_.fullAnswers;
      range.reset();
    }
    std::string all;
    if (!range) {
      rep.status = 200;
      all = content_;
    } else {
      int64_t a = range->first, b = std::min(range->second, size - 1);
      if (!probe && o_.shiftedAnswers > 0) {
        --o_.shiftedAnswers;
        a = std::min(a + 1, b);
      }
      rep.status = 206;
      rep.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", a, b, size));
      int64_t want = b - a + 1;
      if (!probe && o_.hangAfter >= 0) want = std::min<int64_t>(want, o_.hangAfter);
      all = content_.substr(static_cast<size_t>(a), static_cast<size_t>(want));
      if (!probe && o_.longerAnswers > 0) {
        --o_.longerAnswers;
        all += std::string(4096, 'X');
      }
    }
    long cut = probe ? -1 : o_.dropAfter;
    if (!probe && o_.expireAfter >= 0 && sig_ == 1) {
      int64_t left = o_.expireAfter - sentWithSig_;
      if (static_cast<int64_t>(all.size()) >= left) {
        cut = static_cast<long>(std::max<int64_t>(left, 0));
        ++sig_;  // later requests with the old link get 403
      }
    }
    int64_t goes = cut >= 0 ? std::min<int64_t>(cut, static_cast<int64_t>(all.size()))
                            : static_cast<int64_t>(all.size());
    served_ += goes;
    if (!probe) sentWithSig_ += goes;
    rep.dropAfter = cut;
    if (!probe && o_.hangAfter >= 0) {
      all.resize(std::min(all.size(), static_cast<size_t>(o_.hangAfter)));
      rep.hang = true;
    }
    for (size_t i = 0; i < all.size(); i += o_.pieceBytes) {
      rep.pieces.push_back({probe ? 0ms : o_.pieceDelay, all.substr(i, o_.pieceBytes)});
    }
    if (rep.pieces.empty()) rep.pieces.push_back({});
    return rep;
  }

  std::string content_;
  std::mutex mu_;
  HubOptions o_;             // guarded by mu_
  int sig_ = 1;           // guarded by mu_
  int64_t sentWithSig_ = 0;  // guarded by mu_
  std::atomic<int64_t> served_{0};
};

class DownloadTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TAVRIN_HOME", home.path().c_str(), 1);
    for (const char* v : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(v);
    }
    opts.pace.retryFirst = 5ms;
    opts.pace.retryStep = 5ms;
    opts.pace.tick = 50ms;
    opts.pace.saveEvery = 100ms;
    opts.pace.headerTimeout = 10s;
    dest = home.file("f.bin");
  }

  Result<void> get(FakeHub& hub, int64_t size = 0, const Context& ctx = Context()) {
    return download(ctx, hub.url(), dest, size, progress, "f.bin", opts);
  }
  bool exists(const std::string& p) const { return fs::exists(p); }

  TempDir home;
  std::string dest;
  Progress progress;
  DownloadOptions opts;
};

TEST_F(DownloadTest, FetchesVerifiesAndRenames) {
  FakeHub hub(makeContent(3 * kMiB + 17));
  ASSERT_TRUE(ok(get(hub, 3 * kMiB + 17)));
  EXPECT_EQ(readAll(dest), hub.content());
  EXPECT_FALSE(exists(dest + ".part"));
  EXPECT_FALSE(exists(dest + ".part.json"));
  ProgressState p = progress.get();
  EXPECT_EQ(p.item, "Verifying f.bin");
  EXPECT_EQ(p.total, 3 * kMiB + 17);
  // Every request named the program.
  for (const auto& r : hub.fake.requests()) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_EQ(r.header("User-Agent"), std::string("Tavrin/") + TAVRIN_VERSION);
  }
}

TEST_F(DownloadTest, ExistingFileOfTheRightSizeNeedsNoRequest) {
  FakeHub hub(makeContent(1000));
  { std::ofstream(dest) << std::string(1000, 'a'); }
  ASSERT_TRUE(ok(get(hub, 1000)));
  ASSERT_TRUE(ok(get(hub, 0)));  // any length when the size is unknown
  EXPECT_EQ(hub.fake.requestCount(), 0u);
  EXPECT_EQ(readAll(dest), std::string(1000, 'a'));
  // A different size is fetched again.
  ASSERT_TRUE(ok(get(hub, 999)));
  EXPECT_EQ(readAll(dest), hub.content());
}

TEST_F(DownloadTest, SixRangesOnlyAboveSixtyFourMiB) {
  struct Case {
    int64_t size;
    size_t ranges;
  } cases[] = {{64 * kMiB, 1}, {64 * kMiB + 1, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Each answer sends a little and then holds: only the requested ranges matter here.
    FakeHub hub(std::string(static_cast<size_t>(c.size), 'z'), {.hangAfter = 1024});
    fs::remove(dest + ".part");
    fs::remove(dest + ".part.json");
    auto [ctx, cancel] = withCancel(Context());
    std::jthread canceller([&, cancel = cancel] {
      hub.fake.waitFor([&](const std::vector<FakeRequest>&) {
        return hub.dataRequests().size() >= c.ranges;
      }, 20s);
      // All ranges start together: any extra request would have come by now.
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    auto r = get(hub, c.size, ctx);
    canceller.join();
    ASSERT_FALSE(r);
    auto reqs = hub.dataRequests();
    ASSERT_EQ(reqs.size(), c.ranges);
    std::vector<std::pair<int64_t, int64_t>> got;
    for (auto& q : reqs) got.push_back(*rangeOf(q));
    std::sort(got.begin(), got.end());
    int64_t len = c.size / static_cast<int64_t>(c.ranges);
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].first, static_cast<int64_t>(k) * len);
      if (k + 1 < got.size()) {
        EXPECT_EQ(got[k].second, got[k].first + len - 1);
      }
    }
    // The last takes the rest.
    EXPECT_EQ(got.back().second, c.size - 1);
    EXPECT_EQ(got.back().second - got.back().first + 1,
              len + c.size % static_cast<int64_t>(c.ranges));
  }
}

// Writes a resume state that splits the file into `n` equal ranges with nothing done yet, as a
// download of a file above 64 MiB would start.
void writeSplitState(const std::string& dest, const std::string& url, int64_t size, int n) {
  download_internal::DlState st{url, size, "", {}};
  int64_t len = size / n;
  for (int k = 0; k < n; ++k) {
    st.segments.push_back({k * len, k == n - 1 ? size - 1 : (k + 1) * len - 1, 0});
  }
  ASSERT_TRUE(ok(writeJSON(dest + ".part.json", download_internal::stateToJSON(st))));
}

TEST_F(DownloadTest, LongerRangeBodiesNeverSpillIntoTheNextRange) {
  const int64_t size = 3 * kMiB + 5;
  // Every first answer carries 4 KiB more than asked; no digest, so only the byte checks of the
  // downloader keep the file right.
  FakeHub hub(makeContent(size, 7), {.sendEtag = false, .longerAnswers = 6});
  writeSplitState(dest, hub.url(), size, 6);
  ASSERT_TRUE(ok(get(hub, size)));
  EXPECT_EQ(hub.dataRequests().size(), 6u);
  ASSERT_EQ(static_cast<int64_t>(fs::file_size(dest)), size);
  EXPECT_TRUE(readAll(dest) == hub.content());
}

TEST_F(DownloadTest, CancelKeepsPartFilesAndResumeFetchesOnlyTheMissingBytes) {
  const int64_t size = 12 * kMiB;
  for (int ranges : {1, 6}) {
    SCOPED_TRACE(ranges);
    fs::remove(dest);
    FakeHub hub(makeContent(size, 3), {.pieceBytes = 64 * 1024, .pieceDelay = 10ms});
    if (ranges > 1) writeSplitState(dest, hub.url(), size, ranges);
    auto [ctx, cancel] = withCancel(Context());
    std::jthread canceller([&, c = cancel] {
      while (progress.get().done < 5 * kMiB && !ctx.done()) std::this_thread::sleep_for(5ms);
      c();
    });
    auto first = get(hub, size, ctx);
    canceller.join();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code(), ErrorCode::kCanceled);
    ASSERT_TRUE(exists(dest + ".part"));
    ASSERT_TRUE(exists(dest + ".part.json"));
    EXPECT_FALSE(exists(dest));
    auto state = download_internal::parseState(readAll(dest + ".part.json"));
    ASSERT_TRUE(state);
    ASSERT_EQ(state->segments.size(), static_cast<size_t>(ranges));
    int64_t kept = 0;
    for (const auto& s : state->segments) kept += s.done;
    EXPECT_GE(kept, 4 * kMiB);
    EXPECT_LT(kept, size);

    hub.setOptions({});
    hub.resetServed();
    hub.fake.clearRecord();
    ASSERT_TRUE(ok(get(hub, size)));
    int64_t asked = 0;
    for (auto& r : hub.dataRequests()) {
      auto rg = rangeOf(r);
      ASSERT_TRUE(rg);
      asked += rg->second - rg->first + 1;
    }
    EXPECT_EQ(asked, size - kept);
    EXPECT_EQ(hub.served(), size - kept + 1);  // and the probe's single byte
    EXPECT_EQ(sha256Hex(readAll(dest)), hub.digest());
    EXPECT_FALSE(exists(dest + ".part.json"));
    EXPECT_FALSE(exists(dest + ".part"));
  }
}

TEST_F(DownloadTest, CancelAtAnyMomentNeverLeavesABadFile) {
  const int64_t size = 3 * kMiB;
  FakeHub hub(makeContent(size, 5), {.pieceBytes = 64 * 1024, .pieceDelay = 10ms});
  for (auto after : {0ms, 1ms, 3ms, 10ms, 30ms, 80ms, 150ms, 250ms, 400ms}) {
    SCOPED_TRACE(after.count());
    auto [ctx, cancel] = withCancel(Context());
    std::jthread canceller([&, c = cancel] {
      std::this_thread::sleep_for(after);
      c();
    });
    auto r = get(hub, size, ctx);
    if (!r) {
      EXPECT_EQ(r.error().code(), ErrorCode::kCanceled) << r.error().message();
    }
    if (exists(dest)) {
      EXPECT_EQ(sha256Hex(readAll(dest)), hub.digest());
      fs::remove(dest);
    }
    if (exists(dest + ".part.json")) {
      EXPECT_TRUE(download_internal::parseState(readAll(dest + ".part.json")));
    }
  }
  hub.setOptions({});
  ASSERT_TRUE(ok(get(hub, size)));
  EXPECT_EQ(sha256Hex(readAll(dest)), hub.digest());
}

TEST_F(DownloadTest, WrongChecksumDeletesBothPartFiles) {
  FakeHub hub(makeContent(2 * kMiB), {.etag = "\"" + sha256Hex("something else") + "\""});
  auto r = get(hub, 2 * kMiB);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "f.bin failed its checksum — it was deleted, press Retry to download it again");
  EXPECT_FALSE(exists(dest));
  EXPECT_FALSE(exists(dest + ".part"));
  EXPECT_FALSE(exists(dest + ".part.json"));
}

TEST_F(DownloadTest, CallersChecksumIsCheckedToo) {
  FakeHub hub(makeContent(kMiB), {.sendEtag = false});
  opts.sha256 = sha256Hex("not it");
  auto r = get(hub, kMiB);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("failed its checksum"), std::string::npos);
  opts.sha256 = hub.digest();
  for (auto& c : opts.sha256) c = static_cast<char>(std::toupper(c));  // any case
  ASSERT_TRUE(ok(get(hub, kMiB)));
  opts.sha256 = "xyz";
  fs::remove(dest);
  auto bad = get(hub, kMiB);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::kInvalidArgument);
}

TEST_F(DownloadTest, NonHexEtagSetsNoChecksum) {
  FakeHub hub(makeContent(kMiB), {.etag = "\"W/abc123\""});
  ASSERT_TRUE(ok(get(hub, kMiB)));
  EXPECT_EQ(readAll(dest), hub.content());
  EXPECT_NE(progress.get().item, "Verifying f.bin");
}

TEST_F(DownloadTest, ExpiredLinkIsResolvedAgainAndContinuesInPlace) {
  const int64_t size = 3 * kMiB;
  FakeHub hub(makeContent(size, 9), {.expireAfter = kMiB});
  ASSERT_TRUE(ok(get(hub, size)));
  EXPECT_EQ(sha256Hex(readAll(dest)), hub.digest());
  auto reqs = hub.dataRequests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].param("sig"), "1");
  // The cut stream is re-requested at once, refused, and continued with the new link from
  // exactly where it stopped.
  EXPECT_EQ(reqs[1].param("sig"), "1");
  EXPECT_EQ(reqs[1].status, 403);
  EXPECT_EQ(reqs[2].param("sig"), "2");
  EXPECT_EQ(reqs[2].status, 206);
  EXPECT_EQ(rangeOf(reqs[2])->first, kMiB);
}

TEST_F(DownloadTest, ShiftedOrFullAnswersNeverCorruptTheFile) {
  const int64_t size = 2 * kMiB;
  // No digest: only the downloader's own checks keep the bytes right.
  FakeHub hub(makeContent(size, 11), {.sendEtag = false, .shiftedAnswers = 3});
  ASSERT_TRUE(ok(get(hub, size)));
  EXPECT_TRUE(readAll(dest) == hub.content());
  auto reqs = hub.dataRequests();
  EXPECT_EQ(reqs.size(), 4u);

  // A 200 to a range request in the middle of the file: resume from byte 1 MiB.
  fs::remove(dest);
  {
    std::ofstream part(dest + ".part", std::ios::binary);
    part << hub.content().substr(0, kMiB) << std::string(size - kMiB, '\0');
  }
  download_internal::DlState st{hub.url(), size, "", {{0, size - 1, kMiB}}};
  ASSERT_TRUE(writeJSON(dest + ".part.json", download_internal::stateToJSON(st)));
  hub.setOptions({.sendEtag = false, .fullAnswers = 2});
  hub.fake.clearRecord();
  ASSERT_TRUE(ok(get(hub, size)));
  EXPECT_TRUE(readAll(dest) == hub.content());
  reqs = hub.dataRequests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].status, 200);
  EXPECT_EQ(reqs[2].status, 206);
  EXPECT_EQ(rangeOf(reqs[2])->first, kMiB);
}

TEST_F(DownloadTest, ServerWithoutRangesStartsOverFromByteZero) {
  const int64_t size = kMiB + 5;
  FakeHub hub(makeContent(size, 13), {.ranges = false});
  {
    std::ofstream part(dest + ".part", std::ios::binary);
    part << std::string(size, 'j');
  }
  download_internal::DlState st{hub.url(), size, "", {{0, size - 1, 1000}}};
  ASSERT_TRUE(writeJSON(dest + ".part.json", download_internal::stateToJSON(st)));
  ASSERT_TRUE(ok(get(hub, size)));
  EXPECT_TRUE(readAll(dest) == hub.content());
  auto reqs = hub.dataRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].status, 200);
}

TEST_F(DownloadTest, BadResumeStatesStartAfresh) {
  const int64_t size = 2 * kMiB;
  FakeHub hub(makeContent(size, 17), {.sendEtag = false});
  struct Case {
    const char* name;
    std::string state;
    int64_t partLen;
    int64_t firstByte;  // where the first data request starts
  } cases[] = {
      {"garbage", "{\x01not json", size, 0},
      {"other url",
       toJSON(download_internal::stateToJSON({"http://other/x", size, "", {{0, size - 1, kMiB}}})),
       size, 0},
      {"other size",
       toJSON(download_internal::stateToJSON({hub.url(), size + 1, "", {{0, size, kMiB}}})),
       size, 0},
      // The part file lost its tail: the range starts again where the file's bytes end.
      {"short part file",
       toJSON(download_internal::stateToJSON({hub.url(), size, "", {{0, size - 1, kMiB + 100}}})),
       kMiB, kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dest);
    {
      // Bytes the state may trust are right; the rest is junk that must not survive.
      std::ofstream part(dest + ".part", std::ios::binary);
      part << hub.content().substr(0, static_cast<size_t>(c.firstByte))
           << std::string(static_cast<size_t>(c.partLen - c.firstByte), 'j');
      std::ofstream(dest + ".part.json") << c.state;
    }
    hub.fake.clearRecord();
    ASSERT_TRUE(ok(get(hub, size)));
    EXPECT_TRUE(readAll(dest) == hub.content());
    auto reqs = hub.dataRequests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(rangeOf(reqs[0])->first, c.firstByte);
  }
}

TEST_F(DownloadTest, ConnectionsCutAfterSomeBytesStillFinish) {
  const int64_t size = 3 * kMiB;
  FakeHub hub(makeContent(size, 19), {.dropAfter = 300 * 1024});
  ASSERT_TRUE(ok(get(hub, size)));
  EXPECT_EQ(sha256Hex(readAll(dest)), hub.digest());
  EXPECT_GE(hub.dataRequests().size(), 10u);
}

TEST_F(DownloadTest, AnswersWithNoBytesEndInAnError) {
  FakeHub hub(makeContent(kMiB, 23), {.dropAfter = 0});
  auto r = get(hub, kMiB);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "download of f.bin keeps failing: answer ended before any data");
  EXPECT_EQ(hub.dataRequests().size(), 12u);
  EXPECT_TRUE(exists(dest + ".part"));
  EXPECT_TRUE(exists(dest + ".part.json"));
}

TEST_F(DownloadTest, ResolveFailures) {
  // Six HEADs at most: a sixth redirect is one too many.
  FakeHub tooFar(makeContent(100), {.redirects = 6});
  auto r = get(tooFar, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "can't reach " + hostOf(tooFar.fake.baseURL()) + ": too many redirects");

  FakeHub five(makeContent(100), {.redirects = 5});
  auto res = resolve(Context(), five.url());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->length, 100);
  EXPECT_EQ(res->sha256, five.digest());
  EXPECT_NE(res->url.find("/cdn/f.bin?sig=1"), std::string::npos);

  FakeHttp down;
  down.route("*", "/*", [](const FakeRequest&) { return FakeReply::text(503, "busy"); });
  ASSERT_TRUE(down.start());
  auto bad = download(Context(), down.baseURL() + "/x", dest, 10, progress, "f.bin", opts);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "can't reach " + hostOf(down.baseURL()) + ": " + down.baseURL() + "/x: HTTP 503");
}

TEST_F(DownloadTest, UnknownSizeIsAnError) {
  // No hub headers, and a server that answers ranges with 200 without a length.
  FakeHttp plain;
  plain.route("*", "/*", [](const FakeRequest&) {
    FakeReply r;
    r.contentType = "application/octet-stream";
    r.chunked = true;
    r.pieces = {{0ms, "abc"}};
    return r;
  });
  ASSERT_TRUE(plain.start());
  auto r = download(Context(), plain.baseURL() + "/x", dest, 0, progress, "f.bin", opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "couldn't tell how big f.bin is");
  // With the caller's size it goes ahead.
  ASSERT_TRUE(ok(download(Context(), plain.baseURL() + "/x", dest, 3, progress, "f.bin", opts)));
  EXPECT_EQ(readAll(dest), "abc");
}

TEST_F(DownloadTest, FullDiskIsReportedBeforeAnyData) {
  const int64_t size = 3 * kMiB;
  FakeHub hub(makeContent(size, 29));
  Result<void> r;
  {
    FileSizeLimitForTest limit(kMiB);
    r = get(hub, size);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not enough disk space for f.bin (3 MB): file too large");
  EXPECT_TRUE(hub.dataRequests().empty());
  EXPECT_FALSE(exists(dest));
}

TEST_F(DownloadTest, ProgressShowsRisingDoneSpeedAndEta) {
  const int64_t size = 4 * kMiB;
  FakeHub hub(makeContent(size, 31), {.pieceBytes = 32 * 1024, .pieceDelay = 8ms});
  std::atomic<bool> finished{false};
  std::vector<ProgressState> seen;
  std::jthread watcher([&] {
    while (!finished) {
      seen.push_back(progress.get());
      std::this_thread::sleep_for(20ms);
    }
  });
  ASSERT_TRUE(ok(get(hub, size)));
  finished = true;
  watcher.join();
  int64_t last = 0;
  int rises = 0;
  bool speedAndEta = false;
  for (const auto& p : seen) {
    if (p.item != "f.bin") continue;
    EXPECT_GE(p.done, last);
    if (p.done > last) ++rises;
    last = p.done;
    EXPECT_EQ(p.total, size);
    if (p.speed > 0 && p.eta > 0 && p.done < size) speedAndEta = true;
  }
  EXPECT_GE(rises, 3);
  EXPECT_TRUE(speedAndEta);
  Json snap = progress.snapshot();
  EXPECT_EQ(snap["done"], size);
}

TEST(Sha256File, DigestAndCancel) {
  TempDir dir;
  std::string content = makeContent(5 * kMiB + 3);
  { std::ofstream(dir.file("x"), std::ios::binary) << content; }
  auto sum = sha256File(Context(), dir.file("x"), nullptr);
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, sha256Hex(content));
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  auto c = sha256File(ctx, dir.file("x"), nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code(), ErrorCode::kCanceled);
  auto missing = sha256File(Context(), dir.file("nope"), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
}

TEST(Sha256File, ReportsEveryQuarterGiB) {
  TempDir dir;
  {
    auto f = ReadWriteFile::open(dir.file("sparse"));
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->writeAt((300LL << 20) - 1, std::string(1, '\0')));  // 300 MiB, mostly a hole
  }
  Progress p;
  auto sum = sha256File(Context(), dir.file("sparse"), &p);
  ASSERT_TRUE(sum);
  ProgressState s = p.get();
  EXPECT_EQ(s.done, 256LL << 20);  // set when 256 MiB had been read, not after
  EXPECT_EQ(s.total, 300LL << 20);
}

}  // namespace
}  // namespace tavrin
