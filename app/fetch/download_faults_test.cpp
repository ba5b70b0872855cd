// The downloader against misbehaving servers, broken resume states and a full disk.
#include "tests/support/download_fixtures.h"
#include "tests/support/wait.h"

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
    int64_t firstByte;          // where the first data request starts
    std::string expected = "";  // the caller's digest
  } cases[] = {
      {"garbage", "{\x01not json", size, 0},
      {"other url",
       toJSON(download_internal::stateToJSON({"http://other/x", size, "", {{0, size - 1, kMiB}}})),
       size, 0},
      {"other size",
       toJSON(download_internal::stateToJSON({hub.url(), size + 1, "", {{0, size, kMiB}}})), size,
       0},
      // The part file lost its tail: the range starts again where the file's bytes end.
      {"short part file",
       toJSON(download_internal::stateToJSON({hub.url(), size, "", {{0, size - 1, kMiB + 100}}})),
       kMiB, kMiB},
      // The state was kept for another file of the same size.
      {"other digest",
       toJSON(download_internal::stateToJSON(
           {hub.url(), size, sha256Hex("an older file"), {{0, size - 1, kMiB}}})),
       size, 0, hub.digest()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opts.sha256 = c.expected;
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

TEST_F(DownloadFaults, WithoutRangesCutAnswersAreFailedAttempts) {
  // Each cut answer means starting from byte 0 again: a failed attempt with its wait, until the
  // attempts run out (not a loop that never ends).
  FakeHub hub(makeContent(kMiB, 37), {.ranges = false, .dropAfter = 300 * 1024});
  opts.pace.retryFirst = 20ms;
  opts.pace.retryStep = 0ms;
  auto [ctx, cancel] = withTimeout(Context(), 60s);
  auto r = get(hub, kMiB, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("download of f.bin keeps failing: "))
      << r.error().message();
  auto reqs = hub.dataRequests();
  ASSERT_EQ(reqs.size(), 12u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].header("Range"), "");
    if (i > 0) {
      EXPECT_GE(reqs[i].at - reqs[i - 1].at, 20ms);
    }
  }
  EXPECT_TRUE(exists(dest + ".part"));
  EXPECT_TRUE(exists(dest + ".part.json"));
}

TEST_F(DownloadFaults, StalledBodyIsBrokenOffAndTheRangeAskedAgain) {
  const int64_t size = 2 * kMiB;
  // Two answers send half their bytes and then nothing, holding the connection.
  FakeHub hub(makeContent(size, 41), {.stalledAnswers = 2});
  // Long enough that a loaded machine's pauses while the first half flows are not taken for the
  // stall.
  opts.pace.lowSpeedTime = 1s;
  auto [ctx, cancel] = withTimeout(Context(), 60s);
  ASSERT_TRUE(ok(get(hub, size, ctx)));
  EXPECT_TRUE(readAll(dest) == hub.content());
  auto reqs = hub.dataRequests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(rangeOf(reqs[1])->first, kMiB);
  EXPECT_EQ(rangeOf(reqs[2])->first, kMiB + kMiB / 2);
  // The client gave up on both stalled answers.
  EXPECT_TRUE(hub.fake.waitFor(
      [](const std::vector<FakeRequest>& rs) {
        return std::count_if(rs.begin(), rs.end(),
                             [](const FakeRequest& r) { return r.clientGone; }) == 2;
      },
      10s));
}

TEST_F(DownloadFaults, ChangedFileBehindTheSameUrlIsFetchedAfresh) {
  const int64_t size = 2 * kMiB;
  const int64_t half = kMiB;
  for (std::string validator : {"etag", "last-modified"}) {
    SCOPED_TRACE(validator);
    fs::remove(dest);
    // No digest: only the validator tells the two files apart. The first try holds after 1 MiB.
    progress.set([](ProgressState& p) { p.done = 0; });  // the last round's count stays out
    HubOptions first{.sendEtag = false, .hangAfter = half, .validator = validator};
    FakeHub hub(makeContent(size, 43), first);
    auto [ctx, cancel] = withCancel(Context());
    std::jthread canceller([&, c = cancel] {
      while (progress.get().done < half && !ctx.done()) std::this_thread::sleep_for(5ms);
      c();
    });
    ASSERT_FALSE(get(hub, size, ctx));
    canceller.join();
    auto st = download_internal::parseState(readAll(dest + ".part.json"));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->segments.at(0).done, half);
    const std::string oldValidator = hub.validatorValue();
    EXPECT_EQ(download_internal::ifRangeOf(*st), oldValidator);

    // The same size, other bytes.
    hub.setOptions({.sendEtag = false, .validator = validator});
    hub.setContent(makeContent(size, 44));
    hub.fake.clearRecord();
    ASSERT_TRUE(ok(get(hub, size)));
    EXPECT_TRUE(readAll(dest) == hub.content());
    auto reqs = hub.dataRequests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(rangeOf(reqs[0])->first, half);
    EXPECT_EQ(reqs[0].header("If-Range"), oldValidator);
    EXPECT_EQ(reqs[0].status, 200);
    EXPECT_EQ(rangeOf(reqs[1])->first, 0);
    EXPECT_EQ(reqs[1].header("If-Range"), hub.validatorValue());
  }
}

