#include "sites/site_render.h"

#include <utf8proc.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "http/embedded_files.h"
#include "missions/mission.h"
#include "platform/fs.h"
#include "sites/site_colors.h"
#include "sites/site_template.h"
#include "sites/site_tidy.h"
#include "store/workspace.h"
#include "tools/files/paths.h"

namespace tavrin {

namespace fs = std::filesystem;

const std::vector<std::pair<std::string, SiteTheme>>& siteThemes() {
  static const std::vector<std::pair<std::string, SiteTheme>> themes = {
      {"aurora", {.fonts = "family=Unbounded:wght@500;700;800&family=Manrope:wght@400;500;600;700",
                 .vars = R"(--bg:#0a0918;--surface:#110f24;--card:#15132b;--text:#f3f1ff;--muted:#a9a4cc;--accent:#7cf3d4;--accent2:#9b7bff;--accent3:#ff7ac6;--on-accent:#081613;--display:"Unbounded",sans-serif;--body:"Manrope",sans-serif;--hw:700;--ht:none;--hls:-.03em;--card-r:24px;--btn-r:999px;--ph:#16142e;--cta-bg:linear-gradient(120deg,#7cf3d4,#9b7bff 55%,#ff7ac6);--cta-text:#0a0918;--cta-btn-text:#f3f1ff;--grain:.06)",
                 .effect = "aurora",
                 .desc = "dark, glowing aurora gradients — tech, AI, gaming, creators"}},
      {"neon", {.fonts = "family=Orbitron:wght@600;800;900&family=Rajdhani:wght@500;600;700",
                 .vars = R"(--bg:#04050a;--surface:#090b14;--card:#0c0f1c;--text:#e9fbff;--muted:#8fa6b8;--accent:#00f0ff;--accent2:#ff2bd6;--accent3:#7a5cff;--on-accent:#00141a;--display:"Orbitron",sans-serif;--body:"Rajdhani",sans-serif;--hw:900;--ht:uppercase;--ht2:uppercase;--hls:.01em;--card-r:14px;--btn-r:10px;--ph:#0b0f1d;--cta-bg:linear-gradient(120deg,#00f0ff,#7a5cff 50%,#ff2bd6);--cta-text:#04050a;--cta-btn-text:#e9fbff;--grain:.05;--marquee-bg:#00f0ff;--blend:screen)",
                 .effect = "network",
                 .desc = "cyber/arcade neon on black — esports, Roblox games, streetwear drops"}},
      {"street", {.fonts = "family=Anton&family=Archivo:wght@400;500;700;800",
                 .vars = R"(--bg:#f1eee6;--surface:#e7e3d8;--card:#fbf9f3;--text:#111010;--muted:#55524b;--accent:#ff3d14;--accent2:#111010;--accent3:#ffd400;--on-accent:#fff;--display:"Anton",sans-serif;--body:"Archivo",sans-serif;--hw:400;--ht:uppercase;--ht2:uppercase;--hls:.005em;--card-r:4px;--btn-r:2px;--ph:#ddd8cc;--cta-bg:#111010;--cta-text:#f1eee6;--cta-btn-text:#111010;--grain:.09;--marquee-bg:#ffd400;--marquee-rot:-1.5deg)",
                 .effect = "none",
                 .desc = "loud streetwear editorial — merch, apparel, music"}},
      {"luxe", {.fonts = "family=Playfair+Display:ital,wght@0,500;0,600;1,500&family=Inter+Tight:wght@300;400;500;600",
                 .vars = R"(--bg:#0c0b09;--surface:#12110e;--card:#16140f;--text:#f4efe4;--muted:#a69d8a;--accent:#d9b56c;--accent2:#8a6a2f;--accent3:#f6e2b3;--on-accent:#140f05;--display:"Playfair Display",serif;--body:"Inter Tight",sans-serif;--hw:500;--ht:none;--hls:-.015em;--card-r:2px;--btn-r:0px;--ph:#1a1812;--cta-bg:radial-gradient(circle at 30% 20%,#2a2213,#0c0b09);--cta-text:#f4efe4;--cta-btn-text:#0c0b09;--grain:.07;--aurora-o:.35)",
                 .effect = "stars",
                 .desc = "black & gold luxury — premium products, beauty, hospitality, real estate"}},
      {"editorial", {.fonts = "family=Fraunces:ital,opsz,wght@0,9..144,500;0,9..144,700;1,9..144,500&family=Inter:wght@400;500;600",
                 .vars = R"(--bg:#fbfaf6;--surface:#f2efe7;--card:#ffffff;--text:#151515;--muted:#5d5b55;--accent:#2b59ff;--accent2:#ff6b3d;--accent3:#ffd166;--on-accent:#fff;--display:"Fraunces",serif;--body:"Inter",sans-serif;--hw:500;--ht:none;--hls:-.025em;--card-r:20px;--btn-r:999px;--ph:#ebe7dc;--cta-bg:#151515;--cta-text:#fbfaf6;--cta-btn-text:#151515;--grain:.05)",
                 .effect = "none",
                 .desc = "clean magazine look — agencies, portfolios, consultants, blogs"}},
      {"pop", {.fonts = "family=Bricolage+Grotesque:opsz,wght@12..96,600;12..96,800&family=Nunito:wght@500;600;700;800",
                 .vars = R"(--bg:#fff7ec;--surface:#ffeedd;--card:#ffffff;--text:#1d1238;--muted:#5c5274;--accent:#ff4f8b;--accent2:#3b82ff;--accent3:#ffc93c;--on-accent:#fff;--display:"Bricolage Grotesque",sans-serif;--body:"Nunito",sans-serif;--hw:800;--ht:none;--hls:-.035em;--card-r:28px;--btn-r:999px;--ph:#ffe2cc;--cta-bg:linear-gradient(120deg,#ff4f8b,#ffc93c);--cta-text:#1d1238;--cta-btn-text:#fff;--grain:0;--aurora-o:.32;--blend:multiply)",
                 .effect = "aurora",
                 .desc = "playful, colorful, friendly — kids, food, events, communities"}},
      {"ocean", {.fonts = "family=Sora:wght@500;600;700&family=Inter:wght@400;500;600",
                 .vars = R"(--bg:#f4f8fb;--surface:#e9f1f7;--card:#ffffff;--text:#0b2240;--muted:#4f647c;--accent:#0fb89a;--accent2:#2f6bff;--accent3:#8ae8d6;--on-accent:#fff;--display:"Sora",sans-serif;--body:"Inter",sans-serif;--hw:700;--ht:none;--hls:-.035em;--card-r:22px;--btn-r:14px;--ph:#dde9f2;--cta-bg:linear-gradient(120deg,#0b2240,#13406e);--cta-text:#f4f8fb;--cta-btn-text:#0b2240;--grain:0;--aurora-o:.28;--blend:multiply)",
                 .effect = "aurora",
                 .desc = "calm, trustworthy, modern — SaaS, services, health, local business"}},
  };
  return themes;
}

const SiteTheme* findSiteTheme(std::string_view name) {
  for (const auto& [key, theme] : siteThemes()) {
    if (key == name) return &theme;
  }
  return nullptr;
}

std::string themeList() {
  std::string out;
  for (const auto& [name, theme] : siteThemes()) out += name + " (" + theme.desc + "); ";
  return out;
}

std::string cleanLink(std::string_view link) {
  std::string_view t = trimSpace(link);
  if (t.empty()) return "#";
  for (std::string_view p : {"http://", "https://", "mailto:", "tel:", "#"}) {
    if (t.starts_with(p)) return std::string(t);
  }
  // "//host" is another site, not a page of this one.
  if (t.starts_with("//")) return "#";
  for (char c : t) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '.' || c == '/' || c == '-';
    if (!plain) return "#";
  }
  return std::string(t);
}

