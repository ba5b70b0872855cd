// fake_instance: stands in for another running copy of the program in the whole-program tests.
// It links nothing of the program, so the only version text it carries is what a test appends.
//
//   fake_instance --version 8.4.3 [--port-file F] [--record R]
//       Serves 127.0.0.1 on a free port (written to F, atomically): GET /api/ping answers
//       {"app":"tavrin","generation":"2.5","version":<version>}; POST /api/quit answers
//       {"ok":true} and ends the process; every request is appended to R as
//       "<METHOD> <path> version=<X-Tavrin-Version> marker=<X-Tavrin>".
//   fake_instance --post-quit PORT [--record R]
//       Posts {} to /api/quit on PORT without a version header, as an older copy's start-up does,
//       appends the answer's status and body to R, and then holds the connection open until the
//       process is killed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string gRecord;

void record(const std::string& line) {
  if (gRecord.empty()) return;
  std::ofstream(gRecord, std::ios::app) << line << "\n";
}

// The value of header `name` in a request head (case-insensitive name); empty when absent.
std::string headerOf(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string key = "\r\n" + name + ":";
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  size_t end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

// Reads one HTTP message (head and a Content-Length body) from `fd`; false on a closed socket.
bool readMessage(int fd, std::string& head, std::string& body) {
  std::string buf;
  char chunk[4096];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  head = buf.substr(0, end + 2);
  body = buf.substr(end + 4);
  size_t want = std::strtoul(headerOf(head, "Content-Length").c_str(), nullptr, 10);
  while (body.size() < want) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    body.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void answer(int fd, int status, const std::string& body) {
  sendAll(fd, "HTTP/1.1 " + std::to_string(status) +
                  " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
}

int serve(const std::string& version, const std::string& portFile) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  if (!portFile.empty()) {
    std::ofstream(portFile + ".part") << port;
    std::rename((portFile + ".part").c_str(), portFile.c_str());
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    std::string head, body;
    if (!readMessage(fd, head, body)) {
      ::close(fd);
      continue;
    }
    std::string line = head.substr(0, head.find("\r\n"));
    std::string method = line.substr(0, line.find(' '));
    std::string path = line.substr(method.size() + 1);
    path = path.substr(0, path.find(' '));
    record(method + " " + path + " version=" + headerOf(head, "X-Tavrin-Version") +
           " marker=" + headerOf(head, "X-Tavrin"));
    if (method == "GET" && path == "/api/ping") {
      answer(fd, 200, R"({"app":"tavrin","generation":"2.5","version":")" + version + "\"}");
    } else if (method == "POST" && path == "/api/quit") {
      answer(fd, 200, R"({"ok":true})");
      ::close(fd);
      return 0;
    } else {
      answer(fd, 404, R"({"error":"not found"})");
    }
    ::close(fd);
  }
}

int postQuit(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  sendAll(fd, "POST /api/quit HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  std::string head, body;
  if (!readMessage(fd, head, body)) return 1;
  std::string status = head.substr(9, 3);
  record(status + " " + body);
  // An older copy keeps its connection for reuse while it waits: the socket stays ours.
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string version, portFile;
  int quitPort = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--version") version = argv[i + 1];
    if (flag == "--port-file") portFile = argv[i + 1];
    if (flag == "--record") gRecord = argv[i + 1];
    if (flag == "--post-quit") quitPort = std::atoi(argv[i + 1]);
  }
  if (quitPort > 0) return postQuit(quitPort);
  return serve(version, portFile);
}
