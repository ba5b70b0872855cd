#include "http/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/cached_threads.h"
#include "base/log.h"
#include "base/thread_start.h"
#include "http/connection_internal.h"
#include "platform/os.h"
#include "platform/tcp_socket.h"

namespace tavrin {

using http_internal::ServerCore;

namespace http_internal {

uint64_t ServerCore::addConn(int fd) {
  std::lock_guard lock(mu);
  if (shuttingDown) return 0;
  uint64_t id = nextConnId++;
  conns.emplace(id, Conn{fd, false});
  return id;
}

bool ServerCore::setActive(uint64_t id, bool active) {
  std::lock_guard lock(mu);
  auto it = conns.find(id);
  if (it != conns.end()) it->second.active = active;
  if (!active) cv.notify_all();
  return active || !shuttingDown;
}

bool ServerCore::waitForRoom() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return shuttingDown || conns.size() < maxConns; });
  return !shuttingDown;
}

void ServerCore::removeConn(uint64_t id) {
  {
    std::lock_guard lock(mu);
    conns.erase(id);
  }
  cv.notify_all();
}

}  // namespace http_internal

namespace {
// After the cut-off, connection threads are given this long to notice and leave.
constexpr auto kCutoffWait = std::chrono::milliseconds(500);
// Pause after the process ran out of descriptors, before accepting again.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(10);
// Descriptors left for everything but connections: a quarter of the limit, within these bounds.
constexpr uint64_t kMinReserved = 64;
constexpr uint64_t kMaxReserved = 256;
constexpr uint64_t kMinConnections = 16;
constexpr uint64_t kMaxConnections = 4096;

// The connection cap for an open-file limit; 0 when the limit leaves too little room.
size_t connectionCap(uint64_t fileLimit) {
  uint64_t reserved = std::clamp(fileLimit / 4, kMinReserved, kMaxReserved);
  if (fileLimit < reserved + kMinConnections) return 0;
  return static_cast<size_t>(std::min(fileLimit - reserved, kMaxConnections));
}
}  // namespace

struct HttpServer::State {
  std::shared_ptr<ServerCore> core;
  std::unique_ptr<Acceptor> acceptor;
  // One thread per open connection; threads are reused when connections come and go quickly.
  CachedThreads threads;
  std::once_flag shutdownOnce;
  std::jthread acceptThread;  // last: joins before the members above go
};

HttpServer::HttpServer(Handler handler, HttpServerOptions options) : s_(std::make_shared<State>()) {
  auto core = std::make_shared<ServerCore>();
  core->handler = std::move(handler);
  core->options = options;
  auto [closing, beginClosing] = withCancel(Context());
  core->closing = closing;
  core->beginClosing = beginClosing;
  auto [cutoff, cutOff] = withCancel(Context());
  core->cutoff = cutoff;
  core->cutOff = cutOff;
  s_->core = std::move(core);
}

HttpServer::~HttpServer() { shutdown(std::chrono::milliseconds(0)); }

Result<void> HttpServer::start(int listenFd) {
  size_t cap = s_->core->options.maxConnections;
  if (cap == 0) {
    uint64_t limit = openFileLimit();
    cap = connectionCap(limit);
    if (cap == 0) {
      closeSocket(listenFd);
      return fail(Error::unavailable(fmt::format(
          "starting the HTTP server: the open-file limit ({}) leaves no room for connections",
          limit)));
    }
  }
  s_->core->maxConns = cap;
  auto acceptor = Acceptor::create(listenFd);
  if (!acceptor) {
    closeSocket(listenFd);
    return fail(acceptor.error().wrap("starting the HTTP server"));
  }
  auto watcher = HangupWatcher::create();
  if (watcher) {
    s_->core->watcher = std::move(*watcher);
  } else {
    // Serving goes on; requests then notice a departed client only when writing to it.
    logf("[http] {}", watcher.error().message());
  }
  s_->acceptor = std::move(*acceptor);
  std::shared_ptr<ServerCore> core = s_->core;
  Acceptor* acc = s_->acceptor.get();
  CachedThreads* threads = &s_->threads;
  try {
    s_->acceptThread = startJThread([core, acc, threads](std::stop_token) {
      for (;;) {
        // At the cap, further connections wait in the listener's backlog.
        if (!core->waitForRoom()) return;
        auto fd = acc->accept();
        if (!fd) {
          if (fd.error().is(ErrorCode::kCanceled)) return;
          if (fd.error().is(ErrorCode::kUnavailable)) {
            std::this_thread::sleep_for(kAcceptBackoff);
            continue;
          }
          logf("[http] {}", fd.error().message());
          return;
        }
        uint64_t id = core->addConn(*fd);
        if (id == 0) {
          closeSocket(*fd);
          continue;
        }
        auto started =
            threads->submit([core, id, c = *fd] { http_internal::runConnection(core, id, c); });
        if (!started) {
          core->removeConn(id);
          closeSocket(*fd);
          std::this_thread::sleep_for(kAcceptBackoff);
        }
      }
    });
  } catch (const std::system_error& e) {
    s_->acceptor.reset();
    return fail(Error::io(std::string("starting the HTTP server: ") + e.what()));
  }
  return {};
}

void HttpServer::shutdown(std::chrono::milliseconds grace) {
  std::call_once(s_->shutdownOnce, [&] {
    ServerCore& core = *s_->core;
    auto deadline = std::chrono::steady_clock::now() + grace;
    {
      std::lock_guard lock(core.mu);
      core.shuttingDown = true;
      // Connections waiting for their next request have nothing to finish.
      for (auto& [id, c] : core.conns) {
        if (!c.active) shutdownSocket(c.fd);
      }
    }
    core.cv.notify_all();  // an accept loop waiting for room stops
    core.beginClosing();
    if (s_->acceptor) s_->acceptor->stop();
    if (s_->acceptThread.joinable()) s_->acceptThread.join();
    s_->acceptor.reset();  // closes the listener

    std::unique_lock lock(core.mu);
    if (!core.cv.wait_until(lock, deadline, [&] { return core.conns.empty(); })) {
      // Grace is over: end every request's Context and break every socket still open. The
      // socket is only touched while its connection is registered, so it is still ours.
      lock.unlock();
      core.cutOff();
      lock.lock();
      for (auto& [id, c] : core.conns) shutdownSocket(c.fd);
      core.cv.wait_for(lock, kCutoffWait, [&] { return core.conns.empty(); });
    }
  });
}

size_t HttpServer::connectionCountForTest() const {
  std::lock_guard lock(s_->core->mu);
  return s_->core->conns.size();
}

namespace {
HttpServer* gServer = nullptr;  // never freed: connection threads may outlive shutdown
std::mutex gServerMu;
}  // namespace

Result<void> startHttpServer(int listenFd, Handler handler) {
  auto* server = new HttpServer(std::move(handler));
  if (auto r = server->start(listenFd); !r) {
    delete server;
    return r;
  }
  std::lock_guard lock(gServerMu);
  gServer = server;
  return {};
}

void shutdownHttpServer(std::chrono::milliseconds grace) {
  HttpServer* server;
  {
    std::lock_guard lock(gServerMu);
    server = gServer;
  }
  if (server != nullptr) server->shutdown(grace);
}

}  // namespace tavrin
