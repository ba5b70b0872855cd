#include <cctype>
#include <functional>

#include "tests/support/download_fixtures.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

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

// The hub's file is bigger than the caller thinks (re-uploaded since): once fetched and verified
// it is recorded, and later calls with the old size take it as it is.
TEST_F(DownloadTest, VerifiedFileIsRecordedAndKeptWhateverSizeTheCallerExpects) {
  FakeHub hub(makeContent(kMiB + 100, 71));
  const int64_t oldSize = kMiB;
  opts.keepRecord = true;
  ASSERT_TRUE(ok(get(hub, oldSize)));
  EXPECT_TRUE(readAll(dest) == hub.content());
  auto record = readJSON(dest + ".json");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(toJSON(*record),
            fmt::format(R"({{"length":{},"sha256":"{}"}})", kMiB + 100, hub.digest()));
  hub.fake.clearRecord();
  ASSERT_TRUE(ok(get(hub, oldSize)));
  opts.sha256 = hub.digest();  // the caller's digest, any case, agrees with the record
  for (char& ch : opts.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(ok(get(hub, oldSize)));
  EXPECT_EQ(hub.fake.requestCount(), 0u);

  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"file cut short", [&] { fs::resize_file(dest, kMiB + 99); }},
      {"another digest asked for", [&] { opts.sha256 = std::string(64, 'b'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opts.sha256.clear();
    c.change();
    hub.fake.clearRecord();
    auto r = get(hub, oldSize);
    EXPECT_GT(hub.fake.requestCount(), 0u);  // fetched again
    if (opts.sha256.empty()) {
      ASSERT_TRUE(ok(r));
      EXPECT_TRUE(readAll(dest) == hub.content());
    }
  }
  // Without the option nothing is recorded.
  fs::remove(dest);
  fs::remove(dest + ".json");
  opts = DownloadOptions{.pace = opts.pace};
  ASSERT_TRUE(ok(get(hub, 0)));
  EXPECT_FALSE(exists(dest + ".json"));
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
      hub.fake.waitFor(
          [&](const std::vector<FakeRequest>&) { return hub.dataRequests().size() >= c.ranges; },
          20s);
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
    // The canceller watches this record: the last round's count must not cancel this one early.
    progress.set([](ProgressState& p) { p.done = 0; });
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

// Segment states of a 6-segment resume: `done` per segment, counted from its start.
void writeStateDone(const std::string& dest, const std::string& url, int64_t size,
                    const std::vector<int64_t>& done) {
  download_internal::DlState st{url, size, "", {}};
  const auto n = static_cast<int64_t>(done.size());
  const int64_t len = size / n;
  for (int64_t k = 0; k < n; ++k) {
    st.segments.push_back({k * len, k == n - 1 ? size - 1 : (k + 1) * len - 1, done[k]});
  }
  ASSERT_TRUE(ok(writeJSON(dest + ".part.json", download_internal::stateToJSON(st))));
}

// A download that failed its checksum: the message, and neither the file nor its part files left.
void expectChecksumFailure(const Result<void>& r, const std::string& dest) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "f.bin failed its checksum — it was deleted, press Retry to download it again");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dest + ".part"));
  EXPECT_FALSE(fs::exists(dest + ".part.json"));
}

// A resume hashes the part it keeps (also segments done ahead of the first gap) before the new
// bytes: a kept byte that is wrong fails the check though nothing fetched now is.
TEST_F(DownloadTest, ResumeHashesTheKeptPartFirst) {
  const int64_t size = 6 * kMiB;
  FakeHub hub(makeContent(size, 83));
  struct Case {
    const char* name;
    std::vector<int64_t> done;
    int64_t corruptAt;  // a kept byte made wrong; -1: none
  } cases[] = {
      {"one segment half kept", {3 * kMiB}, -1},
      {"one segment, a kept byte wrong", {3 * kMiB}, kMiB + 7},
      {"later segments kept ahead of the first", {kMiB / 2, 0, kMiB, kMiB / 3, kMiB, 0}, -1},
      {"a byte wrong in a segment kept ahead",
       {kMiB / 2, 0, kMiB, kMiB / 3, kMiB, 0},
       4 * kMiB + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dest);
    std::string part = hub.content();
    if (c.corruptAt >= 0) part[static_cast<size_t>(c.corruptAt)] ^= 1;
    { std::ofstream(dest + ".part", std::ios::binary) << part; }
    writeStateDone(dest, hub.url(), size, c.done);
    int64_t kept = 0;
    for (int64_t d : c.done) kept += d;
    hub.fake.clearRecord();
    hub.resetServed();
    auto r = get(hub, size);
    EXPECT_EQ(hub.served(), size - kept + 1);  // only what was missing, and the probe's byte
    if (c.corruptAt < 0) {
      ASSERT_TRUE(ok(r));
      EXPECT_TRUE(readAll(dest) == hub.content());
      continue;
    }
    expectChecksumFailure(r, dest);
  }
}

