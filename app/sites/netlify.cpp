#include "sites/netlify.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/json.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/service_url.h"
#include "platform/dir_files.h"
#include "platform/folder_walk.h"
#include "platform/rw_file.h"
#include "platform/temp_file.h"
#include "sites/project_meta.h"
#include "sites/project_zip.h"
#include "store/data_dir.h"
#include "store/workspace.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeployLimit = 180s;
constexpr size_t kMaxAnswer = 1 << 20;
constexpr size_t kShownBytes = 300;
constexpr std::string_view kZipPrefix = "netlify-site";

// What the owner is told of a refused deploy; Netlify's own answer goes to the log.
std::string failureText(int status, const std::string& body) {
  logf("[sites] Netlify answered {}: {}", status, cutText(body, kShownBytes));
  if (status == 401 || status == 403) {
    return "Netlify didn't accept the access token — make a new one in Netlify (User settings → "
           "Applications) and paste it again";
  }
  return fmt::format("Netlify refused the deploy (HTTP {})", status);
}

// Whether `id` is spelled as Netlify spells site ids (letters, digits and "-"): the id goes into
// the path of later requests, so anything else is refused rather than pasted there.
bool isSiteID(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The site's zip in a private file of the data directory, removed when this goes: a site of
// large pictures is written to disk and uploaded from there, never held in memory.
class SiteZipFile {
 public:
  SiteZipFile() = default;
  SiteZipFile(const SiteZipFile&) = delete;
  SiteZipFile& operator=(const SiteZipFile&) = delete;
  ~SiteZipFile() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

  // Writes writeSiteZip of `dir` to a new file. Errors: the file's ("writing <path>: no space left
  // on device"), else the zip's.
  [[nodiscard]] Result<void> write(const OpenFolder& dir) {
    auto made = writeTempFile(dataDir(), kZipPrefix, "", 0600);
    if (!made) return fail(made.error());
    path_ = *made;
    auto file = ReadWriteFile::open(path_, 0600);
    if (!file) return fail(file.error());
    int64_t at = 0;
    Result<void> wrote;
    auto zipped = writeSiteZip(
        [&](std::string_view piece) {
          wrote = file->writeAt(at, piece);
          at += static_cast<int64_t>(piece.size());
          return wrote.has_value();
        },
        dir);
    if (!wrote) return fail(wrote.error());
    if (!zipped) return fail(zipped.error());
    return file->close();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

int removeDeployLeftovers() {
  auto files = listRegularFiles(dataDir());
  if (!files) return 0;
  const std::string prefix = std::string(kZipPrefix) + "-";
  int removed = 0;
  for (const DirFile& f : *files) {
    if (!f.name.starts_with(prefix)) continue;
    std::error_code ec;
    if (std::filesystem::remove(std::filesystem::path(dataDir()) / f.name, ec)) ++removed;
  }
  return removed;
}

Result<NetlifySite> netlifyDeploy(const Context& ctx, const std::string& name,
                                  const std::string& token) {
  for (int attempt = 0;; ++attempt) {
    // Opened once and zipped from that descriptor: a folder swapped for a link meanwhile fails
    // the deploy or is not seen, and nothing of another folder is uploaded.
    auto dir = openProject(name);
    if (!dir) return fail(dir.error());
    if (token.empty()) {
      return fail(Error(ErrorCode::kInvalidArgument, "add a Netlify access token first"));
    }
    SiteZipFile zip;
    if (auto made = zip.write(*dir); !made) return fail(made.error());
    auto meta = readMeta(dir->path());
    if (!meta) return fail(meta.error());
    // A saved id of other characters was not written here: it is not used, and the deploy makes a
    // new site.
    const bool saved = isSiteID(meta->netlify_site_id);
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
    auto answer = httpClient().send(rctx,
                                    {.method = "POST",
                                     .url = serviceBase("NETLIFY") + path,
                                     .headers = {{"Authorization", "Bearer " + token},
                                                 {"Content-Type", "application/zip"},
                                                 {"User-Agent", "Tavrin/" + appVersion()}},
                                     .bodyFile = zip.path(),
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
      if (auto w = writeMeta(dir->path(), ProjectMeta{}); !w) return fail(w.error());
      continue;
    }
    if (answer->status >= 300 || answer->status < 200) {
      return fail(Error(ErrorCode::kUnavailable, failureText(answer->status, got)));
    }
    std::string id, sslURL, url, adminURL;
    auto body = parseJSON(got);
    if (body && body->is_object()) {
      readString(*body, "id", id);
      readString(*body, "ssl_url", sslURL);
      readString(*body, "url", url);
      readString(*body, "admin_url", adminURL);
    }
    ProjectMeta next;
    next.netlify_site_id = saved ? meta->netlify_site_id : id;
    next.netlify_admin = saved ? meta->netlify_admin : adminURL;
    next.netlify_url = !sslURL.empty() ? sslURL : !url.empty() ? url : meta->netlify_url;
    // A gateway page or a cut body is no site: nothing is recorded, so the next try deploys again.
    const bool site = body && body->is_object() && !next.netlify_url.empty() &&
                      (saved || (isSiteID(id) && (!sslURL.empty() || !url.empty())));
    if (!site) {
      return fail(Error(ErrorCode::kUnavailable,
                        fmt::format("Netlify answered {} without a site: {}", answer->status,
                                    got.substr(0, kShownBytes))));
    }
    // Unsaved, the next publish would make another Netlify site instead of updating this one.
    if (auto w = writeMeta(dir->path(), next); !w) {
      return fail(Error(w.error().code(),
                        fmt::format("published at {}, but its Netlify record couldn't be saved: {}",
                                    next.netlify_url, w.error().message())));
    }
    return NetlifySite{next.netlify_url, next.netlify_admin};
  }
}

}  // namespace tavrin
