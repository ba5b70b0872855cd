// fakehttp: FakeHttp as a program, for shell checks of outside services.
//   fakehttp [--host H] [--port N] [--port-file FILE] [--record FILE] [--routes FILE]
// The routes file: {"routes": [{"method": "GET", "path": "/v1/x*", "times": 2, "reply": {...}}],
// "fallback": {...}} with replies as fakeReplyFromJSON reads them. A route with "times" answers
// that many requests and is then used up; one without answers every time. Runs until killed.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/fs.h"
#include "store/data_dir.h"
#include "tests/support/fakehttp.h"

using namespace tavrin;

namespace {

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

Result<void> loadRoutes(FakeHttp& fake, const std::string& path) {
  auto j = readJSON(path);
  if (!j) return fail(j.error());
  if (const Json* routes = member(*j, "routes"); routes && routes->is_array()) {
    for (const Json& r : *routes) {
      std::string method = "*", p = "*";
      readString(r, "method", method);
      readString(r, "path", p);
      const Json* spec = member(r, "reply");
      auto reply = fakeReplyFromJSON(spec ? *spec : Json::object());
      if (!reply) return fail(reply.error().wrap("route " + p));
      int times = 0;
      if (readInt(r, "times", times) && times > 0) {
        for (int i = 0; i < times; ++i) fake.enqueue(method, p, *reply);
      } else {
        fake.route(method, p, [reply = *reply](const FakeRequest&) { return reply; });
      }
    }
  }
  if (const Json* fb = member(*j, "fallback")) {
    auto reply = fakeReplyFromJSON(*fb);
    if (!reply) return fail(reply.error().wrap("fallback"));
    fake.setFallback([reply = *reply](const FakeRequest&) { return reply; });
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", portFile, recordFile, routesFile;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--host")
      host = v;
    else if (a == "--port")
      port = std::atoi(v.c_str());
    else if (a == "--port-file")
      portFile = v;
    else if (a == "--record")
      recordFile = v;
    else if (a == "--routes")
      routesFile = v;
    else {
      say("fakehttp: unknown option " + a);
      return 2;
    }
  }
  FakeHttp fake;
  if (!routesFile.empty()) {
    if (auto ok = loadRoutes(fake, routesFile); !ok) {
      say("fakehttp: " + ok.error().message());
      return 2;
    }
  }
  if (!recordFile.empty()) fake.setRecordFile(recordFile);
  auto bound = fake.start(host, port);
  if (!bound) {
    say("fakehttp: " + bound.error().message());
    return 1;
  }
  if (!portFile.empty()) {
    if (auto ok = writeFileAtomic(portFile, std::to_string(*bound) + "\n"); !ok) {
      say("fakehttp: writing the port file: " + ok.error().message());
      return 1;
    }
  }
  say(fmt::format("fakehttp: listening on http://{}:{}", host, *bound));
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
