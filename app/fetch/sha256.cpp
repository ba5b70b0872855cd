// Sha256 of sha256.h and sha256File of download.h.
#include "fetch/sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "fetch/download.h"
#include "platform/fs.h"

namespace tavrin {

void Sha256::Free::operator()(void* md) const { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(md)); }

// A constructor cannot return a Result, so a failure leaves md_ null, and update and finish then
// report it as an error.
Sha256::Sha256() {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    md = nullptr;
  }
  md_.reset(md);
}

Result<void> Sha256::update(const void* data, size_t n) {
  if (!md_) return fail(Error::internal("sha-256: cannot start a digest"));
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(md_.get()), data, n) != 1) {
    return fail(Error::internal("sha-256: digest update failed"));
  }
  return {};
}

// Ends the digest: after EVP_DigestFinal_ex the context takes no more data, so call this once,
// after the last update.
Result<std::string> Sha256::finish() {
  if (!md_) return fail(Error::internal("sha-256: cannot start a digest"));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(md_.get()), digest, &digestLen) != 1) {
    return fail(Error::internal("sha-256: digest failed"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digestLen);
  for (unsigned int i = 0; i < digestLen; ++i) {
    // High half first: byte 0xa7 gives 'a' (10) and then '7'.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

Result<std::string> sha256File(const Context& ctx, const std::string& path, Progress* progress) {
  Sha256 sha;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return fail(errnoError(errno, "opening " + path));
  std::error_code ec;
  auto fileSize = static_cast<int64_t>(std::filesystem::file_size(path, ec));
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kHashBlock]);
  int64_t read = 0;
  for (;;) {
    // Checked before each block, so a cancelled Context ends the hashing of a long file early.
    if (ctx.done()) return fail(*ctx.err());
    size_t n = std::fread(buf.get(), 1, kHashBlock, f.get());
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart.
    if (n == 0) {
      if (std::ferror(f.get())) return fail(errnoError(errno, "reading " + path));
      break;
    }
    if (auto u = sha.update(buf.get(), n); !u) return fail(u.error());
    const int64_t before = read;
    read += static_cast<int64_t>(n);
    reportHashed(progress, before, read, fileSize);
  }
  return sha.finish();
}

// Reports only when the count reaches or crosses a multiple of kHashReportEvery, since the two
// quotients then differ. With R for that interval, going from 0.9R to 1.1R (0 and 1) reports,
// while 1.1R to 1.9R (1 and 1) does not. A last stretch that reaches no new multiple is therefore
// not reported.
void reportHashed(Progress* progress, int64_t before, int64_t now, int64_t total) {
  if (!progress || now / kHashReportEvery <= before / kHashReportEvery) return;
  progress->set([&](ProgressState& p) {
    p.done = now;
    p.total = total;
  });
}

}  // namespace tavrin
