#include "net/service_url.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "base/text.h"
#include "base/unicode_text.h"

namespace tavrin {

namespace {
constexpr ServiceBase kServiceBases[] = {
    {"GITHUB_API", "TAVRIN_GITHUB_API_BASE", "https://api.github.com"},
    {"GITHUB_DL", "TAVRIN_GITHUB_DL_BASE", "https://github.com"},
    {"DDG", "TAVRIN_DDG_BASE", "https://html.duckduckgo.com"},
    {"NETLIFY", "TAVRIN_NETLIFY_BASE", "https://api.netlify.com"},
    {"STRIPE", "TAVRIN_STRIPE_BASE", "https://api.stripe.com"},
    {"SHOPIFY", "TAVRIN_SHOPIFY_BASE", ""},  // each shop has its own address
    {"TELEGRAM", "TAVRIN_TELEGRAM_BASE", "https://api.telegram.org"},
    {"DISCORD", "TAVRIN_DISCORD_BASE", "https://discord.com"},  // paths begin "/api/v10"
    {"TWILIO", "TAVRIN_TWILIO_BASE", "https://api.twilio.com"},
    {"NTFY", "TAVRIN_NTFY_BASE", "https://ntfy.sh"},  // the default server of new ntfy settings
    {"GRAPH", "TAVRIN_GRAPH_BASE", "https://graph.facebook.com"},
    {"FACEBOOK", "TAVRIN_FACEBOOK_BASE", "https://www.facebook.com"},  // the login dialog
    {"RUPLOAD", "TAVRIN_RUPLOAD_BASE", "https://rupload.facebook.com"},  // resumable uploads
    {"INSTAGRAM", "TAVRIN_INSTAGRAM_BASE", "https://www.instagram.com"},  // profile addresses
    {"HF", "TAVRIN_HF_BASE", "https://huggingface.co"},
};

constexpr std::string_view kHidden = "[redacted]";

// The path's segments after the leading slash, split at '/'.
std::vector<std::string_view> segmentsOf(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

std::string joinSegments(const std::vector<std::string_view>& segs) {
  std::string out;
  for (std::string_view s : segs) {
    out += '/';
    out += s;
  }
  return out;
}

// The bot API names the bot by its token: /bot<token>/<method> and /file/bot<token>/<file>.
std::string hideTelegram(std::string_view path) {
  std::vector<std::string_view> segs = segmentsOf(path);
  size_t at = !segs.empty() && segs[0] == "file" ? 1 : 0;
  if (at >= segs.size() || !segs[at].starts_with("bot") || segs[at].size() == 3) {
    return std::string(path);
  }
  std::string hidden = "bot" + std::string(kHidden);
  segs[at] = hidden;
  return joinSegments(segs);
}

// A webhook's or an interaction's token follows its id: .../webhooks/<id>/<token>/...
std::string hideDiscord(std::string_view path) {
  std::vector<std::string_view> segs = segmentsOf(path);
  bool hid = false;
  for (size_t i = 0; i + 2 < segs.size(); ++i) {
    if (segs[i] == "webhooks" || segs[i] == "interactions") {
      segs[i + 2] = kHidden;
      hid = true;
    }
  }
  return hid ? joinSegments(segs) : std::string(path);
}

// Services whose addresses carry a secret in the path, and how to hide it. `hide` gets the path
// after the service's base (from "/", without query) and returns it with the secret replaced.
struct PathSecret {
  std::string_view service;
  std::string (*hide)(std::string_view path);
};
constexpr PathSecret kPathSecrets[] = {
    {"TELEGRAM", &hideTelegram},
    {"DISCORD", &hideDiscord},
};

// The rest of `url` after `base` when the URL lies under it ("/..." or empty); nullopt otherwise.
std::optional<std::string_view> pathUnder(std::string_view url, std::string_view base) {
  if (base.empty() || url.size() < base.size() ||
      !equalFoldASCII(url.substr(0, base.size()), base)) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(base.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

}  // namespace

std::span<const ServiceBase> serviceBases() { return kServiceBases; }

bool serviceBaseGiven(std::string_view service) {
  std::string var = fmt::format("TAVRIN_{}_BASE", service);
  const char* v = std::getenv(var.c_str());
  return v != nullptr && !trimSpace(v).empty();
}

std::string serviceBase(std::string_view service, std::string_view fallback) {
  std::string var = fmt::format("TAVRIN_{}_BASE", service);
  if (const char* v = std::getenv(var.c_str())) {
    std::string_view s = trimSpace(v);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (!s.empty()) return std::string(s);
  }
  if (!fallback.empty()) return std::string(fallback);
  for (const auto& sb : kServiceBases) {
    if (sb.service == service) return std::string(sb.defaultBase);
  }
  return {};
}

std::string redactURL(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  // Drop user:password@ in front of the host.
  size_t scheme = url.find("://");
  size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t pathStart = url.find('/', hostStart);
  size_t at = url.rfind('@', pathStart == std::string_view::npos ? url.size() : pathStart);
  std::string out(url);
  if (at != std::string_view::npos && at >= hostStart) {
    out = std::string(url.substr(0, hostStart)) + std::string(url.substr(at + 1));
  }
  for (const PathSecret& ps : kPathSecrets) {
    std::string base = serviceBase(ps.service);
    if (auto rest = pathUnder(out, base)) out = out.substr(0, base.size()) + ps.hide(*rest);
  }
  return out;
}

}  // namespace tavrin
