// The downloader against misbehaving servers, broken resume states and a full disk.
#include "tests/support/download_fixtures.h"

namespace tavrin {
namespace {

// Its own suite name: gtest needs one fixture class per suite across the binary.
class DownloadFaults : public DownloadTest {};

TEST_F(DownloadFaults, ShiftedOrFullAnswersNeverCorruptTheFile) {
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

TEST_F(DownloadFaults, ServerWithoutRangesStartsOverFromByteZero) {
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

TEST_F(DownloadFaults, BadResumeStatesStartAfresh) {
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

TEST_F(DownloadFaults, ConnectionsCutAfterSomeBytesStillFinish) {
  const int64_t size = 3 * kMiB;
  FakeHub hub(makeContent(size, 19), {.dropAfter = 300 * 1024});
  ASSERT_TRUE(ok(get(hub, size)));
  EXPECT_EQ(sha256Hex(readAll(dest)), hub.digest());
  EXPECT_GE(hub.dataRequests().size(), 10u);
}

TEST_F(DownloadFaults, AnswersWithNoBytesEndInAnError) {
  FakeHub hub(makeContent(kMiB, 23), {.dropAfter = 0});
  auto r = get(hub, kMiB);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "download of f.bin keeps failing: answer ended before any data");
  EXPECT_EQ(hub.dataRequests().size(), 12u);
  EXPECT_TRUE(exists(dest + ".part"));
  EXPECT_TRUE(exists(dest + ".part.json"));
}

TEST_F(DownloadFaults, ResolveFailures) {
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

TEST_F(DownloadFaults, UnknownSizeIsAnError) {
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

TEST_F(DownloadFaults, FullDiskIsReportedBeforeAnyData) {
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

TEST_F(DownloadFaults, ProgressShowsRisingDoneSpeedAndEta) {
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
