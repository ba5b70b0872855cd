// A small HTTP client for tests that talk to the fakes (or to a real model server): one request,
// the body gathered piece by piece as it arrives, and the option to go away after some bytes.
// Thread-safe: each call uses its own connection.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/fakehttp.h"

namespace tavrin {

struct TestRequest {
  std::string method = "GET";
  std::string path = "/";
  std::string body;
  std::string contentType = "application/json";
  FakeHeaders headers;
  std::chrono::milliseconds timeout{10000};  // connect, read and write limit
  long stopAfterBytes = -1;  // close the connection once this many body bytes arrived
};

struct TestResponse {
  int status = 0;     // 0 when no answer arrived
  std::string error;  // the client's error text, empty on success
  FakeHeaders headers;
  std::string body;
  std::vector<std::string> pieces;                           // body as the reads delivered it
  std::vector<std::chrono::steady_clock::time_point> times;  // arrival of each piece
};

// Sends `req` to `baseURL` ("http://127.0.0.1:<port>"). Never throws.
TestResponse sendTestRequest(const std::string& baseURL, const TestRequest& req);

// The data lines of a server-sent-event body ("data: " removed), in order.
std::vector<std::string> sseData(const std::string& body);

}  // namespace tavrin
