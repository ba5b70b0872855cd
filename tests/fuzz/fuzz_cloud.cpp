// The own cloud service's answers on any bytes, read through the real requests over loopback: the
// update offer (with its signed file description and signature check), the news list, the account
// record and the review's fixes. The first byte picks the answer's status; the rest is its body.
// What must hold: nothing crashes or hangs; a forged offer is never installed; the news kept
// writes out as JSON; the account record is an object.
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "http/frame.h"
#include "http/server.h"
#include "platform/tcp_socket.h"
#include "runtime/cloud/own_cloud.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/temp_dir.h"
#include "updates/signed_files.h"
#include "updates/updates.h"

using tavrin::fuzz::require;

namespace {

struct Answer {
  std::mutex mu;
  int status = 200;
  std::string body;
};

Answer& answer() {
  static auto* a = new Answer();
  return *a;
}

// A loopback service that gives the current answer to every request.
std::string startService() {
  static tavrin::TempDir home;
  ::setenv("TAVRIN_HOME", home.path().c_str(), 1);
  tavrin::setLogFile(home.file("log.txt"));
  auto fd = tavrin::openLoopbackListener(0);
  require(fd.has_value(), "listening on loopback");
  const std::string base = "http://127.0.0.1:" + std::to_string(tavrin::socketLocalPort(*fd));
  static auto* server = new tavrin::HttpServer([](tavrin::Request&, tavrin::ResponseWriter& w) {
    tavrin::fuzz::reached();  // the program asked, so the answer is read
    std::lock_guard lock(answer().mu);
    w.header().set("Content-Type", "application/json");
    w.writeHeader(answer().status);
    w.write(answer().body);
  });
  require(server->start(*fd).has_value(), "starting the service");
  ::setenv("TAVRIN_CLOUD_URL", base.c_str(), 1);
  tavrin::setUpdateHooks({.cloudURL = [base] { return base; },
                          .releasePortFile = [] {},
                          .exePath = [] { return std::string("/nonexistent/tavrin"); },
                          .upgradeCopies = [] {},
                          .launch = [](const std::vector<std::string>&) {},
                          .quitThen = [](std::function<void()>) {},
                          .openFolder = [](const std::string&) {}});
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string base = startService();
  tavrin::fuzz::Input in(data, size);
  const uint8_t pick = in.byte();
  {
    std::lock_guard lock(answer().mu);
    answer().status = pick % 8 == 7 ? 500 : pick % 8 == 6 ? 404 : 200;
    answer().body = std::string(in.rest());
  }
  auto [ctx, cancel] = tavrin::withTimeout(tavrin::Context(), std::chrono::seconds(5));
  auto installed = tavrin::checkForUpdate(ctx);
  require(!installed || installed->empty(), "an offer without a valid signature was installed");
  tavrin::checkNews(ctx);
  (void)tavrin::toJSON(tavrin::teamJSON());
  if (auto me = tavrin::cloudMe(ctx)) require(me->is_object(), "an account record that is no object");
  for (const std::string& fix : tavrin::cloudReview(ctx, "the request", "the answer")) {
    (void)tavrin::toJSON(tavrin::Json(fix));
  }
  if (auto offer = tavrin::parseJSON(in.rest()); offer && offer->is_object()) {
    const tavrin::SignedFile f = tavrin::signedFileFromJSON(*offer);
    require(!tavrin::verifySig(tavrin::newsFileSignedText(f), f.sig), "a forged signature passed");
    tavrin::Json back = tavrin::Json::object();
    tavrin::putSignedFile(back, f);
    (void)tavrin::toJSON(back);
  }
  cancel();
  return 0;
}