int currentYear() {
  std::time_t now = std::chrono::system_clock::to_time_t(wallNow());
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

namespace {

constexpr uint64_t kMaxPictureBytes = 64u << 20;
constexpr uint64_t kMaxSpecBytes = 16u << 20;

// Renders of one folder take turns, so one render's page never stands beside another's
// site.json. Folders share a lock when their names hash alike; renders are short.
std::mutex& folderLock(const std::string& dir) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(dir) % locks.size()];
}

bool isPicture(std::string_view b) {
  auto starts = [&](std::string_view p) { return b.starts_with(p); };
  if (starts("\x89PNG\r\n\x1a\n") || starts("\xff\xd8\xff") || starts("GIF87a") ||
      starts("GIF89a")) {
    return true;
  }
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return true;
  // SVG: text whose first tag is <svg or an XML prologue before it.
  std::string_view head = trimSpace(b.substr(0, std::min<size_t>(b.size(), 1024)));
  if (head.starts_with("\xef\xbb\xbf")) head = trimSpace(head.substr(3));
  if (head.starts_with("<svg")) return true;
  return (head.starts_with("<?xml") || head.starts_with("<!")) &&
         head.find("<svg") != std::string_view::npos;
}

struct Pictures {
  std::string dir;  // the site folder
  std::vector<std::string>* notes;

