#include "sites/netlify.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/process_state.h"
#include "net/http_client.h"
#include "net/service_url.h"
#include "sites/project_meta.h"
#include "sites/project_zip.h"
#include "store/workspace.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeployLimit = 180s;
constexpr size_t kMaxAnswer = 1 << 20;
constexpr size_t kShownBytes = 300;

std::string failureText(int status, const std::string& body) {
  if (body.size() <= kShownBytes) return fmt::format("Netlify said {}: {}", status, body);
  return fmt::format("Netlify said {}: {}\n…[truncated {} chars]", status,
                     body.substr(0, kShownBytes), body.size() - kShownBytes);
}

}  // namespace

Result<NetlifySite> netlifyDeploy(const Context& ctx, const std::string& name,
                                  const std::string& token) {
  for (int attempt = 0;; ++attempt) {
    auto dir = projectDir(name);
    if (!dir) return fail(dir.error());
    if (token.empty()) {
      return fail(Error(ErrorCode::kInvalidArgument, "add a Netlify access token first"));
    }
    auto zip = zipProject(*dir);
    if (!zip) return fail(zip.error());
    auto meta = readMeta(*dir);
    if (!meta) return fail(meta.error());
    const bool saved = !meta->netlify_site_id.empty();
    std::string path =
        saved ? "/api/v1/sites/" + meta->netlify_site_id + "/deploys" : "/api/v1/sites";
    auto [rctx, cancel] = withTimeout(ctx, kDeployLimit);
    // Only the first MiB of an answer is kept; the rest is read and dropped.
    std::string got;
    HttpHandlers keep{.onHead = nullptr, .onBody = [&got](std::string_view piece) {
      if (got.size() < kMaxAnswer) {
        got.append(piece.substr(0, std::min<size_t>(piece.size(), kMaxAnswer - got.size())));
      }
      return true;
    }};
    auto answer = httpClient().send(
        rctx, {.method = "POST",
               .url = serviceBase("NETLIFY") + path,
               .headers = {{"Authorization", "Bearer " + token},
                           {"Content-Type", "application/zip"},
                           {"User-Agent", "Tavrin/" + appVersion()}},
               .body = std::move(*zip),
               .headerTimeout = 0ms,
               .maxBodyBytes = 0},
        &keep);
    cancel();
    if (!answer) {
      return fail(Error(ErrorCode::kUnavailable,
                        fmt::format("couldn't reach Netlify: {}", answer.error().message())));
    }
    if (answer->status == 404 && saved && attempt == 0) {
      // Unforgotten, the next attempt would deploy to the deleted site again.
      if (auto w = writeMeta(*dir, ProjectMeta{}); !w) return fail(w.error());
      continue;
    }
    if (answer->status >= 300 || answer->status < 200) {
      return fail(Error(ErrorCode::kUnavailable, failureText(answer->status, got)));
    }
    std::string id, sslURL, url, adminURL;
    if (auto body = parseJSON(got); body) {
      readString(*body, "id", id);
      readString(*body, "ssl_url", sslURL);
      readString(*body, "url", url);
      readString(*body, "admin_url", adminURL);
    }
    ProjectMeta next;
    next.netlify_site_id = saved ? meta->netlify_site_id : id;
    next.netlify_admin = saved ? meta->netlify_admin : adminURL;
    next.netlify_url = !sslURL.empty() ? sslURL : !url.empty() ? url : meta->netlify_url;
    // Unsaved, the next publish would make another Netlify site instead of updating this one.
    if (auto w = writeMeta(*dir, next); !w) {
      return fail(Error(w.error().code(),
                        fmt::format("published at {}, but its Netlify record couldn't be saved: {}",
                                    next.netlify_url, w.error().message())));
    }
    return NetlifySite{next.netlify_url, next.netlify_admin};
  }
}

}  // namespace tavrin
