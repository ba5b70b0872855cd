/*
 * Checks the offline documentation index end to end, from a gzipped corpus to ranked hits and the
 * text of the tool's answer. Small corpora are written as JSON lines, compressed, built into an
 * image and opened by the index class, so a fault in either the builder or the reader shows up
 * here. One fixture index is shared and only read; its record positions, count and token lengths
 * are written into the expectations, so a change to that corpus shifts them. Other tests build
 * their own broken corpora, damaged images or larger inputs, and the last ones use the corpus
 * carried by the build, whose expectations depend on its source.
 */
#include "tools/docs/knowledge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "tests/support/gzip_fixture.h"
#include "tools/docs/docs_corpus.h"
#include "tools/docs/knowledge_build.h"
#include "tools/docs/knowledge_image.h"

namespace tavrin {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// JSON escaping keeps a line break inside `x` as `\n` in two characters, so a record with a
// multi-line text still takes one physical line. The closing line feed ends the record, which lets
// corpora be made by joining these strings.
std::string line(std::string_view t, std::string_view k, std::string_view u, std::string_view x) {
  return toJSON(Json{{"t", std::string(t)},
                     {"k", std::string(k)},
                     {"u", std::string(u)},
                     {"x", std::string(x)}}) +
         "\n";
}

// The kind "meta" is what the builder acts on, not the title: this record supplies the attribution
// text and takes no position in the index.
const std::string kMeta =
    line("__meta__", "meta", "https://example.org/docs", "Fixture docs, CC0.");

// A small corpus: an owner and its method, a guide and a reference record with the same words
// (the guide first), ten records sharing the word "widget", and a long text.
std::string fixtureCorpus() {
  // The meta line comes first but is not counted, so the next record has position 0. The total is
  // 2 + 2 + 10 + 1 = 15 records, a number that the score formula in the first test also uses.
  std::string c = kMeta;
  c += line("Owner", "class", "https://d/Owner", "Owner (class)\nHolds things and a Method.");
  c += line("Owner:Method", "method", "https://d/Owner#Method",
            "Owner:Method (method of Owner)\nDoes the method thing for the owner.");
  // Alpha precedes Beta and has the same text. On a plain tie corpus order would put the guide
  // first, so Beta can lead only through the reference factor.
  c += line("Alpha", "guide", "https://d/alpha", "quokka facts and more");
  c += line("Beta", "class", "https://d/beta", "quokka facts and more");
  // Ten equal matches are more than the largest answer of 8, so a limit always has something to
  // cut off.
  for (int i = 0; i < 10; ++i) {
    c += line("Gadget" + std::to_string(i), "property", "https://d/w" + std::to_string(i),
              "widget number " + std::to_string(i));
  }
  // The text is 8 + 1992 = 2000 bytes, 200 over the answer's limit of 1800 for one record.
  c += line("Long", "guide", "https://d/long", "zyzzyva " + std::string(1992, 'y'));
  return c;
}

// The index of a gzip corpus, through its image.
KnowledgeIndex indexOf(std::string_view gz, size_t threads = 0) {
  // A failed build is recorded without ending the test; the empty string then gives an empty
  // index, so the caller can go on. The index owns the bytes, because the local image is gone once
  // this returns.
  auto image = buildKnowledgeImage(gz, threads);
  EXPECT_TRUE(image.has_value());
  return KnowledgeIndex::own(image.value_or(""));
}

const KnowledgeIndex& fixtureIndex() {
  // Built on first use and never deleted, so the record views that tests take from it stay valid
  // for the whole run.
  static const auto* index = new KnowledgeIndex(indexOf(gzipForTest(fixtureCorpus())));
  return *index;
}

double scoreOf(const KnowledgeIndex& index, std::string_view query, std::string_view title) {
  // Only the best eight hits are looked at. A result of 0 therefore means the title is not among
  // them, which is not the same as having no match.
  for (const KnowledgeHit& h : index.search(query, 8)) {
    if (h.doc.t == title) return h.score;
  }
  return 0;
}

TEST(Knowledge, BuildsTheIndexInCorpusOrder) {
  const KnowledgeIndex& index = fixtureIndex();
  ASSERT_TRUE(index.ok());
  ASSERT_EQ(index.size(), 15u);
  EXPECT_EQ(index.meta(), "Fixture docs, CC0.");
  EXPECT_EQ(index.doc(0).t, "Owner");
  EXPECT_EQ(index.doc(1).k, "method");
  EXPECT_EQ(index.doc(1).u, "https://d/Owner#Method");
  // Position 14 is the last of the 15 records, after ten gadgets at positions 4 to 13.
  EXPECT_EQ(index.doc(14).x, "zyzzyva " + std::string(1992, 'y'));
  EXPECT_EQ(index.titled("owner:method"), 1);
  EXPECT_EQ(index.titled("Owner:Method"), std::nullopt);  // titles are looked up lower-cased
  // "method": in the text of record 0; in the title and three times in the text of record 1.
  EXPECT_EQ(index.postingCount("method"), 2u);
  EXPECT_EQ(index.postingCount("absent"), 0u);
  // Weights and lengths show in one-word scores (15 records; x1.15 for all but guides):
  // "quokka facts and more" has 3 tokens ("and" is a stop word), so its length is 4;
  // "method" weighs 1 in record 0 (5 tokens) and 3 + 3 in record 1 (title, and three times in
  // its 8 tokens of text).
  auto bm25 = [&](double tf, double df, double len) {
    const double idf = std::log((15 - df + 0.5) / (df + 0.5) + 1);
    return tf * idf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * len / index.avgLen()));
  };
  // Neither "quokka" nor "method" is a title, so no name bonus enters these three scores and they
  // show the BM25 part alone.
  EXPECT_NEAR(scoreOf(index, "quokka", "Alpha"), bm25(1, 2, 4), 1e-9);
  EXPECT_NEAR(scoreOf(index, "method", "Owner"), 1.15 * bm25(1, 2, 6), 1e-9);
  EXPECT_NEAR(scoreOf(index, "method", "Owner:Method"), 1.15 * bm25(6, 2, 9), 1e-9);
}