// The connections take pieces in file order; when the first piece comes last, the hash catches
// up over the bytes that arrived ahead of it, and the saved state never counts a segment's
// pieces beyond its first gap.
TEST_F(DownloadTest, HashFollowsPiecesThatFinishOutOfOrder) {
  const int64_t size = 6 * kMiB + 5;
  const int64_t piece = 256 * 1024;
  const std::string gate = home.file("gate");
  FakeHub hub(makeContent(size, 89),
              {.pieceBytes = 64 * 1024, .gateFile = gate, .gateBelow = piece});
  opts.pace.pieceBytes = piece;
  writeStateDone(dest, hub.url(), size, {0, 0, 0, 0, 0, 0});
  Result<void> r;
  std::jthread job([&] { r = get(hub, size); });
  // Everything but the first piece is written, and the saved state says so.
  std::optional<download_internal::DlState> st;
  EXPECT_TRUE(waitUntil([&] {
    if (progress.get().done < size - piece) return false;
    st = download_internal::parseState(readAll(dest + ".part.json"));
    if (!st || st->segments.size() != 6) return false;
    for (size_t k = 1; k < 6; ++k) {
      if (!st->segments[k].complete()) return false;
    }
    return true;
  }));
  ASSERT_TRUE(st);
  // The rest of the first segment is written, but behind the gap of its first piece.
  EXPECT_EQ(st->segments[0].done, 0);
  { std::ofstream(gate) << "go"; }
  job.join();
  ASSERT_TRUE(ok(r));
  EXPECT_TRUE(readAll(dest) == hub.content());
  // The pieces tile the file, none longer than asked and none across a segment's end.
  std::vector<std::pair<int64_t, int64_t>> got;
  for (auto& q : hub.dataRequests()) got.push_back(*rangeOf(q));
  std::sort(got.begin(), got.end());
  const int64_t segLen = size / 6;
  auto segOf = [&](int64_t at) { return std::min<int64_t>(at / segLen, 5); };
  int64_t next = 0;
  for (auto [a, b] : got) {
    EXPECT_EQ(a, next);
    EXPECT_LE(b - a + 1, piece);
    EXPECT_EQ(segOf(a), segOf(b)) << a << "-" << b;
    next = b + 1;
  }
  EXPECT_EQ(next, size);
}

// One changed byte anywhere in what the server sends fails the check, whichever piece carried it
// and however the pieces finished.
TEST_F(DownloadTest, CorruptedByteIsCaught) {
  const int64_t size = 3 * kMiB + 11;
  opts.pace.pieceBytes = 128 * 1024;
  for (int64_t at : {int64_t{0}, size / 2 + 3, size - 1}) {
    for (int ranges : {1, 6}) {
      SCOPED_TRACE(testing::Message() << "byte " << at << ", " << ranges << " ranges");
      FakeHub hub(makeContent(size, 97), {.corruptAt = at});
      fs::remove(dest);
      if (ranges > 1) writeStateDone(dest, hub.url(), size, std::vector<int64_t>(6, 0));
      auto r = get(hub, size);
      expectChecksumFailure(r, dest);
    }
  }
}

// Without ranges a broken answer means writing again from byte 0: what was hashed of the first
// answer must not count, even when the second carries other bytes.
TEST_F(DownloadTest, StartingOverFromByteZeroStartsTheHashOver) {
  const int64_t size = 2 * kMiB;
  const std::string later = makeContent(size, 103);
  // The first answer sends half the file and stalls (the probe takes a stall too: without ranges
  // the hub cannot tell it); the next carries other bytes.
  FakeHub hub(makeContent(size, 101),
              {.ranges = false, .stalledAnswers = 2, .laterContent = later});
  opts.sha256 = sha256Hex(later);
  opts.pace.lowSpeedTime = 1s;
  auto [ctx, cancel] = withTimeout(Context(), 60s);
  ASSERT_TRUE(ok(get(hub, size, ctx)));
  EXPECT_TRUE(readAll(dest) == later);
  EXPECT_EQ(hub.dataRequests().size(), 2u);
}

TEST_F(DownloadTest, WrongChecksumDeletesBothPartFiles) {
  FakeHub hub(makeContent(2 * kMiB), {.etag = "\"" + sha256Hex("something else") + "\""});
  auto r = get(hub, 2 * kMiB);
  expectChecksumFailure(r, dest);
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
  // exactly where the part file ended. That is at most what the hub sent with the old link: bytes
  // still in flight when it cut the connection may never have arrived.
  EXPECT_EQ(reqs[1].param("sig"), "1");
  EXPECT_EQ(reqs[1].status, 403);
  EXPECT_EQ(reqs[2].param("sig"), "2");
  EXPECT_EQ(reqs[2].status, 206);
  auto startOf = [](const FakeRequest& r) {
    const auto range = rangeOf(r);
    return range ? range->first : 0;  // a request without a range starts at byte 0
  };
  EXPECT_EQ(startOf(reqs[2]), startOf(reqs[1]));
  EXPECT_LE(startOf(reqs[2]), kMiB);
}

}  // namespace
}  // namespace tavrin
