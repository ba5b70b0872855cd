/*
 * Checks signature verification, the signed texts, the file download and the JSON reader, using a
 * test key pair and a local fake HTTP server. Tests that need a signature to pass hold a
 * SignatureKeyForTest, which swaps the process-wide key for as long as it lives. The download
 * tests start from a truthful description, spoil one part and compare the error text. For early
 * refusals they also look at the server's request count, which shows that the check ran ahead of
 * the network.
 */
#include "updates/signed_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fakehttp.h"
#include "tests/support/signed_cloud.h"

namespace tavrin {
namespace {

// A 64-byte signature takes 86 characters unpadded (21 groups of 4, then 2 for the last byte), so
// two "=" complete it to 88.
std::string withPadding(const std::string& sig) { return sig + "=="; }

// Standard base64 of the same bytes: "+" and "/" where the URL-safe alphabet has "-" and "_".
std::string standardAlphabet(std::string sig) {
  for (char& c : sig) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return sig;
}

TEST(VerifySig, AcceptsOnlyTheKeysSignatureOfTheseBytes) {
  // Must stay in scope to the end of the test: verifySig looks the key up at each call.
  SignatureKeyForTest key(testSigner().publicKey());
  const std::string msg = "tavrin-update|9.0.0|abc|5";
  const std::string good = testSigner().sign(msg);
  // A signature whose URL-safe text differs from the standard one, to tell the alphabets apart.
  std::string other = "m";
  while (testSigner().sign(other).find_first_of("-_") == std::string::npos) other += "m";
  struct Case {
    std::string name, message, sig;
    bool ok;
  };
  // Some rows isolate one rule. "63 bytes": 84 characters are 21 whole groups and decode without
  // error to 63 bytes, so the length check refuses them. "padding inside": trailing "=" are
  // stripped but one at position 40 is not, and the decoder stops there with text left over.
  // "standard alphabet" and "url-safe alphabet" carry the same bytes, so the alphabet alone
  // decides between them.
  for (const Case& c : std::vector<Case>{
           {"valid", msg, good, true},
           {"padded", msg, withPadding(good), true},
           {"one pad", msg, good + "=", true},
           {"other message", msg + "0", good, false},
           {"empty signature", msg, "", false},
           {"not base64", msg, "!!" + good.substr(2), false},
           {"padding inside", msg, good.substr(0, 40) + "=" + good.substr(41), false},
           {"63 bytes", msg, good.substr(0, 84), false},
           {"65 bytes", msg, good + "AAA", false},
           {"standard alphabet", other, standardAlphabet(testSigner().sign(other)), false},
           {"url-safe alphabet", other, testSigner().sign(other), true},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verifySig(c.message, c.sig), c.ok);
  }
}

TEST(VerifySig, TheBuiltInKeyRefusesTheTestKeysSignatures) {
  const std::string msg = "tavrin-update|9.0.0|abc|5";
  // No test key is in place yet, so the built-in one decides. The same signature passes two lines
  // on, which shows that the key makes the difference. This relies on earlier tests having dropped
  // their key, as the destructor does.
  EXPECT_FALSE(verifySig(msg, testSigner().sign(msg)));
  SignatureKeyForTest key(testSigner().publicKey());
  EXPECT_TRUE(verifySig(msg, testSigner().sign(msg)));
}

TEST(SignedText, KindsNeverShareASignature) {
  SignatureKeyForTest key(testSigner().publicKey());
  // The name is set to the version's text, so the two signed texts can differ in nothing but their
  // tag.
  SignedFile f{.name = "9.0.0", .fid = "abcdefgh", .size = 12, .sha256 = std::string(64, 'a')};
  const std::string update = updateSignedText("9.0.0", f);
  const std::string file = newsFileSignedText(f);
  EXPECT_EQ(update.substr(update.find('|')), "|9.0.0|" + std::string(64, 'a') + "|12");
  // The first "|" directly follows the tag, so its position is the tag's length.
  EXPECT_EQ(update.find('|'), 13u);
  EXPECT_EQ(file.find('|'), 11u);
  EXPECT_EQ(file.substr(file.find('|')), update.substr(update.find('|')));
  // With identical tails, the tag is what makes either signature useless for the other kind.
  EXPECT_FALSE(verifySig(file, testSigner().sign(update)));
  EXPECT_FALSE(verifySig(update, testSigner().sign(file)));
}

// Pairs a started fake server with the test key. A description from serve() passes the checks as
// it is, so a test can spoil one part and see that part refused.
class FetchSigned : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a server
  // that isn't listening.
  void SetUp() override { ASSERT_TRUE(fake_.start().has_value()); }

