#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/unicode_text.h"
#include "platform/fs.h"

namespace tavrin {
namespace {

// Both ends of a connected socket.
struct Ends {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  int family = 0;
};

Result<Ends> endsOf(int fd) {
  Ends e;
  socklen_t len = sizeof e.local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e.local), &len) != 0) {
    return fail(errnoError(errno, "reading the connection's address"));
  }
  len = sizeof e.peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&e.peer), &len) != 0) {
    return fail(errnoError(errno, "reading the connection's peer"));
  }
  e.family = e.local.ss_family;
  if ((e.family != AF_INET && e.family != AF_INET6) || e.peer.ss_family != e.family) {
    return fail(Error::io("not a TCP/IP connection"));
  }
  return e;
}

// The address bytes (4 or 16) and the port (network order) of an end.
const void* addressOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr;
  return &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr;
}
uint16_t portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(&a)->sin_port;
  return reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port;
}

// Set once the kernel's socket diagnostics have answered about a socket: from then on a socket
// they do not list is known to be gone, and the /proc tables need not be read for it. (Before,
// "not listed" may also mean the kernel has no diagnostics for TCP.)
std::atomic<bool> gDiagnosticsAnswer{false};

// Asks the kernel's socket diagnostics for the peer's socket by the exact address pair. kNotFound
// when they answered that it is closed, or (once they have answered before) that it is not there.
Result<uint32_t> askSocketDiagnostics(const Ends& e) {
  int s = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (s < 0) return fail(errnoError(errno, "opening the socket diagnostics"));
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.head.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(e.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The socket asked for is the peer's: its own end is the peer's address, its remote end ours.
  const size_t addrLen = e.family == AF_INET ? 4 : 16;
  std::memcpy(msg.req.id.idiag_src, addressOf(e.peer), addrLen);
  std::memcpy(msg.req.id.idiag_dst, addressOf(e.local), addrLen);
  msg.req.id.idiag_sport = portOf(e.peer);
  msg.req.id.idiag_dport = portOf(e.local);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(s, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    int err = errno;
    ::close(s);
    return fail(errnoError(err, "asking the socket diagnostics"));
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t got;
  do {
    got = ::recv(s, buf, sizeof buf, 0);
  } while (got < 0 && errno == EINTR);
  int err = errno;
  ::close(s);
  if (got < 0) return fail(errnoError(err, "reading the socket diagnostics"));
  const auto size = static_cast<size_t>(got);
  for (size_t off = 0; off + sizeof(nlmsghdr) <= size;) {
    nlmsghdr head;
    std::memcpy(&head, buf + off, sizeof head);
    if (head.nlmsg_len < sizeof head || off + head.nlmsg_len > size) break;
    const char* data = buf + off + NLMSG_HDRLEN;
    const size_t dataLen = head.nlmsg_len - NLMSG_HDRLEN;
    if (head.nlmsg_type == NLMSG_ERROR && dataLen >= sizeof(nlmsgerr)) {
      nlmsgerr answer;
      std::memcpy(&answer, data, sizeof answer);
      if (answer.error == -ENOENT) {
        if (gDiagnosticsAnswer.load()) {
          return fail(Error::notFound("the peer's socket is not listed"));
        }
        return fail(Error::io("the socket diagnostics know no such socket"));
      }
      Error why = errnoError(-answer.error, "asking the socket diagnostics");
      return fail(Error::io(why.message()));
    }
    if (head.nlmsg_type == SOCK_DIAG_BY_FAMILY && dataLen >= sizeof(inet_diag_msg)) {
      inet_diag_msg found;
      std::memcpy(&found, data, sizeof found);
      gDiagnosticsAnswer.store(true);
      // A socket its program has closed has no inode; once in TIME_WAIT it even reads as uid 0.
      if (found.idiag_inode == 0) return fail(Error::notFound("the peer has closed its end"));
      return found.idiag_uid;
    }
    off += NLMSG_ALIGN(head.nlmsg_len);
  }
  return fail(Error::io("the socket diagnostics gave no answer"));
}

// An end as the /proc tables spell it: the address as 32-bit words in host order, then the port.
std::string tableSpelling(const sockaddr_storage& a) {
  const size_t words = a.ss_family == AF_INET ? 1 : 4;
  const auto* bytes = static_cast<const unsigned char*>(addressOf(a));
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    uint32_t w;
    std::memcpy(&w, bytes + 4 * i, 4);
    out += fmt::format("{:08X}", w);
  }
  return out + fmt::format(":{:04X}", ntohs(portOf(a)));
}

bool sameHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto up = [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

// The rows of a socket table split into fields, its header line left out.
std::vector<std::vector<std::string_view>> tableRows(std::string_view table) {
  std::vector<std::string_view> lines = splitOn(table, '\n');
  std::vector<std::vector<std::string_view>> rows;
  // The first line is the header: "  sl  local_address rem_address   st ... uid ...".
  for (size_t i = 1; i < lines.size(); ++i) rows.push_back(splitFields(lines[i]));
  return rows;
}

// A row's uid field, when it is a number.
std::optional<uint32_t> uidOf(const std::vector<std::string_view>& f) {
  uint32_t uid = 0;
  auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
  if (ec != std::errc() || end != f[7].data() + f[7].size()) return std::nullopt;
  return uid;
}

}  // namespace

uint32_t ownUid() { return static_cast<uint32_t>(::geteuid()); }

std::optional<uint32_t> uidInSocketTable(std::string_view table, std::string_view localHex,
                                         std::string_view remoteHex) {
  for (const std::vector<std::string_view>& f : tableRows(table)) {
    if (f.size() < 10 || !sameHex(f[1], localHex) || !sameHex(f[2], remoteHex)) continue;
    if (f[9] == "0") continue;  // closed by its program (TIME_WAIT and the like): no owner
    if (auto uid = uidOf(f)) return uid;
  }
  return std::nullopt;
}

std::vector<uint32_t> listenerUidsInSocketTable(std::string_view table, int port) {
  // The local ends a connection to 127.0.0.1 may reach, as the tables spell them.
  const std::string at = fmt::format(":{:04X}", port);
  const std::string_view kAddresses[] = {"0100007F", "00000000", "00000000000000000000000000000000",
                                         "0000000000000000FFFF00000100007F"};
  std::vector<uint32_t> uids;
  for (const std::vector<std::string_view>& f : tableRows(table)) {
    if (f.size() < 10 || f[3] != "0A" || f[1].size() <= at.size()) continue;
    std::string_view local = f[1];
    if (!sameHex(local.substr(local.size() - at.size()), at)) continue;
    std::string_view address = local.substr(0, local.size() - at.size());
    bool reached = false;
    for (std::string_view a : kAddresses) reached = reached || sameHex(address, a);
    if (!reached) continue;
    if (auto uid = uidOf(f)) uids.push_back(*uid);
  }
  return uids;
}

Result<std::vector<uint32_t>> loopbackListenerUids(int port) {
  const std::string context = fmt::format("finding who listens on port {}", port);
  std::vector<uint32_t> uids;
  // As in peerUid: the kernel may skip a line while other sockets come and go, so a table that
  // lists nobody is read again.
  for (int attempt = 0; attempt < 3 && uids.empty(); ++attempt) {
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      auto text = readFile(path);
      if (!text) {
        // A kernel without IPv6 has no tcp6 table.
        if (text.error().is(ErrorCode::kNotFound) && std::string_view(path).ends_with('6')) {
          continue;
        }
        return fail(text.error().wrap(context));
      }
      for (uint32_t uid : listenerUidsInSocketTable(*text, port)) uids.push_back(uid);
    }
  }
  return uids;
}

Result<uint32_t> peerUid(int fd) {
  auto ends = endsOf(fd);
  if (!ends) return fail(ends.error());
  auto asked = askSocketDiagnostics(*ends);
  // A clear answer stands: reading the tables costs milliseconds with thousands of sockets open.
  if (asked || asked.error().is(ErrorCode::kNotFound)) return asked;
  // Without the diagnostics (a kernel built without them, a sandbox that refuses netlink) the
  // tables say the same. The kernel lists them a piece per read and walks on by position, so a
  // line can be skipped while other sockets come and go: a miss is read again.
  const char* path = ends->family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  const std::string peer = tableSpelling(ends->peer);
  const std::string local = tableSpelling(ends->local);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto text = readFile(path);
    if (!text) return fail(text.error().wrap("finding the connection's owner"));
    if (auto uid = uidInSocketTable(*text, peer, local)) return *uid;
  }
  return fail(Error::notFound("finding the connection's owner: " + asked.error().message() +
                              "; not in " + path));
}

}  // namespace tavrin