TEST(Knowledge, StopWordQueryFindsNothing) {
  // Queries that leave no usable token: nothing at all, stop words, single letters, bare
  // separators, emoji and bytes that are not UTF-8. Each must give the no-match text.
  for (std::string_view q : {"", "the a of how to", "x y z", "....:::", "🙂🙂", "\xff\xfe"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(robloxDocs(fixtureIndex(), q, 5), kNoDocsMatch);
  }
}

TEST(Knowledge, NameBonuses) {
  const KnowledgeIndex& index = fixtureIndex();
  // Same tokens (owner, method), so the BM25 parts are equal; only the name words differ.
  double methodWithName = scoreOf(index, "Owner:Method", "Owner:Method");
  // Here the query words are "Owner" and "Method". Neither equals the title "Owner:Method", so
  // this record gets no bonus, while the joined spelling earns it 25 × 1.15 = 28.75 more.
  double methodPlain = scoreOf(index, "Owner Method", "Owner:Method");
  EXPECT_NEAR(methodWithName - methodPlain, 25 * 1.15, 1e-9);
  // "Owner Method" gives the owner 25 for the word "Owner"; "Owner:Method" gives it 6.
  double ownerWithName = scoreOf(index, "Owner:Method", "Owner");
  // The bonus is added before the 1.15 factor, so the gap is 19 × 1.15 = 21.85 and not 19.
  double ownerPlain = scoreOf(index, "Owner Method", "Owner");
  EXPECT_NEAR(ownerPlain - ownerWithName, (25 - 6) * 1.15, 1e-9);
  // An owner word alone adds 25, and a repeated word adds it again.
  EXPECT_NEAR(scoreOf(index, "Owner Owner", "Owner") - scoreOf(index, "Owner", "Owner"), 25 * 1.15,
              1e-9);
  // Separators at the ends are trimmed and give no owner bonus.
  for (std::string_view q : {":Owner", "Owner.", "..Owner::"}) {
    // Trimming leaves the plain word "Owner" in all three, so each earns the full 25. Without it,
    // "Owner." would not equal the title and would at best earn the 6 for the part before the dot.
    SCOPED_TRACE(q);
    EXPECT_NEAR(scoreOf(index, q, "Owner"), scoreOf(index, "Owner", "Owner"), 1e-9);
  }
  EXPECT_THAT(robloxDocs(index, "Owner:Method", 5),
              StartsWith("[method] https://d/Owner#Method\n"));
}

TEST(Knowledge, ReferenceOutranksGuideOnEqualScore) {
  auto hits = fixtureIndex().search("quokka", 5);
  ASSERT_EQ(hits.size(), 2u);
  // Both records have one "quokka" and the same length, so their BM25 parts are equal and the
  // factor alone reverses their corpus order.
  EXPECT_EQ(hits[0].doc.t, "Beta");
  EXPECT_EQ(hits[1].doc.t, "Alpha");
  EXPECT_NEAR(hits[0].score, hits[1].score * 1.15, 1e-9);
}

TEST(Knowledge, EqualScoresKeepCorpusOrder) {
  // The gadgets differ only in their number, which leaves all ten with the same score. The first
  // eight must come back, in order, which checks both the tie rule and which records the limit
  // drops.
  auto hits = fixtureIndex().search("widget", 8);
  ASSERT_EQ(hits.size(), 8u);
  for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].doc.t, "Gadget" + std::to_string(i));
}

