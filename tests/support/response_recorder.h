// ResponseRecorder: a ResponseWriter that keeps the answer in memory, for handler tests.
//   ResponseRecorder rec;
//   handler(req, rec);
//   EXPECT_EQ(rec.status, 404);
// Not thread-safe.
#pragma once

#include <string>

#include "http/types.h"

namespace tavrin {

class ResponseRecorder : public ResponseWriter {
 public:
  explicit ResponseRecorder(bool flushable = true) : flushable_(flushable) {}

  Headers& header() override { return headers_; }
  void writeHeader(int s) override {
    if (written_) return;
    written_ = true;
    status = s;
    headers = headers_;
  }
  bool write(std::string_view data) override {
    writeHeader(200);
    body.append(data);
    return true;
  }
  bool flush() override {
    writeHeader(200);
    ++flushes;
    return true;
  }
  bool canFlush() const override { return flushable_; }

  // The answer so far: status (200 until written), the headers as of the status, body, flushes.
  int status = 200;
  Headers headers;
  std::string body;
  int flushes = 0;

 private:
  bool flushable_;
  bool written_ = false;
  Headers headers_;
};

}  // namespace tavrin
