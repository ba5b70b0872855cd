// The HTTP request, response writer and handler types every route of the local API uses. The
// server (http/server.h) fills a Request per request and passes a ResponseWriter bound to the
// connection; tests build Requests with Request::forTest and record answers with ResponseRecorder
// (tests/support/response_recorder.h).
// Thread safety: a Request and its ResponseWriter belong to the one handler call that got them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavrin {

// Header fields in the order received or set; names compare without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`; "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  size_t count(std::string_view name) const;
  // Replaces every field `name` with one field.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Where a request body comes from: the connection, or a string in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to `n` bytes; 0 at the end of the body. Errors: kIO / kInvalidArgument for a broken or
  // malformed body ("unexpected EOF").
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

struct Request {
  std::string method;    // "GET", "POST", ...
  std::string target;    // the request target exactly as received ("/a%2Fb?x=1")
  std::string path;      // its path part, still percent-encoded ("/a%2Fb")
  std::string rawQuery;  // its query part without "?", still encoded ("x=1")
  int minorVersion = 1;  // HTTP/1.<minorVersion>
  Headers headers;
  std::string host;    // the Host header as received, port included; "" when absent
  int remotePort = 0;  // the client's port of the connection; 0 when unknown

  // Ends when the client goes away (noticed at once, not only at the next write), a write to the
  // client fails, or shutdown cuts the request off after its grace.
  Context ctx;
  // Ends when the server begins to shut down; endless streams stop on it.
  Context closing;

  // Set by the router: the values of the matched pattern's {name} and {name...} parts, decoded.
  std::vector<std::pair<std::string, std::string>> pathValues;

  // The path value `name`; "" when the pattern has none.
  std::string pathValue(std::string_view name) const;
  // The first value of query parameter `name`, decoded ("+" is a space); "" when absent.
  std::string queryValue(std::string_view name) const;
  bool hasQuery(std::string_view name) const;

  // Reads the body piecewise: up to `n` bytes, 0 at its end. A request without a body reads as
  // empty.
  Result<size_t> readBody(char* buf, size_t n);

  // Connects the body (the server's connection reader); not owned.
  void setBody(BodySource* body) { body_ = body; }

  // A request as the server would make it from `method` and `target` (path and query split off,
  // Host taken from `headers`), with `body` as its body.
  static Request forTest(std::string method, std::string target, Headers headers = {},
                         std::string body = {});

 private:
  BodySource* body_ = nullptr;
  std::shared_ptr<BodySource> ownedBody_;
};

// Writes one answer. Headers may be changed until the status is written; the first write sends
// status 200 when writeHeader was not called. The body is buffered until flush, until the buffer
// grows large, or until the handler returns (then its length is sent as Content-Length).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Fixes the status; later calls do nothing.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes. Returns false once the connection has failed (the data is dropped).
  virtual bool write(std::string_view data) = 0;
  // Sends the status, the headers and all buffered bytes now. Returns false on a failed connection.
  virtual bool flush() = 0;
  // Whether flush really delivers data piecewise (streams need it).
  virtual bool canFlush() const = 0;
  // From now on each sending of bytes (a flush, a large write, the end of the answer) must be done
  // within `limit`; otherwise the connection fails as if the client had gone (the request's
  // Context ends). For streams, so a client that stops reading cannot hold a handler forever.
  // Zero (the default) waits as long as the client takes. Writers that send nothing ignore it.
  virtual void setSendTimeout(std::chrono::milliseconds limit) { (void)limit; }
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// The reason phrase of a status code ("Not Found"); "" for unknown codes.
std::string_view statusText(int status);

}  // namespace tavrin