TEST(Knowledge, LimitOfTheAnswer) {
  auto count = [](const std::string& text) {
    size_t n = 0;
    // Each hit opens with its kind in brackets and no fixture text contains that mark, so counting
    // the marks counts the hits.
    for (size_t p = text.find("[property] "); p != std::string::npos;
         p = text.find("[property] ", p + 1)) {
      ++n;
    }
    return n;
  };
  struct Case {
    int64_t k;
    size_t want;
  };
  // Values outside 1 to 8 fall back to 5 and are not clamped: 9 gives 5 results, not 8.
  for (Case c : {Case{0, 5}, Case{-1, 5}, Case{9, 5}, Case{3, 3}, Case{1, 1}, Case{8, 8}}) {
    SCOPED_TRACE(c.k);
    std::string out = robloxDocs(fixtureIndex(), "widget", c.k);
    EXPECT_EQ(count(out), c.want);
    EXPECT_THAT(out, StartsWith("[property] https://d/w0\nwidget number 0"));
  }
  EXPECT_EQ(robloxDocs(fixtureIndex(), "widget", 2),
            "[property] https://d/w0\nwidget number 0\n\n---\n\n[property] https://d/w1\nwidget "
            "number 1");
}

TEST(Knowledge, LongTextIsCut) {
  std::string out = robloxDocs(fixtureIndex(), "zyzzyva", 5);
  std::string want = "[guide] https://d/long\n" +
                     ("zyzzyva " + std::string(1992, 'y')).substr(0, 1800) +
                     "\n…[truncated 200 chars]";
  EXPECT_EQ(out, want);
}

