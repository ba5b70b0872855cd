// Signed files from the product's cloud service: the description the service gives of a file, the
// texts it signs, the Ed25519 check against the one public key built into the program, and the
// download that accepts a file only when the signature, the size and the SHA-256 all match. Also
// the JSON reader of the service's small answers.
//
//   SignedFile f = ...;  // from /v1/update or /v1/news
//   auto bytes = fetchSigned(ctx, base, newsFileSignedText(f), f);
//
// Thread-safe: pure functions and requests through the shared HTTP client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tavrin {

// Files larger than this (120 MiB) are never fetched.
inline constexpr int64_t kSignedFileMax = int64_t{120} << 20;
// JSON answers are read up to this many bytes (1 MiB).
inline constexpr size_t kCloudJSONMax = size_t{1} << 20;

// One downloadable file as the service describes it.
struct SignedFile {
  std::string name;    // news files are saved under its base name
  std::string fid;     // the file's id on the service
  int64_t size = 0;    // exact size in bytes
  std::string sha256;  // 64 lowercase hex characters
  std::string sig;     // Ed25519 signature of the signed text, URL-safe base64 ("=" allowed)
  std::string url;     // carried along, never used for the download
};

// Reads the members of `obj` field by field (a missing or wrongly typed member stays empty).
SignedFile signedFileFromJSON(const Json& obj);
// Appends the members in their declared order.
void putSignedFile(Json& obj, const SignedFile& f);

// The texts the service signs: a fixed tag, then the version (updates) or the file's name (news
// files), the announced SHA-256 text and the size in decimal, joined with "|". The two tags differ,
// so a signature for one kind never passes for the other.
std::string updateSignedText(const std::string& version, const SignedFile& f);
std::string newsFileSignedText(const SignedFile& f);

// Whether `sig` (URL-safe base64; trailing "=" dropped first) is a valid Ed25519 signature of
// `message` under the built-in key. False for text that does not decode or is not 64 bytes.
bool verifySig(std::string_view message, std::string_view sig);

// Fetches the file: checks the id (8 to 40 of A-Z a-z 0-9 _ -) and the size (1 to kSignedFileMax)
// ("bad file"), then the signature of `signedText` ("signature doesn't match: ignored"), and only
// then GETs `base` + "/v1/file/" + id with a 10-minute limit, reading at most size + 1 bytes
// whatever the status. Errors: those above; the transport's error; "download didn't match the
// signed file" when the length or the lowercase hex SHA-256 differs from the announced one.
[[nodiscard]] Result<std::string> fetchSigned(const Context& ctx, const std::string& base,
                                              const std::string& signedText, const SignedFile& f);

// GETs `base` + `path` (20 s) and parses at most kCloudJSONMax bytes of a 200 answer's body as one
// JSON value. Errors: the transport's error; "HTTP <status>" for any other status; the parser's
// error.
[[nodiscard]] Result<Json> getJSONFrom(const Context& ctx, const std::string& base,
                                       const std::string& path);

// While alive, verifySig checks against `publicKey` (43 characters of unpadded URL-safe base64)
// instead of the built-in key. Tests only: they sign with a key pair of their own. Not nested.
class SignatureKeyForTest {
 public:
  explicit SignatureKeyForTest(std::string publicKey);
  ~SignatureKeyForTest();
  SignatureKeyForTest(const SignatureKeyForTest&) = delete;
  SignatureKeyForTest& operator=(const SignatureKeyForTest&) = delete;
};

}  // namespace tavrin
