#include "sites/site_tidy.h"

#include <re2/re2.h>

#include <array>
#include <unordered_set>
#include <utility>

#include "base/unicode_text.h"

namespace tavrin {
namespace {

bool isPlaceholder(const std::string& key) {
  static const auto* set = new std::unordered_set<std::string>{
      "title",       "text", "headline", "subtitle", "lorem", "lorem ipsum",
      "placeholder", "todo", "item",     "tbd",      "word"};
  return set->contains(key);
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

bool sameText(std::string_view a, std::string_view b) { return normKey(a) == normKey(b); }

// What normKey trims from both ends.
constexpr std::array<std::string_view, 9> kEndMarks{"\"",     "'", "\u201c", "\u201d", "\u2018",
                                                    "\u2019", " ", ".",      "!"};

std::string_view trimMarks(std::string_view s) {
  for (bool more = true; more && !s.empty();) {
    more = false;
    for (std::string_view m : kEndMarks) {
      if (s.starts_with(m)) {
        s.remove_prefix(m.size());
        more = true;
      }
      if (s.ends_with(m)) {
        s.remove_suffix(m.size());
        more = true;
      }
    }
  }
  return s;
}

const RE2& listSeparator() {
  static const auto* re = new RE2(R"(\s*(?:,|&|\band\b)\s*)");
  return *re;
}

bool listsItems(const std::string& type) {
  static const auto* set = new std::unordered_set<std::string>{
      "faq",     "team",     "stats",    "steps",       "gallery",
      "pricing", "features", "products", "testimonials"};
  return set->contains(type);
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// Tidies a section's items: each cleaned, repeats and empty ones dropped.
void tidyItems(SiteSection& s) {
  std::vector<std::string> titles;
  titles.reserve(s.items.size());
  for (const SiteItem& it : s.items) titles.push_back(it.title);
  const bool faq = s.type == "faq";
  std::vector<SiteItem> kept;
  std::unordered_set<std::string> seen;
  for (SiteItem& it : s.items) {
    if (isPlaceholder(normKey(it.title))) it.title.clear();
    if (isPlaceholder(normKey(it.text))) it.text.clear();
    if (faq && !trimSpace(it.title).ends_with('?') && trimSpace(it.text).ends_with('?')) {
      std::swap(it.title, it.text);
    }
    if (faq && isBlank(it.text) && it.title.size() > 90) continue;
    if (mentionsOthers(it.text, titles, it.title) || sameText(it.text, it.title)) it.text.clear();
    const std::string key = normKey(it.title);
    if (key.empty() && normKey(it.text).empty() && isBlank(it.image)) continue;
    if (!key.empty() && !seen.insert(key).second) continue;
    kept.push_back(std::move(it));
  }
  s.items = std::move(kept);
}

SiteItem item(std::string icon, std::string title, std::string text) {
  return SiteItem{.title = std::move(title), .text = std::move(text), .icon = std::move(icon)};
}

}  // namespace

std::string normKey(std::string_view text) {
  const std::string lower = lowerCase(trimSpace(text));
  std::string out;
  for (std::string_view f : splitFields(trimMarks(lower))) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

bool mentionsOthers(std::string_view text, const std::vector<std::string>& titles,
                    std::string_view ownTitle) {
  const std::string_view t = trimSpace(text);
  std::vector<std::string_view> parts;
  size_t from = 0;
  re2::StringPiece m;
  while (from <= t.size() && listSeparator().Match(t, from, t.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t at = static_cast<size_t>(m.data() - t.data());
    parts.push_back(t.substr(from, at - from));
    from = at + m.size();
  }
  parts.push_back(t.substr(std::min(from, t.size())));
  if (parts.size() < 2) return false;
  bool hit = false;
  for (std::string_view raw : parts) {
    const std::string_view p = trimSpace(raw);
    if (p.empty()) continue;
    if (splitFields(p).size() > 5 || p.ends_with('.')) return false;
    if (hit) continue;
    if (sameText(p, ownTitle)) {
      hit = true;
      continue;
    }
    for (const std::string& title : titles) {
      if (sameText(p, title)) {
        hit = true;
        break;
      }
    }
  }
  return hit;
}

void tidySpec(SiteSpec& spec) {
  std::vector<SiteSection> kept;
  for (SiteSection& s : spec.sections) {
    std::vector<std::string> words;
    std::unordered_set<std::string> seen;
    for (const std::string& w : s.words) {
      std::string key = normKey(w);
      if (key.empty() || isPlaceholder(key) || !seen.insert(std::move(key)).second) continue;
      words.emplace_back(trimSpace(w));
    }
    s.words = std::move(words);
    if (s.type != "marquee" && isBlank(s.text) && !s.words.empty()) {
      s.text = join(s.words, " ");
      s.words.clear();
    }
    if (s.type == "cta" && isBlank(s.cta_text)) s.cta_text = "Get in touch";
    if (isPlaceholder(normKey(s.title))) s.title.clear();
    if (isPlaceholder(normKey(s.subtitle))) s.subtitle.clear();
    tidyItems(s);
    if (listsItems(s.type) && s.items.empty()) continue;
    if (s.type == "marquee" && s.words.empty()) continue;
    kept.push_back(std::move(s));
  }
  spec.sections = std::move(kept);

  if (isBlank(spec.hero.cta_text) && !spec.sections.empty()) {
    spec.hero.cta_text = "Explore";
    for (const SiteSection& s : spec.sections) {
      if (s.type == "products" || s.type == "pricing") {
        spec.hero.cta_text = s.type == "products" ? "Shop now" : "See prices";
        break;
      }
    }
  }
}

std::string thinSiteProblems(const SiteSpec& spec) {
  bool rich = false;
  for (const SiteSection& s : spec.sections) {
    if ((s.type == "features" || s.type == "products" || s.type == "pricing") &&
        s.items.size() >= 3) {
      rich = true;
    }
  }
  std::vector<std::string> reasons;
  if (spec.sections.size() < 4) {
    reasons.push_back("only " + std::to_string(spec.sections.size()) +
                      " sections (need at least 4)");
  }
  if (!rich) {
    reasons.push_back(
        "no products, pricing or services section with 3+ items (each item: title, text, price)");
  }
  if (isBlank(spec.hero.subheadline)) reasons.push_back("hero.subheadline is empty");
  return join(reasons, "; ");
}

void addStarterSections(SiteSpec& spec) {
  std::string name(trimSpace(spec.brand.name));
  if (name.empty()) name = "Us";
  std::string about;
  for (const std::string* s : {&spec.description, &spec.hero.subheadline, &spec.brand.tagline}) {
    if (!isBlank(*s)) {
      about = *s;
      break;
    }
  }
  if (about.empty()) {
    about = name +
            " is built around one idea: do the work properly, and make it feel effortless for "
            "you.";
  }

  std::vector<SiteSection> starters;
  starters.push_back(SiteSection{
      .type = "features",
      .id = "why",
      .eyebrow = "Why " + name,
      .title = "Made with care",
      .items = {item("\u2726", "Thoughtfully crafted",
                     "Every detail is considered, so what you get feels right from the first "
                     "moment."),
                item("\u26a1", "Fast and simple",
                     "No hassle and no waiting around: clear steps and quick results."),
                item("\u2665", "People first",
                     "Real support from people who care how things turn out for you.")}});
  starters.push_back(SiteSection{.type = "about",
                                 .id = "about",
                                 .eyebrow = "Our story",
                                 .title = "About " + name,
                                 .text = about});
  starters.push_back(SiteSection{
      .type = "faq",
      .id = "faq",
      .title = "Questions, answered",
      .items = {item("", "How do I get started?",
                     "Reach out using the button below and we'll take it from there."),
                item("", "How quickly will I hear back?", "Usually within one business day."),
                item("", "Can I ask for something custom?",
                     "Yes. Tell us what you have in mind and we'll tailor it to you.")}});
  starters.push_back(SiteSection{.type = "cta",
                                 .id = "start",
                                 .title = "Ready when you are",
                                 .text = "Let's make something great together.",
                                 .cta_text = "Get in touch"});

  std::unordered_set<std::string> have;
  for (const SiteSection& s : spec.sections) have.insert(s.type);
  for (SiteSection& s : starters) {
    if (!have.contains(s.type)) spec.sections.push_back(std::move(s));
  }
  if (isBlank(spec.hero.cta_text)) spec.hero.cta_text = "Get started";
}

}  // namespace tavrin