  // Serves `body` under `fid` and describes it truly, signed as a news file.
  SignedFile serve(const std::string& fid, const std::string& body) {
    // The body is captured by copy because the handler runs after serve has returned.
    fake_.route("GET", "/v1/file/" + fid, [body](const FakeRequest&) {
      return FakeReply::text(200, body, "application/octet-stream");
    });
    SignedFile f = describeFile("guide.pdf", fid, body);
    // Signed last: the signed text contains the name, hash and size filled in above.
    f.sig = testSigner().sign(newsFileSignedText(f));
    return f;
  }
  // Builds the signed text from `f` as it is now, so changing the name, size or hash after signing
  // breaks the match. The id isn't part of that text and has its own check.
  Result<std::string> fetch(const SignedFile& f) {
    return fetchSigned(Context(), fake_.baseURL(), newsFileSignedText(f), f);
  }
  size_t requests() const { return fake_.requestCount(); }

  SignatureKeyForTest key_{testSigner().publicKey()};
  FakeHttp fake_;
};

TEST_F(FetchSigned, ReturnsTheSignedBytes) {
  const std::string body = "the guide\n";
  auto got = fetch(serve("guide_01", body));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, body);
}

// Refused before any request: a bad id or size, or a signature over anything else.
TEST_F(FetchSigned, RefusesBeforeRequestingAnything) {
  // Gives the good id a working route, so a request that slipped through would show up in the
  // count instead of failing unnoticed.
  const SignedFile good = serve("guide_01", "the guide\n");
  // The signature returned is genuine and well formed, but belongs to the other description.
  auto signedAs = [&](SignedFile f, const SignedFile& signedOver) {
    f.sig = testSigner().sign(newsFileSignedText(signedOver));
    return f;
  };
  // Changes a copy without signing it again. The "bad file" rows can keep the old signature
  // because id and size are checked first: size 0 no longer matches it either, yet gives "bad
  // file".
  auto changed = [&](auto change) {
    SignedFile f = good;
    change(f);
    return f;
  };
  struct Case {
    std::string name;
    SignedFile file;
    std::string error;
  };
  const std::string bad = "bad file", sig = "signature doesn't match: ignored";
  // The limits are probed from just outside: ids of 7 and 41 characters against 8 to 40, and
  // 125829121 bytes against 120 * 1048576 = 125829120. The ids with a slash or dots have 9 and 10
  // characters, so the length passes and the characters are refused.
  for (const Case& c : std::vector<Case>{
           {"7-character id", changed([](auto& f) { f.fid = "abcdefg"; }), bad},
           {"41-character id", changed([](auto& f) { f.fid = std::string(41, 'a'); }), bad},
           {"id with slash", changed([](auto& f) { f.fid = "abc/defgh"; }), bad},
           {"id with dots", changed([](auto& f) { f.fid = "abc..defgh"; }), bad},
           {"size 0", changed([](auto& f) { f.size = 0; }), bad},
           {"size -1", changed([](auto& f) { f.size = -1; }), bad},
           {"size over 120 MiB", changed([](auto& f) { f.size = 125829121; }), bad},
           {"signed over another size", signedAs(good, changed([](auto& f) { f.size += 1; })), sig},
           {"signed over another hash",
            signedAs(good, changed([](auto& f) { f.sha256[0] = f.sha256[0] == 'a' ? 'b' : 'a'; })),
            sig},
           {"signed over another name",
            signedAs(good, changed([](auto& f) { f.name = "other.pdf"; })), sig},
           {"signature not base64", changed([](auto& f) { f.sig = "%%%"; }), sig},
           {"signature of 63 bytes", changed([](auto& f) { f.sig = f.sig.substr(0, 84); }), sig},
       }) {
    SCOPED_TRACE(c.name);
    auto got = fetch(c.file);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    // The count runs across the rows, so a stray request fails its own row and those after it.
    EXPECT_EQ(requests(), 0u);
  }
}

