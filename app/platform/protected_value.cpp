/*
 * Seals short strings with libsodium's secretbox under a key kept in a file, and opens them again.
 * Both directions get the key from loadKey, which works out the path, checks who owns the file and
 * reads it; only sealing may create it. The key is loaded anew on each call that needs it, so
 * calls share nothing but the file, and the caller zeroes the key once the cipher has run.
 */
#include "platform/protected_value.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/base64.h"
#include "platform/fs.h"
#include "platform/user_dirs.h"

namespace tavrin {
namespace {

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

Result<std::string> keyPath() {
  std::string config = xdgConfigHome();
  if (config.empty()) return fail(ErrorCode::kNotFound, "no configuration folder");
  return config + "/tavrin/secret.key";
}

// Reads exactly one key from an open descriptor.
Result<Key> readKey(int fd, const std::string& path) {
  Key key{};
  // One byte longer than a key, so that a file which is too long shows: 33 bytes or more give got
  // == 33, which is refused just as 31 is.
  std::array<unsigned char, crypto_secretbox_KEYBYTES + 1> buf{};
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError(errno, "reading " + path));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != key.size()) return fail(ErrorCode::kIO, "reading " + path + ": not a key");
  std::copy_n(buf.begin(), key.size(), key.begin());
  sodium_memzero(buf.data(), buf.size());
  return key;
}

Result<Key> loadKey(bool create) {
  if (sodium_init() < 0) return fail(ErrorCode::kInternal, "no crypto library");
  auto path = keyPath();
  if (!path) return fail(path.error());
  // The second pass serves the loser of a creation race: EEXIST below leads back here to open the
  // file that won.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      // A key another account put there is one it knows: what it seals is open to that account.
      struct stat st {};
      // Checked on the open descriptor, not the path, so the file examined is the very one that is
      // read.
      if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        return fail(ErrorCode::kPermissionDenied,
                    "reading " + *path + ": owned by another account");
      }
      auto key = readKey(fd, *path);
      ::close(fd);
      return key;
    }
    // Opening a value passes create as false: a new key could not open what an earlier one sealed,
    // so a missing file is an error there.
    if (errno != ENOENT || !create) return fail(errnoError(errno, "reading " + *path));
    makeDirPrivate(path->substr(0, path->rfind('/')));
    // Created exclusively: two processes racing here end up with the one key that won.
    fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(errnoError(errno, "creating " + *path));
    }
    Key key{};
    crypto_secretbox_keygen(key.data());
    bool ok =
        ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    // Saved first, because close and unlink can overwrite errno.
    int err = errno;
    ::close(fd);
    // A partly written file left behind would make later calls fail with "not a key".
    if (!ok) {
      ::unlink(path->c_str());
      return fail(errnoError(err, "writing " + *path));
    }
    return key;
  }
  return fail(ErrorCode::kIO, "reading " + *path + ": not a key");
}

}  // namespace

bool isProtected(std::string_view stored) { return stored.starts_with(kProtectedPrefix); }

Result<std::string> protectValue(std::string_view plain) {
  auto key = loadKey(true);
  if (!key) return fail(key.error());
  // Nonce, then MAC, then as many bytes as the plain text: 11 characters give 24 + 16 + 11 = 51
  // bytes.
  std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // The nonce need not be secret but must not repeat under one key; it is stored in front because
  // opening needs it.
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), out,
                        key->data());
  sodium_memzero(key->data(), key->size());
  return std::string(kProtectedPrefix) + base64Encode(sealed);
}

Result<std::string> unprotectValue(std::string_view stored) {
  if (!isProtected(stored)) return std::string(stored);
  auto bytes = base64Decode(stored.substr(kProtectedPrefix.size()));
  constexpr size_t kOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  // Exactly 40 bytes is a sealed empty string and passes; anything shorter would make the size
  // subtraction below wrap around.
  if (!bytes || bytes->size() < kOverhead) {
    return fail(ErrorCode::kPermissionDenied, "protected value is damaged");
  }
  auto key = loadKey(false);
  if (!key) return fail(ErrorCode::kPermissionDenied, "no key: " + key.error().message());
  std::string plain(bytes->size() - kOverhead, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes->data());
  int r = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                     in + crypto_secretbox_NONCEBYTES,
                                     bytes->size() - crypto_secretbox_NONCEBYTES, in, key->data());
  sodium_memzero(key->data(), key->size());
  // Nonzero means the MAC did not match, from a different key or altered bytes.
  if (r != 0)
    return fail(ErrorCode::kPermissionDenied, "protected value does not open with this key");
  return plain;
}

}  // namespace tavrin