// A server or cache that ignores a range once answers 200 with the whole file, still naming the
// version If-Range named: the bytes so far are kept and the range asked for again.
TEST_F(DownloadFaults, WholeFileOfTheSameVersionKeepsTheBytesSoFar) {
  const int64_t size = 2 * kMiB;
  for (std::string validator : {"etag", "last-modified"}) {
    SCOPED_TRACE(validator);
    fs::remove(dest);
    FakeHub hub(makeContent(size, 61),
                {.sendEtag = false, .fullAnswers = 1, .validator = validator});
    {
      std::ofstream part(dest + ".part", std::ios::binary);
      part << hub.content().substr(0, kMiB) << std::string(size - kMiB, '\0');
    }
    download_internal::DlState st{hub.url(), size, "", {{0, size - 1, kMiB}}};
    (validator == "etag" ? st.etag : st.last_modified) = hub.validatorValue();
    ASSERT_TRUE(ok(writeJSON(dest + ".part.json", download_internal::stateToJSON(st))));
    ASSERT_TRUE(ok(get(hub, size)));
    EXPECT_TRUE(readAll(dest) == hub.content());
    auto reqs = hub.dataRequests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].status, 200);
    EXPECT_EQ(reqs[1].status, 206);
    EXPECT_EQ(rangeOf(reqs[1])->first, kMiB);
  }
}

// A 416 says the file no longer holds the range: it changed, and the download starts afresh at
// once instead of asking for the same range a dozen times.
TEST_F(DownloadFaults, RangeTheFileDoesNotHoldStartsAfresh) {
  const int64_t size = 2 * kMiB;
  FakeHub hub(makeContent(size, 67), {.sendEtag = false, .unsatisfiable = 1});
  {
    std::ofstream part(dest + ".part", std::ios::binary);
    part << hub.content().substr(0, kMiB) << std::string(size - kMiB, 'j');
  }
  download_internal::DlState st{hub.url(), size, "", {{0, size - 1, kMiB}}};
  ASSERT_TRUE(ok(writeJSON(dest + ".part.json", download_internal::stateToJSON(st))));
  ASSERT_TRUE(ok(get(hub, size)));
  EXPECT_TRUE(readAll(dest) == hub.content());
  auto reqs = hub.dataRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].status, 416);
  EXPECT_EQ(rangeOf(reqs[0])->first, kMiB);
  EXPECT_EQ(rangeOf(reqs[1])->first, 0);
}

TEST_F(DownloadFaults, AnswerWithAnotherTotalLengthStartsAfresh) {
  const int64_t size = 2 * kMiB;
  FakeHub hub(makeContent(size, 59), {.sendEtag = false, .otherLengthAnswers = 1});
  auto resumeAtOneMiB = [&] {
    fs::remove(dest);
    {
      std::ofstream part(dest + ".part", std::ios::binary);
      part << hub.content().substr(0, kMiB) << std::string(size - kMiB, 'j');
    }
    download_internal::DlState st{hub.url(), size, "", {{0, size - 1, kMiB}}};
    ASSERT_TRUE(ok(writeJSON(dest + ".part.json", download_internal::stateToJSON(st))));
  };
  resumeAtOneMiB();
  ASSERT_TRUE(ok(get(hub, size)));
  EXPECT_TRUE(readAll(dest) == hub.content());
  auto reqs = hub.dataRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(rangeOf(reqs[0])->first, kMiB);
  EXPECT_EQ(rangeOf(reqs[1])->first, 0);

  // A server whose answers never agree on the length: a few fresh starts, then an error.
  resumeAtOneMiB();
  hub.setOptions({.sendEtag = false, .otherLengthAnswers = 100});
  hub.fake.clearRecord();
  auto r = get(hub, size);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "download of f.bin keeps failing: the file keeps changing upstream");
  EXPECT_EQ(hub.dataRequests().size(), 3u);
  EXPECT_FALSE(exists(dest));
}

TEST_F(DownloadFaults, FailedRenameLeavesAVerifiedFileForTheNextCall) {
  FakeHub hub(makeContent(kMiB, 47));
  fs::create_directories(dest);  // the rename cannot put a file in a folder's place
  auto r = get(hub, kMiB);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::kIO) << r.error().message();
  EXPECT_TRUE(exists(dest + ".part"));
  EXPECT_TRUE(exists(dest + ".part.json"));
  fs::remove(dest);
  hub.fake.clearRecord();
  ASSERT_TRUE(ok(get(hub, kMiB)));
  EXPECT_TRUE(hub.dataRequests().empty());  // verified and renamed, nothing fetched again
  EXPECT_TRUE(readAll(dest) == hub.content());
  EXPECT_FALSE(exists(dest + ".part.json"));
}