  // The picture rule: "" with a note when missing (or not a picture to copy), a path relative
  // to the site with "/" separators, or a web address unchanged.
  std::string resolve(std::string_view raw) {
    std::string given(trimSpace(raw));
    if (given.empty() || given.starts_with("http")) return given;
    std::string path;
    std::error_code ec;
    if (given.starts_with("/")) {
      path = given;
    } else if (fs::exists(fs::path(dir) / given, ec)) {
      path = (fs::path(dir) / given).lexically_normal().string();
    } else {
      path = resolvePath(given);
    }
    if (!fs::exists(path, ec)) return missing(given);
    if (inside(dir, path)) {
      auto canonDir = fs::weakly_canonical(dir, ec);
      auto canonPath = fs::weakly_canonical(path, ec);
      fs::path rel = canonPath.lexically_relative(canonDir);
      if (!rel.empty() && !rel.string().starts_with("..") && rel != ".") return rel.generic_string();
    }
    return copyIn(path, given);
  }

  std::string missing(const std::string& given) {
    notes->push_back("image not found (placeholder used): " + given);
    return "";
  }

  // Only real pictures are copied: a key file the model names must not land in a folder that is
  // shared and published. An existing different file of that name is never replaced.
  std::string copyIn(const std::string& path, const std::string& given) {
    auto bytes = readRegularFileSized(path, 4, kMaxPictureBytes);
    if (!bytes || !isPicture(*bytes)) return missing(given);
    fs::path images = fs::path(dir) / "images";
    std::error_code ec;
    fs::create_directories(images, ec);
    fs::path base = fs::path(path).filename();
    std::string stem = base.stem().string(), ext = base.extension().string();
    for (int n = 1; n < 1000; n++) {
      std::string name = n == 1 ? base.string() : stem + "-" + std::to_string(n) + ext;
      fs::path target = images / name;
      auto existing = readRegularFileSized(target.string(), 0, kMaxPictureBytes);
      if (existing && *existing == *bytes) return "images/" + name;
      if (fs::exists(fs::symlink_status(target, ec))) continue;
      if (auto w = writeFileAtomic(target.string(), *bytes, 0644); !w) {
        notes->push_back("image couldn't be copied (placeholder used): " + given + " (" +
                         w.error().message() + ")");
        return "";
      }
      return "images/" + name;
    }
    return missing(given);
  }
};

const std::map<std::string, std::string, std::less<>>& shortLabels() {
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"products", "Shop"},     {"features", "Why us"}, {"steps", "How it works"},
      {"about", "Our story"},   {"faq", "FAQ"},         {"testimonials", "Reviews"},
      {"pricing", "Pricing"},   {"gallery", "Gallery"}, {"stats", "Results"},
      {"team", "Team"},         {"contact", "Contact"}};
  return labels;
}

std::string upperCase(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out += static_cast<char>(*p);
      n = 1;
    } else {
      appendUTF8(out, static_cast<char32_t>(utf8proc_toupper(cp)));
    }
    p += n;
    left -= n;
  }
  return out;
}

std::string titleWords(std::string_view type) {
  std::string out(type);
  bool start = true;
  for (char& c : out) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = c == ' ' || c == '-' || c == '_';
  }
  return out;
}

std::string navLabel(const std::string& title, const std::string& type) {
  size_t n = countChars(title);
  if (n > 18 || (n > 12 && upperCase(title) == title)) {
    auto it = shortLabels().find(type);
    return it != shortLabels().end() ? it->second : titleWords(type);
  }
  return title;
}

std::string pad2(size_t n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); }

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

bool listType(std::string_view t) {
  for (std::string_view l : {"features", "products", "gallery", "stats", "steps", "pricing", "faq",
                             "testimonials", "contact"}) {
    if (t == l) return true;
  }
  return false;
}

bool centeredType(std::string_view t) {
  return t == "pricing" || t == "faq" || t == "testimonials" || t == "contact" || t == "stats";
}

void picture(PageData& d, const std::string& src) {
  if (src.empty()) {
    d.show("NOIMG");
  } else {
    d.add("IMG").set("SRC", src);
  }
}

