// The anchor of bench/routes: a plain file server on loopback (cpp-httplib's thread pool) that
// answers GET /<name> with the bytes of <dir>/<name>, read once at start. Prints its port, then
// serves until killed.
//   tavrin_bench_static <dir>
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavrin_bench_static <dir>\n");
    return 2;
  }
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string path = "/";
    path += e.path().filename().string();
    files[path] = bytes.str();
  }
  httplib::Server server;
  // One thread per kept-alive connection: wrk holds 16 open, more than the default pool.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // As the program's server does: small answers go out without waiting for the peer's ACK.
  server.set_tcp_nodelay(true);
  server.Get(R"(/[^/]+)", [&files](const httplib::Request& req, httplib::Response& res) {
    auto it = files.find(req.path);
    if (it == files.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
