/*
 * Sends one HTTP request through a client of its own, recording the body as it streams in, and
 * separately picks the data lines out of a finished event-stream body.
 */
#include "tests/support/test_client.h"

#include <httplib.h>

namespace tavrin {

TestResponse sendTestRequest(const std::string& baseURL, const TestRequest& req) {
  TestResponse out;
  httplib::Client cli(baseURL);
  // httplib takes seconds and microseconds apart: 1500 ms becomes 1 s and 500000 us.
  auto secs = req.timeout.count() / 1000, usecs = (req.timeout.count() % 1000) * 1000;
  cli.set_connection_timeout(secs, usecs);
  cli.set_read_timeout(secs, usecs);
  cli.set_write_timeout(secs, usecs);
  cli.set_keep_alive(false);

  httplib::Request r;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
  if (!req.body.empty() || req.method == "POST") {
    r.body = req.body;
    r.headers.emplace("Content-Type", req.contentType);
  }
  long received = 0;
  r.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    out.pieces.emplace_back(data, len);
    out.times.push_back(std::chrono::steady_clock::now());
    out.body.append(data, len);
    received += static_cast<long>(len);
    // Returning false makes httplib abort the read, so a deliberate stop also fills the error
    // text. Pieces are kept whole: with a limit of 10, two pieces of 6 bytes leave 12 in the body.
    return req.stopAfterBytes < 0 || received < req.stopAfterBytes;
  };
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  bool ok = cli.send(r, res, err);
  out.status = res.status > 0 ? res.status : 0;
  for (const auto& [k, v] : res.headers) out.headers.emplace_back(k, v);
  if (!ok) out.error = httplib::to_string(err);
  return out;
}

std::vector<std::string> sseData(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    // A last line without a newline still counts.
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("data: ", 0) == 0) out.push_back(line.substr(6));
    pos = end + 1;
  }
  return out;
}

}  // namespace tavrin