void shown(PageData& d, const std::string& name, const std::string& text) {
  if (!text.empty()) d.add(name).set("TEXT", text);
}

void sectionBody(PageData& plain, const SiteSection& s, const std::string& brandName) {
  const std::string& t = s.type;
  auto delay = [](size_t i, int step) { return std::to_string(i * step); };
  if (t == "features") {
    PageData& body = plain.add("FEATURES");
    for (size_t i = 0; i < s.items.size(); i++) {
      const SiteItem& it = s.items[i];
      PageData& d = body.add("ITEM");
      d.set("BIG", i == 0 && s.items.size() > 3 ? " big" : "");
      d.set("D", delay(i, 80));
      if (!it.icon.empty()) {
        d.add("IC").set("ICON", it.icon);
      } else {
        d.add("NUM").set("N", pad2(i + 1));
      }
      d.set("TITLE", it.title);
      d.set("TEXT", it.text);
    }
  } else if (t == "products") {
    PageData& body = plain.add("PRODUCTS");
    for (size_t i = 0; i < s.items.size(); i++) {
      const SiteItem& it = s.items[i];
      PageData& d = body.add("ITEM");
      d.set("D", delay(i, 70));
      d.set("TITLE", it.title);
      picture(d, it.image);
      shown(d, "BADGE", it.badge);
      shown(d, "HAS_TEXT", it.text);
      shown(d, "PRICE", it.price);
      if (!it.link.empty()) {
        d.add("BUY").set("LINK", it.link);
      } else {
        d.show("SOON");
      }
    }
  } else if (t == "gallery") {
    PageData& body = plain.add("GALLERY");
    for (size_t i = 0; i < s.items.size(); i++) {
      PageData& d = body.add("ITEM");
      d.set("D", delay(i, 60));
      d.set("TITLE", s.items[i].title);
      picture(d, s.items[i].image);
      if (!s.items[i].title.empty()) d.show("CAP");
    }
  } else if (t == "stats") {
    PageData& body = plain.add("STATS");
    for (size_t i = 0; i < s.items.size(); i++) {
      PageData& d = body.add("ITEM");
      d.set("D", delay(i, 90));
      d.set("VALUE", s.items[i].value);
      d.set("TITLE", s.items[i].title);
    }
  } else if (t == "steps") {
    PageData& body = plain.add("STEPS");
    for (size_t i = 0; i < s.items.size(); i++) {
      PageData& d = body.add("ITEM");
      d.set("D", delay(i, 80));
      d.set("TITLE", s.items[i].title);
      d.set("TEXT", s.items[i].text);
    }
  } else if (t == "pricing") {
    PageData& body = plain.add("PRICING");
    for (size_t i = 0; i < s.items.size(); i++) {
      const SiteItem& it = s.items[i];
      PageData& d = body.add("ITEM");
      d.set("D", delay(i, 90));
      d.set("HOT", it.highlight ? " hot" : "");
      d.set("TITLE", it.title);
      d.set("PRICE", it.price);
      shown(d, "HAS_TEXT", it.text);
      for (const std::string& p : it.points) d.add("POINT").set("P", p);
      d.set("LINK", it.link.empty() ? "#" : it.link);
      d.set("LABEL", it.badge.empty() ? "Choose" : it.badge);
    }
  } else if (t == "faq") {
    PageData& body = plain.add("FAQ");
    for (const SiteItem& it : s.items) {
      PageData& d = body.add("ITEM");
      d.set("TITLE", it.title);
      d.set("TEXT", it.text);
    }
  } else if (t == "testimonials") {
    PageData& body = plain.add("TESTS");
    for (size_t i = 0; i < s.items.size(); i++) {
      PageData& d = body.add("ITEM");
      d.set("D", delay(i, 80));
      d.set("TEXT", s.items[i].text);
      d.set("AUTHOR", s.items[i].author);
      d.set("ROLE", s.items[i].role);
    }
  } else if (t == "about") {
    PageData& body = plain.add("ABOUT");
    shown(body, "QUOTE", s.text);
    for (const SiteItem& it : s.items) {
      if (!it.text.empty()) body.add("PARA").set("TEXT", it.text);
    }
    if (!s.cta_text.empty()) {
      PageData& b = body.add("BTN");
      b.set("TEXT", s.cta_text);
      b.set("LINK", s.cta_link);
    }
    body.set("TITLE", s.title);
    body.set("NAME", brandName);
    picture(body, s.image);
  } else if (t == "custom") {
    plain.add("CUSTOM").set("HTML", s.text);
  } else if (t == "contact") {
    PageData& body = plain.add("CONTACT");
    for (const SiteItem& it : s.items) {
      PageData& d = body.add("ITEM");
      d.set("KIND", it.highlight ? "btn-primary" : "btn-ghost");
      d.set("LINK", it.link);
      d.set("LABEL", it.icon.empty() ? it.title : it.icon + " " + it.title);
    }
  }
}