TEST_F(FetchSigned, RefusesABodyThatDiffersFromTheSignedOne) {
  const std::string body = "the guide\n";
  struct Case {
    std::string name, served;
    bool upperHash;
  };
  // The announced size is 10. The first two rows serve 11 and 9 bytes and fail on length; the
  // other two serve 10 and fail on the hash.
  for (const Case& c : std::vector<Case>{
           {"one byte longer", body + "x", false},
           {"one byte shorter", body.substr(1), false},
           {"same length, other bytes", "THE guide\n", false},
           {"uppercase hash", body, true},
       }) {
    SCOPED_TRACE(c.name);
    SignedFile f = describeFile("guide.pdf", "guide_02", body);
    if (c.upperHash) {
      // The computed hash is lowercase and compared exactly, so even the right hash is refused in
      // uppercase.
      for (char& ch : f.sha256)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    // Signed after the hash was changed, so the signature passes and the download is really made.
    f.sig = testSigner().sign(newsFileSignedText(f));
    fake_.enqueue("GET", "/v1/file/guide_02",
                  FakeReply::text(200, c.served, "application/octet-stream"));
    auto got = fetch(f);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "download didn't match the signed file");
  }
}

TEST_F(FetchSigned, ReadsNoMoreThanOneByteOverTheSize) {
  const std::string body = "0123456789";
  SignedFile f = describeFile("a.bin", "endless_1", body);
  f.sig = testSigner().sign(newsFileSignedText(f));
  // A body that never ends: the download stops after size + 1 bytes instead of reading on.
  fake_.enqueue("GET", "/v1/file/endless_1",
                FakeReply::stream({FakePiece{.bytes = std::string(1 << 16, 'x'), .repeat = true}}));
  // With a size of 10, at most 11 bytes are kept however the stream is cut up; then onBody returns
  // false. The mismatch error expected below means that stopping this way must not surface as a
  // transport error.
  auto got = fetch(f);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "download didn't match the signed file");
}

TEST(GetJSONFrom, ReadsAnswersAndRefusesOthers) {
  FakeHttp fake;
  fake.route("GET", "/ok", [](const FakeRequest&) {
    return FakeReply::json(200, Json{{"version", "9.0.0"}});
  });
  fake.route("GET", "/fail", [](const FakeRequest&) { return FakeReply::text(500, "oops"); });
  fake.route("GET", "/text", [](const FakeRequest&) { return FakeReply::text(200, "<html>"); });
  // Valid JSON as a whole, but 4 bytes over the limit: the reader keeps the first kCloudJSONMax
  // bytes, which end inside the string, so parsing fails.
  fake.route("GET", "/big", [](const FakeRequest&) {
    return FakeReply::text(200, "[\"" + std::string(kCloudJSONMax, 'x') + "\"]");
  });
  ASSERT_TRUE(fake.start().has_value());
  auto ok = getJSONFrom(Context(), fake.baseURL(), "/ok");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ((*ok)["version"], "9.0.0");
  for (const char* path : {"/fail", "/text", "/big"}) {
    SCOPED_TRACE(path);
    auto got = getJSONFrom(Context(), fake.baseURL(), path);
    ASSERT_FALSE(got.has_value());
    // The status error has a fixed text; for the other two it is enough that parsing fails.
    if (std::string(path) == "/fail") {
      EXPECT_EQ(got.error().message(), "HTTP 500");
    }
  }
}

}  // namespace
}  // namespace tavrin
