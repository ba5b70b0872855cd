#include "sites/site_colors.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "base/decoding.h"
#include "base/unicode_text.h"

namespace tavrin {
namespace {

using ColorTable = std::unordered_map<std::string_view, std::string_view>;

const ColorTable& colorNames() {
  static const auto* t = new ColorTable{
      {"blue", "#2f6bff"},        {"light blue", "#5ab4ff"},    {"sky blue", "#38bdf8"},
      {"baby blue", "#89cff0"},   {"navy", "#1e3a8a"},          {"dark blue", "#1d3fb8"},
      {"royal blue", "#3056ff"},  {"electric blue", "#00a2ff"}, {"cyan", "#00e5ff"},
      {"teal", "#14b8a6"},        {"turquoise", "#2dd4bf"},     {"aqua", "#22d3ee"},
      {"mint", "#6ef0cf"},        {"green", "#22c55e"},         {"lime", "#a3e635"},
      {"neon green", "#39ff14"},  {"dark green", "#166534"},    {"emerald", "#10b981"},
      {"olive", "#708238"},       {"forest green", "#228b22"},  {"red", "#ef4444"},
      {"crimson", "#dc143c"},     {"dark red", "#991b1b"},      {"maroon", "#800000"},
      {"burgundy", "#7f1d3d"},    {"pink", "#ec4899"},          {"hot pink", "#ff2e93"},
      {"light pink", "#f9a8d4"},  {"magenta", "#ff00c8"},       {"rose", "#f43f5e"},
      {"purple", "#8b5cf6"},      {"violet", "#7c3aed"},        {"lavender", "#b79cff"},
      {"lilac", "#c4a1ff"},       {"indigo", "#4f46e5"},        {"orange", "#f97316"},
      {"neon orange", "#ff6a00"}, {"peach", "#ffb38a"},         {"coral", "#ff6f61"},
      {"yellow", "#facc15"},      {"gold", "#d9b56c"},          {"neon yellow", "#e7ff2e"},
      {"amber", "#f59e0b"},       {"brown", "#8b5a2b"},         {"tan", "#d2b48c"},
      {"beige", "#efe6d2"},       {"cream", "#fbf7ee"},         {"sand", "#e8dcc4"},
      {"black", "#0b0b0d"},       {"white", "#ffffff"},         {"gray", "#6b7280"},
      {"grey", "#6b7280"},        {"silver", "#c0c4cc"},        {"charcoal", "#2b2d33"},
  };
  return *t;
}

const ColorTable& colorMoods() {
  static const auto* t = new ColorTable{
      {"neon", "#39ff14"},     {"dark", "#0b0b0d"},     {"light", "#f5f5f7"}, {"night", "#0b1020"},
      {"midnight", "#0b1020"}, {"electric", "#2f6bff"}, {"cyber", "#00f0ff"}, {"hot", "#ff2e93"},
      {"fire", "#ff5a1f"},     {"gold", "#d4a72c"},     {"ice", "#bfe9ff"},
  };
  return *t;
}

struct Modifier {
  std::string_view prefix;
  double factor;
};
constexpr std::array<Modifier, 6> kModifiers{{{"bright ", 0.12},
                                              {"deep ", -0.25},
                                              {"dark ", -0.3},
                                              {"light ", 0.3},
                                              {"pastel ", 0.45},
                                              {"neon ", 0.1}}};

const RE2& labelPattern() {
  static const auto* re =
      new RE2(R"(^(?:accent|bg|background|text|color|colour|primary|secondary|main)\s*[:=]\s*)");
  return *re;
}
const RE2& hexPattern() {
  static const auto* re = new RE2(R"(^(?:#?([0-9a-f]{6})|#([0-9a-f]{3}))$)");
  return *re;
}
const RE2& hexWord6() {
  static const auto* re = new RE2(R"(\b([0-9a-f]{6})\b)");
  return *re;
}
const RE2& hexWord3() {
  static const auto* re = new RE2(R"(\b([0-9a-f]{3})\b)");
  return *re;
}
const RE2& cssColorPattern() {
  static const auto* re = new RE2(R"(#[0-9a-fA-F]{6})");
  return *re;
}

std::string_view trimChars(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

std::optional<std::string> hexForm(std::string_view s) {
  std::string six, three;
  if (!RE2::FullMatch(s, hexPattern(), &six, &three)) return std::nullopt;
  if (!six.empty()) return "#" + six;
  std::string out = "#";
  for (char c : three) out.append(2, c);
  return out;
}

std::string hex2(int v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[(v >> 4) & 15], kDigits[v & 15]};
}

bool usable(const std::map<std::string, std::string>& colors, const char* key, std::string& out) {
  auto it = colors.find(key);
  if (it == colors.end() || !RE2::FullMatch(it->second, cssColorPattern())) return false;
  out = it->second;
  return true;
}

}  // namespace

std::optional<std::string> resolveColor(std::string_view text) {
  std::string s = lowerCase(trimSpace(text));
  re2::StringPiece label(s);
  RE2::Consume(&label, labelPattern());
  std::string_view rest = trimChars(std::string_view(label.data(), label.size()), " .;'\"");
  const std::string t(rest);
  if (auto hex = hexForm(t)) return hex;
  const ColorTable& names = colorNames();
  if (auto it = names.find(t); it != names.end()) return std::string(it->second);
  if (auto it = colorMoods().find(t); it != colorMoods().end()) return std::string(it->second);
  if (t.find('#') != std::string::npos) {
    std::string run;
    if (RE2::PartialMatch(t, hexWord6(), &run) || RE2::PartialMatch(t, hexWord3(), &run)) {
      return hexForm("#" + run);
    }
  }
  for (const Modifier& m : kModifiers) {
    if (!t.starts_with(m.prefix)) continue;
    auto it = names.find(std::string_view(t).substr(m.prefix.size()));
    if (it != names.end()) return shade(it->second, m.factor);
  }
  return std::nullopt;
}

RGB hexRGB(std::string_view color) {
  if (color.starts_with('#')) color.remove_prefix(1);
  if (color.empty() || color.size() > 8) return {};
  uint32_t v = 0;
  for (char c : color) {
    int d = hexDigitValue(c);
    if (d < 0) return {};
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return {static_cast<int>((v >> 16) & 255), static_cast<int>((v >> 8) & 255),
          static_cast<int>(v & 255)};
}

std::string shade(std::string_view color, double f) {
  const RGB c = hexRGB(color);
  auto channel = [f](int x) {
    double y = f > 0 ? x + (255 - x) * f : x * (1 + f);
    long r = std::lround(y);  // halves away from zero
    return static_cast<int>(std::clamp<long>(r, 0, 255));
  };
  return "#" + hex2(channel(c.r)) + hex2(channel(c.g)) + hex2(channel(c.b));
}

double luminance(std::string_view color) {
  const RGB c = hexRGB(color);
  return (0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b) / 255;
}

std::string colorVars(const std::map<std::string, std::string>& colors) {
  std::string out;
  std::string a, b, t;
  if (usable(colors, "accent", a)) {
    const std::string a2 = shade(a, -0.28);
    const std::string a3 = shade(a, 0.4);
    const char* on = luminance(a) > 0.6 ? "#111111" : "#ffffff";
    out += "--accent:" + a + ";--accent2:" + a2 + ";--accent3:" + a3 + ";--on-accent:" + on +
           ";--cta-bg:linear-gradient(120deg," + a + "," + a2 + ");--marquee-bg:" + a + ";";
  }
  if (usable(colors, "background", b)) {
    const bool dark = luminance(b) < 0.45;
    const double d = dark ? 0.06 : -0.04;
    out += "--bg:" + b + ";--surface:" + shade(b, d) + ";--card:" + shade(b, 1.6 * d) +
           ";--ph:" + shade(b, 2.2 * d) + ";--text:" + (dark ? "#f4f4f6" : "#111111") +
           ";--muted:" + (dark ? "#a6a8b3" : "#55524b") + ";";
  }
  if (usable(colors, "text", t)) out += "--text:" + t + ";";
  return out;
}

}  // namespace tavrin