PageData pageData(const SiteSpec& spec, const SiteTheme& theme, const std::string& mark,
                  const std::vector<std::pair<std::string, std::string>>& nav, int year) {
  PageData p;
  const SiteHero& h = spec.hero;
  p.set("BRAND_NAME", spec.brand.name);
  shown(p, "TAGLINE", spec.brand.tagline);
  p.set("DESCRIPTION", spec.description);
  p.set("FONTS", theme.fonts);
  p.set("VARS", theme.vars);
  p.set("COLOR_VARS", colorVars(spec.colors));
  p.set("MARK", mark);
  p.set("YEAR", std::to_string(year));
  for (const auto& [id, label] : nav) {
    PageData& n = p.add("NAV");
    n.set("ID", id);
    n.set("LABEL", label);
  }
  if (!h.cta_text.empty()) {
    for (const char* name : {"NAV_CTA", "CTA"}) {
      PageData& c = p.add(name);
      c.set("TEXT", h.cta_text);
      c.set("LINK", h.cta_link);
    }
  }
  if (!h.secondary_text.empty()) {
    PageData& c = p.add("CTA2");
    c.set("TEXT", h.secondary_text);
    c.set("LINK", h.secondary_link);
  }
  p.set("HERO_CLASS", h.image.empty() ? " noimg" : "");
  if (h.centered) p.show("CENTERED");
  if (theme.effect == "aurora") p.show("AURORA");
  if (theme.effect == "network" || theme.effect == "stars") p.add("CANVAS").set("FX", theme.effect);
  shown(p, "HERO_EYEBROW", h.eyebrow);
  p.set("HEADLINE", h.headline);
  shown(p, "HERO_SUB", h.subheadline);
  if (!h.image.empty()) {
    PageData& a = p.add("ART");
    a.set("SRC", h.image);
    a.set("ALT", spec.brand.name);
  }
  for (size_t i = 0; i < spec.sections.size(); i++) {
    const SiteSection& s = spec.sections[i];
    PageData& sec = p.add("SECTION");
    if (s.type == "marquee") {
      PageData& m = sec.add("MARQUEE");
      for (int r = 0; r < 4; r++) {
        for (const std::string& w : s.words) m.add("WORD").set("W", w);
      }
    } else if (s.type == "cta") {
      PageData& c = sec.add("PANEL");
      c.set("ID", s.id);
      c.set("TITLE", s.title);
      // A panel without a subtitle shows its text, so a starter's sentence is seen.
      shown(c, "SUB", s.subtitle.empty() ? s.text : s.subtitle);
      if (!s.cta_text.empty()) {
        PageData& b = c.add("BTN");
        b.set("TEXT", s.cta_text);
        b.set("LINK", s.cta_link);
      }
    } else {
      PageData& d = sec.add("PLAIN");
      d.set("ALT", i % 2 == 1 ? " alt" : "");
      d.set("ID", s.id);
      if (!s.title.empty() || !s.subtitle.empty()) {
        PageData& head = d.add("SHEAD");
        head.set("CENTER", centeredType(s.type) ? " center" : "");
        shown(head, "EYEBROW", s.eyebrow);
        shown(head, "TITLE", s.title);
        shown(head, "SUB", s.subtitle);
      }
      sectionBody(d, s, spec.brand.name);
    }
  }
  shown(p, "FOOT_TEXT", spec.footer.text);
  for (const SiteItem& l : spec.footer.links) {
    PageData& f = p.add("FLINK");
    f.set("LINK", l.link);
    f.set("TITLE", l.title);
  }
  return p;
}

std::string assetText(std::string_view name) {
  const EmbeddedFile* f = findEmbedded(name);
  return f ? std::string(f->data()) : std::string();
}

}  // namespace