TEST(Knowledge, BadCorporaGiveEmptyOrPartialIndexes) {
  std::string good = gzipForTest(fixtureCorpus());
  std::string corrupt = good;
  // Damage starts at byte 20, beyond gzip's ten-byte fixed header, so the data still begins like a
  // gzip stream and fails during decompression.
  for (size_t i = 20; i < corrupt.size(); i += 7) corrupt[i] ^= 0x5a;
  // The array and `null` are valid JSON but not objects, so they are skipped like the plain text
  // and the blank line. The unfinished object at the end has no line feed and must not cost the
  // record before it.
  std::string notJSON = kMeta + "not json\n[1,2]\nnull\n\n" +
                        line("Kept", "class", "https://d/kept", "kept record") + "{\"t\":";
  // The blank lines put plenty of data after the last record. The eight bytes removed below are
  // the size of gzip's closing checksum and length, so all 15 records can be read before the
  // stream turns out to be incomplete.
  std::string cut = gzipForTest(fixtureCorpus() + std::string(20000, '\n'));
  struct Case {
    std::string name;
    std::string gz;
    // A range, because how many records survive a cut or damaged stream depends on how the data
    // was compressed.
    size_t minDocs, maxDocs;
    std::string meta;
  };
  const Case cases[] = {
      {"empty", "", 0, 0, ""},
      {"not gzip", fixtureCorpus(), 0, 0, ""},
      {"gzip of nothing", gzipForTest(""), 0, 0, ""},
      {"corrupt", corrupt, 0, 14, ""},
      {"non-JSON lines", gzipForTest(notJSON), 1, 1, "Fixture docs, CC0."},
      {"cut part-way", good.substr(0, good.size() * 2 / 3), 1, 14, "Fixture docs, CC0."},
      {"cut in trailing lines", cut.substr(0, cut.size() - 8), 15, 15, "Fixture docs, CC0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KnowledgeIndex index = indexOf(c.gz);
    // Even a corpus that yields no records builds into a valid image, so ok() stays true; it tells
    // of a bad image, not of a bad corpus.
    EXPECT_TRUE(index.ok());
    EXPECT_GE(index.size(), c.minDocs);
    EXPECT_LE(index.size(), c.maxDocs);
    // Whether the meta line survives the scattered damage is not fixed, so its text is left
    // unchecked for that case.
    if (c.name != "corrupt") {
      EXPECT_EQ(index.meta(), c.meta);
    }
    if (index.size() == 0) {
      EXPECT_EQ(index.avgLen(), 0.0f);
      EXPECT_EQ(robloxDocs(index, "Owner:Method widget quokka kept", 5), kNoDocsMatch);
    }
  }
  KnowledgeIndex kept = indexOf(gzipForTest(notJSON));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.doc(0).t, "Kept");
}

TEST(Knowledge, HostileQueries) {
  const KnowledgeIndex& index = fixtureIndex();
  std::string distinct;
  // Over 100 KiB of different words, none of them in the fixture, so every look-up misses.
  for (int i = 0; distinct.size() < 100 * 1024; ++i) distinct += "word" + std::to_string(i) + " ";
  std::string repeated;
  for (int i = 0; i < 10000; ++i) repeated += "Owner ";
  EXPECT_EQ(robloxDocs(index, distinct, 5), kNoDocsMatch);
  // Every repeat of a title word adds 25 again.
  EXPECT_NEAR(scoreOf(index, repeated, "Owner") - scoreOf(index, "Owner", "Owner"),
              9999 * 25 * 1.15, 1e-6);
  EXPECT_THAT(robloxDocs(index, "widget \xff\xfe 🙂 Owner:Method\xc3", 5),
              StartsWith("[method] https://d/Owner#Method\n"));
}