TEST_F(DownloadFaults, TwoCallsForOneDestinationTakeTurns) {
  const int64_t size = 2 * kMiB;
  FakeHub hub(makeContent(size, 53), {.pieceBytes = 64 * 1024, .pieceDelay = 5ms});
  Progress other;
  Result<void> second;
  std::jthread t([&] {
    hub.fake.waitFor([&](const std::vector<FakeRequest>&) { return !hub.dataRequests().empty(); },
                     20s);
    // Another spelling of the same path.
    second = download(Context(), hub.url(), home.path() + "/./f.bin", size, other, "f.bin", opts);
  });
  ASSERT_TRUE(ok(get(hub, size)));
  t.join();
  ASSERT_TRUE(ok(second));
  EXPECT_TRUE(readAll(dest) == hub.content());
  // Fetched once: the second call found the finished file.
  EXPECT_EQ(hub.dataRequests().size(), 1u);
  EXPECT_EQ(hub.served(), size + 1);  // and the probe's byte
}

TEST_F(DownloadFaults, CallWaitingForItsDestinationEndsWithItsContext) {
  FakeHub hub(makeContent(kMiB, 61), {.hangAfter = 1024});
  auto [ctx, cancel] = withCancel(Context());
  Result<void> first;
  std::jthread t([&, c = ctx] { first = get(hub, kMiB, c); });
  ASSERT_TRUE(hub.fake.waitFor(
      [&](const std::vector<FakeRequest>&) { return !hub.dataRequests().empty(); }, 20s));
  auto [waiting, stopWaiting] = withTimeout(Context(), 100ms);
  Progress other;
  auto r = download(waiting, hub.url(), dest, kMiB, other, "f.bin", opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(hub.dataRequests().size(), 1u);  // it never reached the network
  EXPECT_EQ(other.get().item, "");
  cancel();
  t.join();
  EXPECT_EQ(first.error().code(), ErrorCode::kCanceled);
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

// A host that stops answering in the middle (the PC went offline) ends the download as not
// reached, the code the page puts in plain words, not as an error status.
TEST_F(DownloadFaults, AHostGoneMidwayEndsAsNotReached) {
  FakeHub hub(makeContent(kMiB, 31), {.hangAfter = 1024});
  opts.pace.retryFirst = 20ms;
  opts.pace.retryStep = 0ms;
  std::jthread offline([&] {
    // The first answer hangs until the host goes: every later attempt finds nobody.
    EXPECT_TRUE(hub.fake.waitFor(
        [&](const std::vector<FakeRequest>&) { return !hub.dataRequests().empty(); }, 60s));
    hub.fake.stop();
  });
  auto r = get(hub, kMiB);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::kUnreachable) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("download of f.bin keeps failing: "))
      << r.error().message();
}

// A dropped connection shows at once as such, with the count of attempts, not as a frozen speed.
TEST_F(DownloadFaults, LostConnectionShowsTheRetryCount) {
  FakeHub hub(makeContent(kMiB, 29), {.dropAfter = 0});
  // Each wait between attempts is shown for a second: long enough to be seen on a busy machine.
  opts.pace.retryFirst = 1000ms;
  opts.pace.retryStep = 0ms;
  auto [ctx, cancel] = withCancel(Context());
  std::thread job([&] { (void)get(hub, kMiB, ctx); });
  std::string seen;
  EXPECT_TRUE(waitUntil([&] {
    ProgressState p = progress.get();
    if (p.item.find("(2 of 12)") == std::string::npos) return false;
    seen = p.item;
    return p.speed == 0 && p.eta == 0;
  }));
  cancel();
  job.join();
  EXPECT_EQ(seen, "f.bin — connection lost, retrying (2 of 12)");
}

TEST_F(DownloadFaults, ResolveFailures) {
  // Six HEADs at most: a sixth redirect is one too many.
  FakeHub tooFar(makeContent(100), {.redirects = 6});
  auto r = get(tooFar, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "can't reach " + hostOf(tooFar.fake.baseURL()) + ": too many redirects");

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

  // A signed link's query and any credentials stay out of the error.
  std::string secretURL = "http://user:pw@" + hostOf(down.baseURL()) + "/x?sig=s3cret";
  auto signedErr = download(Context(), secretURL, dest, 10, progress, "f.bin", opts);
  ASSERT_FALSE(signedErr);
  EXPECT_EQ(signedErr.error().message(),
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
  // Every state the download publishes, in order: a reader polling get() misses some when the
  // machine is busy.
  std::vector<ProgressState> seen;
  progress.watchForTest([&](const ProgressState& p) { seen.push_back(p); });
  ASSERT_TRUE(ok(get(hub, size)));
  progress.watchForTest(nullptr);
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
