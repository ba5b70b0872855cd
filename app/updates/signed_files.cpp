#include "updates/signed_files.h"

#include <sodium.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "net/http_client.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// The product's update key: the service signs with its private half, which never ships.
constexpr std::string_view kBuiltinKey = "SuOJliOBqELJw7PzKxAMU-QyxuUPe_RisLhSb-2lAZM";
// The signed texts' tags (13 and 11 characters).
constexpr std::string_view kUpdateTag = "tavrin-update";
constexpr std::string_view kFileTag = "tavrin-file";
static_assert(kUpdateTag.size() == 13 && kFileTag.size() == 11);

std::mutex testKeyMu;
// Guarded by testKeyMu: the key a test put in place of the built-in one; empty when none.
std::string& testKey() {
  static auto* k = new std::string();  // never freed: read by threads until _exit
  return *k;
}

bool sodiumReady() {
  // sodium_init is idempotent and thread-safe; a failure means no usable library at all.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Unpadded URL-safe base64 (RFC 4648 section 5) to bytes; nullopt for anything else.
std::optional<std::string> decodeURLSafe(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t n = 0;
  const char* end = nullptr;
  int rc =
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &n, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // libsodium stops quietly at the first character it cannot use: the whole text must be read.
  if (rc != 0 || end != text.data() + text.size()) return std::nullopt;
  out.resize(n);
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);  // lowercase
  return std::string(hex, sizeof hex - 1);
}

bool isFileID(std::string_view id) {
  if (id.size() < 8 || id.size() > 40) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string signedText(std::string_view tag, std::string_view what, const SignedFile& f) {
  std::string s;
  s.append(tag).append("|").append(what).append("|").append(f.sha256).append("|");
  s.append(std::to_string(f.size));
  return s;
}

}  // namespace

SignedFile signedFileFromJSON(const Json& obj) {
  SignedFile f;
  readString(obj, "name", f.name);
  readString(obj, "fid", f.fid);
  readInt(obj, "size", f.size);
  readString(obj, "sha256", f.sha256);
  readString(obj, "sig", f.sig);
  readString(obj, "url", f.url);
  return f;
}

void putSignedFile(Json& obj, const SignedFile& f) {
  obj["name"] = f.name;
  obj["fid"] = f.fid;
  obj["size"] = f.size;
  obj["sha256"] = f.sha256;
  obj["sig"] = f.sig;
  obj["url"] = f.url;
}

std::string updateSignedText(const std::string& version, const SignedFile& f) {
  return signedText(kUpdateTag, version, f);
}

std::string newsFileSignedText(const SignedFile& f) { return signedText(kFileTag, f.name, f); }

bool verifySig(std::string_view message, std::string_view sig) {
  if (!sodiumReady()) return false;
  std::string keyText;
  {
    std::lock_guard lock(testKeyMu);
    keyText = testKey().empty() ? std::string(kBuiltinKey) : testKey();
  }
  auto key = decodeURLSafe(keyText);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return false;
  while (!sig.empty() && sig.back() == '=') sig.remove_suffix(1);
  auto raw = decodeURLSafe(sig);
  if (!raw || raw->size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(raw->data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(),
                                     reinterpret_cast<const unsigned char*>(key->data())) == 0;
}

Result<std::string> fetchSigned(const Context& ctx, const std::string& base,
                                const std::string& signedText, const SignedFile& f) {
  // Nothing is requested for a file the signature does not vouch for.
  if (!isFileID(f.fid) || f.size <= 0 || f.size > kSignedFileMax) {
    return fail(Error::invalid("bad file"));
  }
  if (!verifySig(signedText, f.sig)) {
    return fail(Error::invalid("signature doesn't match: ignored"));
  }
  // One byte past the announced size is enough to tell a longer file.
  const size_t want = static_cast<size_t>(f.size);
  std::string bytes;
  HttpHandlers handlers;
  handlers.onBody = [&](std::string_view piece) {
    bytes.append(piece.substr(0, want + 1 - bytes.size()));
    return bytes.size() <= want;
  };
  HttpRequest req{.url = base + "/v1/file/" + f.fid, .timeout = 10min, .maxBodyBytes = 0};
  auto resp = httpClient().send(ctx, req, &handlers);
  if (!resp) return fail(resp.error());
  // The bytes must be the signed ones.
  if (bytes.size() != want || sha256Hex(bytes) != f.sha256) {
    return fail(Error::invalid("download didn't match the signed file"));
  }
  return bytes;
}

Result<Json> getJSONFrom(const Context& ctx, const std::string& base, const std::string& path) {
  std::string body;
  int status = 0;
  HttpHandlers handlers;
  handlers.onHead = [&](const HttpResponse& head) {
    status = head.status;
    return status == 200;
  };
  handlers.onBody = [&](std::string_view piece) {
    body.append(piece.substr(0, kCloudJSONMax - body.size()));
    return body.size() < kCloudJSONMax;
  };
  HttpRequest req{.url = base + path, .timeout = 20s, .maxBodyBytes = 0};
  auto resp = httpClient().send(ctx, req, &handlers);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(Error::unavailable("HTTP " + std::to_string(resp->status)));
  return parseJSON(body);
}

SignatureKeyForTest::SignatureKeyForTest(std::string publicKey) {
  std::lock_guard lock(testKeyMu);
  testKey() = std::move(publicKey);
}

SignatureKeyForTest::~SignatureKeyForTest() {
  std::lock_guard lock(testKeyMu);
  testKey().clear();
}

}  // namespace tavrin