TEST(Knowledge, ThreadsBuildTheSameIndex) {
  std::string c = kMeta;
  // Titles repeat every 700 records and words every 97, so the same names and terms occur in
  // several threads' shares. With 3 threads the shares meet at records 1000 and 2000, and lists
  // must be joined there in record order.
  for (int i = 0; i < 3000; ++i) {
    c += line("Thing" + std::to_string(i % 700), i % 3 ? "guide" : "method",
              "https://d/" + std::to_string(i),
              "word" + std::to_string(i % 97) + " GetAsync shared text " + std::to_string(i));
  }
  std::string gz = gzipForTest(c);
  auto one = buildKnowledgeImage(gz, 1);
  ASSERT_TRUE(one.has_value());
  for (size_t threads : {size_t{3}, size_t{8}}) {
    SCOPED_TRACE(threads);
    auto many = buildKnowledgeImage(gz, threads);
    ASSERT_TRUE(many.has_value());
    // Equality of the bytes rests on the builder sorting terms and names: the hash maps it gathers
    // them in promise no order.
    EXPECT_TRUE(*many == *one);  // byte for byte
  }
  KnowledgeIndex index = KnowledgeIndex::own(*one);
  ASSERT_EQ(index.size(), 3000u);
  EXPECT_EQ(index.postingCount("shared"), 3000u);
  // Records 5, 102, ... 2915 hold this word: 5 + 97 × 30 = 2915 is the last below 3000, which
  // makes 31.
  EXPECT_EQ(index.postingCount("word5"), 31u);
  // The title occurs at 5, 705, 1405, 2105 and 2805, and the last one wins.
  EXPECT_EQ(index.titled("thing5"), 2805);  // the last record of that title
}

// An image that is not one, or is cut or damaged, reads as an empty index or as empty entries,
// never outside its bytes.
TEST(Knowledge, DamagedImagesReadSafely) {
  const std::string good = *buildKnowledgeImage(gzipForTest(fixtureCorpus()));
  knowledge_image::Header h;
  std::memcpy(&h, good.data(), sizeof h);
  // Gives a copy of the good image with only its header changed, so each case below breaks a
  // single rule. The header is copied out and back with memcpy because a string's bytes need not
  // be aligned for it.
  auto with = [&](auto change) {
    knowledge_image::Header bad = h;
    change(bad);
    std::string image = good;
    std::memcpy(image.data(), &bad, sizeof bad);
    return image;
  };
  struct Case {
    const char* what;
    std::string image;
  };
  // Images to be refused on opening. The first has the right magic but only 8 of the header's 64
  // bytes; the second is long enough but has the wrong magic. Adding 2^30 postings of 8 bytes adds
  // 2^33 bytes, which vanishes in 32-bit arithmetic, so the bounds check must use wider numbers.
  // The meta case keeps its length of 18 but starts where the strings end.
  const Case empty[] = {
      {"a few bytes", "TVDOCIX1"},
      {"another format", "{\"t\":\"Owner\"}" + std::string(200, ' ')},
      {"cut in the tables", good.substr(0, good.size() / 2)},
      {"postings past the end", with([](auto& b) { b.postings += 1u << 30; })},
      {"strings past the end", with([](auto& b) { b.stringsLen += 1u << 20; })},
      {"a table at an odd place", with([](auto& b) { b.lensAt += 1; })},
      {"meta outside the strings", with([](auto& b) { b.metaAt = b.stringsLen; })},
  };
  for (const Case& c : empty) {
    SCOPED_TRACE(c.what);
    KnowledgeIndex index = KnowledgeIndex::own(c.image);
    EXPECT_FALSE(index.ok());
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(robloxDocs(index, "Owner:Method widget", 5), kNoDocsMatch);
  }
  EXPECT_TRUE(KnowledgeIndex::view("").ok());  // no corpus at all

  // Entries that point outside their tables: every string of the string table made to point past
  // it, and every posting list past the postings, searched and read without harm.
  std::string damaged = good;
  // The header stays intact, so the image still opens and the bad offsets are met only when a
  // record is read. With a length of 0xffffffff, offset plus length wraps in 32 bits to just below
  // the offset and would pass a narrow bounds check.
  for (uint32_t i = 0; i < h.docs; ++i) {
    knowledge_image::DocEntry e;
    char* at = damaged.data() + h.docsAt + i * sizeof e;
    std::memcpy(&e, at, sizeof e);
    e.tAt = e.kAt = e.uAt = h.stringsLen;
    e.xLen = 0xffffffffu;
    std::memcpy(at, &e, sizeof e);
  }
  for (uint32_t i = 0; i < h.terms; ++i) {
    knowledge_image::TermEntry e;
    char* at = damaged.data() + h.termsAt + i * sizeof e;
    std::memcpy(&e, at, sizeof e);
    // Every term has at least one posting, so a term after the first starts at 1 or later and a
    // count of the whole table must overrun it. Even-numbered terms keep good lists, so searches
    // meet both kinds.
    if (i % 2) e.count = h.postings;  // a list running past the end
    std::memcpy(at, &e, sizeof e);
  }
  KnowledgeIndex index = KnowledgeIndex::own(damaged);
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index.doc(0).t, "");
  EXPECT_EQ(index.doc(0).x, "");
  // The position is past the 15 records, and it too must read as empty.
  EXPECT_EQ(index.doc(99).t, "");
  // No answer is expected in particular; the point is that searching and formatting finish on
  // damaged entries.
  for (std::string_view q : {"Owner:Method", "widget", "quokka facts zyzzyva"}) {
    (void)robloxDocs(index, q, 8);
  }
}

