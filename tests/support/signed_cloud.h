// A stand-in for the product's own cloud service in update tests: a signing key pair that exists
// only in test code (never the product's), releases and news files signed with it, a file that
// passes for a given version of the program, and a FakeHttp serving /v1/update, /v1/news and
// /v1/file/<id>.
//
//   SignatureKeyForTest key(testSigner().publicKey());
//   FakeCloud cloud;
//   cloud.release("9.0.0", "notes", tavrinFileFixture("9.0.0"));
//
// Tests only. FakeCloud may be changed while it serves (its FakeHttp is thread-safe).
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "tests/support/fakehttp.h"
#include "updates/signed_files.h"

namespace tavrin {

class TestSigner {
 public:
  // The same key pair on every run (a fixed seed).
  TestSigner();
  // 43 characters of unpadded URL-safe base64.
  std::string publicKey() const;
  // The Ed25519 signature of `message`, unpadded URL-safe base64 (86 characters).
  std::string sign(std::string_view message) const;

 private:
  std::string public_;
  std::string secret_;
};
const TestSigner& testSigner();

std::string sha256HexForTest(std::string_view bytes);

// `size` bytes that read as the program at `version`: an ELF header, both recognition markers and
// "Tavrin/<version>", then a pattern (not zeros, so a cut or a swap shows).
std::string tavrinFileFixture(const std::string& version, size_t size = size_t{5} << 20);

// A file description for `bytes` with its true size and SHA-256; the signature is left empty.
SignedFile describeFile(const std::string& name, const std::string& fid, const std::string& bytes);

class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud() { fake.stop(); }  // before the answers its handlers read go
  // Serves `bytes` under `fid` (in place of what it served there before).
  void serveFile(const std::string& fid, const std::string& bytes);
  // /v1/update answers {"version","notes", file fields} (a route replaced on each call).
  void setRelease(const std::string& version, const std::string& notes, const SignedFile& f);
  // A signed release of `bytes` as version `version` under fid "rel-" + version ("." as "_"),
  // served.
  SignedFile release(const std::string& version, const std::string& notes,
                     const std::string& bytes);
  // /v1/news answers `answer`.
  void setNews(const Json& answer);
  // Requests for files so far.
  size_t fileRequests() const;

  std::string baseURL() const { return fake.baseURL(); }
  FakeHttp fake;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_:
  Json releaseAnswer_;
  Json newsAnswer_;
  std::map<std::string, std::string> files_;
};

}  // namespace tavrin
