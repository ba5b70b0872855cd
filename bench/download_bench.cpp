// tavrin_bench_download: the two sides of the download benchmark (bench/download runs them).
//   serve FILE [SHA256]  serves FILE on a loopback port as the model hub does (HEAD with
//                        X-Linked-Size, and X-Linked-Etag when SHA256 is given; GET with byte
//                        ranges), streamed from disk in 1 MiB reads; prints "port N" and serves
//                        until standard input closes.
//   get URL DEST         downloads URL into DEST with `download` and prints "ok SECONDS BYTES"
//                        (or "error TEXT", exit status 1).
//   hash FILE            computes FILE's SHA-256 with `sha256File` (the download's check) and
//                        prints "ok SECONDS HEX".
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "fetch/download.h"
#include "fetch/progress.h"

namespace {

int serve(const std::string& file, const std::string& sha) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), ec.message().c_str());
    return 1;
  }
  httplib::Server svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
  svr.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Linked-Size", std::to_string(size));
    if (!sha.empty()) res.set_header("X-Linked-Etag", "\"" + sha + "\"");
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    auto buf = std::make_shared<std::string>(1 << 20, '\0');
    // The library answers Range itself and asks for the bytes of the requested range only.
    res.set_content_provider(size, "application/octet-stream",
                             [in, buf](size_t offset, size_t length, httplib::DataSink& sink) {
                               size_t n = std::min(length, buf->size());
                               in->seekg(static_cast<std::streamoff>(offset));
                               in->read(buf->data(), static_cast<std::streamsize>(n));
                               if (in->gcount() <= 0) return false;
                               return sink.write(buf->data(), static_cast<size_t>(in->gcount()));
                             });
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "cannot listen\n");
    return 1;
  }
  std::thread t([&] { svr.listen_after_bind(); });
  std::printf("port %d\n", port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  svr.stop();
  t.join();
  return 0;
}

int get(const std::string& url, const std::string& dest) {
  tavrin::Progress progress;
  auto start = std::chrono::steady_clock::now();
  auto r = tavrin::download(tavrin::Context(), url, dest, 0, progress, "bench file");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    std::printf("error %s\n", r.error().message().c_str());
    return 1;
  }
  std::error_code ec;
  std::printf("ok %.3f %llu\n", secs,
              static_cast<unsigned long long>(std::filesystem::file_size(dest, ec)));
  return 0;
}

int hash(const std::string& file) {
  auto start = std::chrono::steady_clock::now();
  auto sum = tavrin::sha256File(tavrin::Context(), file, nullptr);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!sum) {
    std::printf("error %s\n", sum.error().message().c_str());
    return 1;
  }
  std::printf("ok %.3f %s\n", secs, sum->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc >= 3) return serve(argv[2], argc >= 4 ? argv[3] : "");
  if (mode == "get" && argc == 4) return get(argv[2], argv[3]);
  if (mode == "hash" && argc == 3) return hash(argv[2]);
  std::fprintf(stderr,
               "usage: tavrin_bench_download serve FILE [SHA256] | get URL DEST | hash FILE\n");
  return 2;
}
