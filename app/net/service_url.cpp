#include "net/service_url.h"

#include <fmt/format.h>

#include <cstdlib>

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
    {"DISCORD", "TAVRIN_DISCORD_BASE", "https://discord.com/api"},
    {"TWILIO", "TAVRIN_TWILIO_BASE", "https://api.twilio.com"},
    {"GRAPH", "TAVRIN_GRAPH_BASE", "https://graph.facebook.com"},
    {"HF", "TAVRIN_HF_BASE", "https://huggingface.co"},
};
}  // namespace

std::span<const ServiceBase> serviceBases() { return kServiceBases; }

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
  if (at != std::string_view::npos && at >= hostStart) {
    return std::string(url.substr(0, hostStart)) + std::string(url.substr(at + 1));
  }
  return std::string(url);
}

}  // namespace tavrin
