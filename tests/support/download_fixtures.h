// The fake model hub and the fixture shared by the downloader tests (test-only; included only
// by the two downloader test files, each getting its own copy of these file-local helpers).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "fetch/download.h"
#include "fetch/download_internal.h"
#include "platform/rw_file.h"
#include "store/data_dir.h"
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
  bool ranges = true;    // honour Range
  bool sendSize = true;  // X-Linked-Size
  bool sendEtag = true;  // X-Linked-Etag
  std::string etag;      // its value; empty: the quoted true digest
  int redirects = 1;     // hops from the file's address to the storage link
  size_t pieceBytes = 256 * 1024;
  std::chrono::milliseconds pieceDelay{0};  // per piece: throttles every answer
  long dropAfter = -1;                      // every data answer is cut after this many bytes
  int shiftedAnswers = 0;      // this many 206 answers start one byte later (and say so)
  int longerAnswers = 0;       // this many 206 answers carry 4 KiB more than asked
  int fullAnswers = 0;         // this many range requests past byte 0 get 200 and the whole file
  int64_t expireAfter = -1;    // the first link expires once this many bytes went out with it
  long hangAfter = -1;         // every data answer holds the connection after this many bytes
  int stalledAnswers = 0;      // this many data answers send half their bytes, then hold
  int otherLengthAnswers = 0;  // this many 206 answers name a total length one byte longer
  int unsatisfiable = 0;       // this many range requests past byte 0 get 416
  // "etag" or "last-modified": data answers carry that validator of the file's version and
  // answer a Range whose If-Range names another version with 200 and the whole file.
  std::string validator;
  // Data answers for ranges that start below gateBelow send their first piece, then wait until
  // the file gateFile exists.
  std::string gateFile;
  int64_t gateBelow = 0;
  int64_t corruptAt = -1;    // data answers carry this byte of the file changed
  std::string laterContent;  // after the first data answer the file is this (same version)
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
  // Puts another file behind the same URL (a new version for the validators).
  void setContent(std::string content) {
    std::lock_guard lock(mu_);
    content_ = std::move(content);
    ++version_;
  }
  // The validator data answers carry now ("" without one).
  std::string validatorValue() const {
    std::lock_guard lock(mu_);
    return validatorLocked();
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

  std::string validatorLocked() const {
    if (o_.validator == "etag") return fmt::format("\"v{}\"", version_);
    if (o_.validator == "last-modified") {
      return fmt::format("Tue, 01 Oct 2024 10:00:{:02} GMT", version_ % 60);
    }
    return "";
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
    const std::string validator = validatorLocked();
    if (o_.validator == "etag") rep.headers.emplace_back("ETag", validator);
    if (o_.validator == "last-modified") rep.headers.emplace_back("Last-Modified", validator);
    if (range && !validator.empty() && !r.header("If-Range").empty() &&
        r.header("If-Range") != validator) {
      range.reset();
    }
    // Chunked answers go out exactly as built here: the server library applies Range itself
    // to bodies of known length, which would hide the switches below.
    rep.chunked = true;
    if (!probe && range && range->first > 0 && o_.unsatisfiable > 0) {
      --o_.unsatisfiable;
      FakeReply none = FakeReply::text(416, "");
      none.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return none;
    }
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
      int64_t named = size;
      if (!probe && o_.otherLengthAnswers > 0) {
        --o_.otherLengthAnswers;
        ++named;
      }
      rep.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", a, b, named));
      int64_t want = b - a + 1;
      if (!probe && o_.hangAfter >= 0) want = std::min<int64_t>(want, o_.hangAfter);
      all = content_.substr(static_cast<size_t>(a), static_cast<size_t>(want));
      if (!probe && o_.longerAnswers > 0) {
        --o_.longerAnswers;
        all += std::string(4096, 'X');
      }
    }
    const int64_t first = range ? range->first : 0;
    if (!probe && o_.corruptAt >= first &&
        o_.corruptAt < first + static_cast<int64_t>(all.size())) {
      all[static_cast<size_t>(o_.corruptAt - first)] ^= 0x5A;
    }
    if (r.header("Range") != "bytes=0-0" && !o_.laterContent.empty()) {
      content_ = std::move(o_.laterContent);
      o_.laterContent.clear();
    }
    if (!probe && o_.stalledAnswers > 0) {
      --o_.stalledAnswers;
      all.resize(all.size() / 2);
      rep.hang = true;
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
    if (!probe && !o_.gateFile.empty() && first < o_.gateBelow && rep.pieces.size() > 1) {
      rep.pieces[1].afterFile = o_.gateFile;
    }
    return rep;
  }

  std::string content_;  // guarded by mu_ while a download runs
  mutable std::mutex mu_;
  HubOptions o_;             // guarded by mu_
  int version_ = 1;          // guarded by mu_
  int sig_ = 1;              // guarded by mu_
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
}  // namespace
}  // namespace tavrin
