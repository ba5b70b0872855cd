#include "tests/support/signed_cloud.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <mutex>

#include "updates/copies.h"

namespace tavrin {
namespace {

std::string toURLSafe(const unsigned char* bytes, size_t n) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(n, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

TestSigner::TestSigner() {
  if (sodium_init() < 0) ADD_FAILURE() << "libsodium did not start";
  unsigned char seed[crypto_sign_SEEDBYTES];
  for (size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(0x5a ^ i);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  public_.assign(reinterpret_cast<char*>(pk), sizeof pk);
  secret_.assign(reinterpret_cast<char*>(sk), sizeof sk);
}

std::string TestSigner::publicKey() const {
  return toURLSafe(reinterpret_cast<const unsigned char*>(public_.data()), public_.size());
}

std::string TestSigner::sign(std::string_view message) const {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), reinterpret_cast<const unsigned char*>(secret_.data()));
  return toURLSafe(sig, sizeof sig);
}

const TestSigner& testSigner() {
  static const TestSigner* s = new TestSigner();
  return *s;
}

std::string sha256HexForTest(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[sizeof d * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

std::string tavrinFileFixture(const std::string& version, size_t size) {
  std::string s(
      "\x7f"
      "ELF\x02\x01\x01",
      7);
  s += std::string(57, '\0');
  s += std::string(copyMarkerA()) + "|" + std::string(copyMarkerB()) + "|Tavrin/" + version + "|";
  for (size_t i = 0; s.size() < size; ++i) s.push_back(static_cast<char>('a' + i % 26));
  s.resize(size);
  return s;
}

SignedFile describeFile(const std::string& name, const std::string& fid, const std::string& bytes) {
  return SignedFile{.name = name,
                    .fid = fid,
                    .size = static_cast<int64_t>(bytes.size()),
                    .sha256 = sha256HexForTest(bytes),
                    .sig = "",
                    .url = "https://files.invalid/" + fid};
}

FakeCloud::FakeCloud() {
  fake.route("GET", "/v1/update", [this](const FakeRequest&) {
    std::lock_guard lock(mu_);
    return FakeReply::json(200, releaseAnswer_);
  });
  fake.route("GET", "/v1/news", [this](const FakeRequest&) {
    std::lock_guard lock(mu_);
    return FakeReply::json(200, newsAnswer_);
  });
  fake.route("GET", "/v1/file/*", [this](const FakeRequest& r) {
    std::lock_guard lock(mu_);
    auto it = files_.find(r.path.substr(std::string_view("/v1/file/").size()));
    if (it == files_.end()) return FakeReply::json(404, Json{{"error", "no such file"}});
    return FakeReply::text(200, it->second, "application/octet-stream");
  });
  releaseAnswer_ = Json::object();
  newsAnswer_ = Json{{"news", Json::array()}};
  EXPECT_TRUE(fake.start().has_value());
}

void FakeCloud::serveFile(const std::string& fid, const std::string& bytes) {
  std::lock_guard lock(mu_);
  files_[fid] = bytes;
}

void FakeCloud::setRelease(const std::string& version, const std::string& notes,
                           const SignedFile& f) {
  Json o = Json::object();
  o["version"] = version;
  o["notes"] = notes;
  putSignedFile(o, f);
  std::lock_guard lock(mu_);
  releaseAnswer_ = std::move(o);
}

SignedFile FakeCloud::release(const std::string& version, const std::string& notes,
                              const std::string& bytes) {
  std::string fid = "rel-" + version;
  for (char& c : fid) {
    if (c == '.') c = '_';
  }
  SignedFile f = describeFile("tavrin", fid, bytes);
  f.sig = testSigner().sign(updateSignedText(version, f));
  serveFile(f.fid, bytes);
  setRelease(version, notes, f);
  return f;
}

void FakeCloud::setNews(const Json& answer) {
  std::lock_guard lock(mu_);
  newsAnswer_ = answer;
}

size_t FakeCloud::fileRequests() const {
  size_t n = 0;
  for (const FakeRequest& r : fake.requests()) {
    if (r.path.starts_with("/v1/file/")) ++n;
  }
  return n;
}

}  // namespace tavrin
