// The first streamed chunk of a small user request, for the benchmarks that race a user's request
// against background work on the real model server (compaction, self-test). Benchmarks only.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/context.h"
#include "bench_time.h"
#include "base/json.h"
#include "bench_time.h"
#include "net/http_client.h"

namespace tavrin::bench {

// Time from `t` to the first streamed chunk of a small user request sent now to `base`.
inline double firstChunk(const std::string& base, Clock::time_point t) {
  Json body = {
      {"messages", Json::array({{{"role", "user"}, {"content", "Say hi to the shop owner."}}})},
      {"max_tokens", 4},
      {"stream", true}};
  HttpRequest req{.method = "POST",
                  .url = base + "/v1/chat/completions",
                  .headers = {{"Content-Type", "application/json"}},
                  .body = toJSON(body)};
  double at = -1;
  HttpHandlers h{.onHead = nullptr, .onBody = [&](std::string_view piece) {
                   if (at < 0 && piece.find("data:") != std::string_view::npos) at = msSince(t);
                   return true;
                 }};
  auto r = httpClient().send(Context(), req, &h);
  if (!r) std::fprintf(stderr, "request: %s\n", r.error().message().c_str());
  return at;
}

}  // namespace tavrin::bench