TEST(Knowledge, MetaRecord) {
  // The word "meta" in the text of a class record must not make it the meta record; only the kind
  // decides.
  const std::string body = line("Owner", "class", "https://d/Owner", "meta in the text only");
  struct Case {
    const char* what;
    std::string gz;
    std::string want;
  } cases[] = {
      {"first line", gzipForTest(fixtureCorpus()), "Fixture docs, CC0."},
      {"after other records", gzipForTest(body + body + kMeta), "Fixture docs, CC0."},
      {"a last line without a line feed", gzipForTest(body + kMeta.substr(0, kMeta.size() - 1)),
       "Fixture docs, CC0."},
      {"none", gzipForTest(body), ""},
      {"not gzip", "plain text", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(indexOf(c.gz).meta(), c.want) << c.what;
  EXPECT_EQ(knowledgeMeta(), knowledge().meta());
}

TEST(Knowledge, OneIndexForConcurrentCallers) {
  // Sized before the threads start, so each writes its own element without a lock and nothing
  // moves. The values are read only after all have been joined.
  std::vector<const KnowledgeIndex*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &knowledge(); });
  }
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
}

// The corpus this build carries answers API names with their records.
TEST(Knowledge, EmbeddedCorpus) {
  const DocsCorpus& corpus = docsCorpus();
  const KnowledgeIndex& index = knowledge();
  // A build without a corpus must still give a usable, empty index; the checks below need real
  // records.
  if (corpus.source == "none") {
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.meta(), "");
    return;
  }
  const std::string base = "https://create.roblox.com/docs/reference/engine/classes/";
  std::string out = robloxDocs("TweenService:Create", 5);
  EXPECT_THAT(out, StartsWith("[method] " + base + "TweenService#Create\n"));
  EXPECT_THAT(robloxDocs("GlobalDataStore:UpdateAsync", 5),
              StartsWith("[method] " + base + "GlobalDataStore#UpdateAsync\n"));
  EXPECT_THAT(robloxDocs("Humanoid.MoveTo", 5),
              StartsWith("[method] " + base + "Humanoid#MoveTo\n"));
  EXPECT_THAT(index.meta(), HasSubstr("CC BY 4.0"));
  EXPECT_THAT(std::string(corpus.notices), HasSubstr("Permission is hereby granted"));
  if (corpus.source == "shared") {
    // An exact count for this corpus, so replacing it with another edition means updating the
    // number.
    EXPECT_EQ(index.size(), 12924u);
    EXPECT_THAT(out, HasSubstr("\n\n---\n\n[class] " + base + "TweenService\n"));
    EXPECT_THAT(index.meta(), StartsWith("Roblox Creator Documentation: engine API reference"));
    EXPECT_THAT(std::string(corpus.notices), HasSubstr("Attribution 4.0 International"));
  } else {
    EXPECT_THAT(index.meta(), HasSubstr("@rbxts/types"));
    EXPECT_THAT(index.meta(), HasSubstr("MIT"));
  }
}

}  // namespace
}  // namespace tavrin
