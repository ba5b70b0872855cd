#include "core/http_server.h"

#include <httplib.h>

#include <future>
#include <memory>
#include <thread>

namespace tavrin {
namespace {

// httplib binds its own socket; this lets it serve one we bound already.
class AdoptingServer : public httplib::Server {
 public:
  void adopt(int fd) { svr_sock_ = fd; }
};

struct Running {
  AdoptingServer server;
  std::thread thread;
  std::promise<void> ended;
};

Running* gRunning = nullptr;  // main thread only

}  // namespace

void startHttpServer(int listenFd) {
  auto* r = new Running();  // lives until the process ends; threads may still use it
  // The server's only limit is on reading the request headers.
  r->server.set_read_timeout(std::chrono::seconds(10));
  r->server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  });
  r->server.adopt(listenFd);
  r->thread = std::thread([r] {
    r->server.listen_after_bind();
    r->ended.set_value();
  });
  gRunning = r;
}

void shutdownHttpServer(std::chrono::milliseconds grace) {
  Running* r = gRunning;
  if (!r) return;
  gRunning = nullptr;
  r->server.stop();
  if (r->ended.get_future().wait_for(grace) == std::future_status::ready) {
    r->thread.join();
  } else {
    r->thread.detach();  // cut off: the process ends right after shutdown
  }
}

}  // namespace tavrin