Result<RenderedSite> renderSite(int year, SiteSpec spec) {
  const SiteTheme* theme = findSiteTheme(lowerASCII(spec.theme));
  if (theme == nullptr) {
    spec.theme = "aurora";
    theme = findSiteTheme("aurora");
  }
  if (isBlank(spec.brand.name)) return std::unexpected(Error::invalid("brand.name is required"));
  if (spec.project.empty()) spec.project = slugify(spec.brand.name) + "-site";
  std::string folderName = cleanProjectName(spec.project);
  if (folderName.empty() || folderName == "." || folderName == "..") {
    return std::unexpected(Error::invalid("bad project name"));
  }
  std::string dir = (fs::path(projectsRoot()) / folderName).string();
  std::error_code ec;
  fs::create_directories(dir, ec);

  tidySpec(spec);
  RenderedSite out;
  Pictures pics{dir, &out.notes};

  SiteHero& h = spec.hero;
  h.image = pics.resolve(h.image);
  h.cta_link = cleanLink(h.cta_link);
  h.secondary_link = cleanLink(h.secondary_link);
  if (h.headline.empty()) h.headline = spec.brand.name;

  std::vector<SiteSection> kept;
  for (SiteSection& s : spec.sections) {
    std::string type = lowerASCII(trimSpace(s.type));
    if (type == "testimonials") {
      std::erase_if(s.items, [](const SiteItem& it) { return isBlank(it.author) || isBlank(it.text); });
    }
    if ((listType(type) && s.items.empty()) || (type == "marquee" && s.words.empty())) {
      out.notes.push_back("skipped empty " + type + " section");
      continue;
    }
    kept.push_back(std::move(s));
  }
  spec.sections = std::move(kept);

  std::set<std::string> used;
  std::vector<std::pair<std::string, std::string>> nav;
  for (SiteSection& s : spec.sections) {
    s.type = lowerASCII(trimSpace(s.type));
    if (s.id.empty()) {
      std::string slug = slugify(!isBlank(s.title) ? s.title : s.type);
      std::string id = slug;
      for (int n = 2; used.contains(id); n++) id = slug + "-" + std::to_string(n);
      s.id = id;
    }
    used.insert(s.id);
    s.image = pics.resolve(s.image);
    s.cta_link = cleanLink(s.cta_link);
    for (SiteItem& it : s.items) {
      it.image = pics.resolve(it.image);
      if (!it.link.empty()) it.link = cleanLink(it.link);
    }
    if (nav.size() < 5 && !s.title.empty() && s.type != "marquee" && s.type != "cta") {
      nav.emplace_back(s.id, navLabel(s.title, s.type));
    }
  }
  for (SiteItem& l : spec.footer.links) l.link = cleanLink(l.link);

  std::string mark = spec.brand.mark;
  if (mark.empty()) mark = initialOf(spec.brand.name);
  if (spec.description.empty()) {
    if (!isBlank(h.subheadline)) {
      spec.description = h.subheadline;
    } else if (!isBlank(spec.brand.tagline)) {
      spec.description = spec.brand.tagline;
    }
  }

  auto page = expandSitePage(pageData(spec, *theme, mark, nav, year));
  if (!page) return std::unexpected(page.error());

  std::lock_guard lock(folderLock(dir));
  std::string index = (fs::path(dir) / "index.html").string();
  // The page's style sheet and script first: a page is never left without them unreported.
  for (const char* asset : {"style.css", "script.js"}) {
    if (auto w = writeFileAtomic((fs::path(dir) / asset).string(),
                                 assetText(std::string("assets/site/") + asset));
        !w) {
      return std::unexpected(w.error());
    }
  }
  if (auto w = writeFileAtomic(index, *page, 0644); !w) return std::unexpected(w.error());
  std::string specPath = (fs::path(dir) / "site.json").string();
  auto old = readRegularFileSized(specPath, 0, kMaxSpecBytes);
  bool writeSpec = true;
  if (old) {
    if (!parseSiteSpec(*old)) {
      // A copy that cannot be kept costs only the unparsable text the new spec replaces.
      (void)keepBrokenCopy(specPath);
    }
  } else if (old.error().code() != ErrorCode::kNotFound || fs::exists(specPath, ec)) {
    writeSpec = false;  // unreadable: left for the owner rather than written over
  }
  if (writeSpec) {
    if (auto w = writeFileAtomic(specPath, siteSpecText(spec), 0644); !w) {
      return std::unexpected(w.error());
    }
  }
  out.index = index;
  return out;
}

}  // namespace tavrin
