#include "launch/site_ops.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

#include "base/first_line.h"
#include "base/unicode_text.h"
#include "images/engine/resume.h"
#include "launch/image_seam.h"
#include "missions/mission.h"
#include "sites/site_colors.h"
#include "sites/site_render.h"

namespace tavrin {
namespace {

constexpr std::string_view kClip = "📎 ";

// The first of `values` whose trimmed form is not empty, unchanged; "" when all are blank.
std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!trimSpace(v).empty()) return std::string(v);
  }
  return "";
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

int findSectionLower(const SiteSpec& spec, const std::string& key, int depth) {
  if (key.empty()) return -1;
  const auto& s = spec.sections;
  for (size_t i = 0; i < s.size(); ++i) {
    if (lowerCase(s[i].id) == key || lowerCase(s[i].type) == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < s.size(); ++i) {
    const std::string title = lowerCase(s[i].title);
    if (!title.empty() && (contains(title, key) || contains(key, title))) {
      return static_cast<int>(i);
    }
  }
  static const std::pair<std::string_view, std::string_view> kAliases[] = {
      {"shop", "products"},  {"store", "products"},       {"collection", "products"},
      {"questions", "faq"},  {"reviews", "testimonials"}, {"lookbook", "gallery"},
      {"banner", "marquee"}, {"story", "about"},          {"plans", "pricing"}};
  if (depth == 0) {
    for (const auto& [alias, target] : kAliases) {
      if (key == alias) return findSectionLower(spec, std::string(target), 1);
    }
  }
  return -1;
}

// The section findSection names, else the first section holding the item; -1 for neither.
int sectionOfItem(const SiteSpec& spec, const SiteOp& op) {
  int s = findSection(spec, op.section);
  if (s >= 0) return s;
  for (size_t i = 0; i < spec.sections.size(); ++i) {
    if (findItem(spec.sections[i], op.item) >= 0) return static_cast<int>(i);
  }
  return -1;
}

// The member a field name stands for in `fields`, or null.
template <class T, size_t N>
std::string T::*fieldOf(const std::pair<std::string_view, std::string T::*> (&fields)[N],
                        std::string_view field) {
  for (const auto& [name, member] : fields) {
    if (name == field) return member;
  }
  return nullptr;
}

std::string notFound(const std::string& section) { return "section " + section + " not found"; }

OpResult applied(std::string text) { return {std::move(text), true}; }
OpResult refused(std::string text) { return {std::move(text), false}; }
OpResult ignored() { return {}; }

// "$" in front of a price with a digit and no currency sign.
std::string priceRule(const std::string& value) {
  if (value.empty()) return value;
  for (std::string_view sign : {"$", "€", "£"}) {
    if (contains(value, sign)) return value;
  }
  if (std::none_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return value;
  }
  return "$" + value;
}

OpResult setColors(SiteSpec& spec, const SiteOp& op, const std::string& value) {
  std::string accent = op.accent;
  if (accent.empty() && !value.empty()) accent = value;
  std::vector<std::string> notes;
  for (const auto& [key, word] :
       {std::pair<std::string, std::string>{"accent", accent},
        std::pair<std::string, std::string>{"background", op.background}}) {
    if (word.empty()) continue;
    auto color = resolveColor(word);
    if (!color) continue;
    spec.colors[key] = *color;
    notes.push_back(key + " → " + word);
  }
  if (notes.empty()) {
    return refused("unknown color " + firstNonBlank({op.accent, op.background, value}));
  }
  std::string text = "colors: ";
  for (size_t i = 0; i < notes.size(); ++i) text += (i ? ", " : "") + notes[i];
  return applied(std::move(text));
}

OpResult setHero(SiteHero& hero, const SiteOp& op, const std::string& value) {
  static const std::pair<std::string_view, std::string SiteHero::*> kFields[] = {
      {"headline", &SiteHero::headline},
      {"subheadline", &SiteHero::subheadline},
      {"sub", &SiteHero::subheadline},
      {"eyebrow", &SiteHero::eyebrow},
      {"cta_text", &SiteHero::cta_text},
      {"cta_link", &SiteHero::cta_link},
      {"secondary_text", &SiteHero::secondary_text},
      {"secondary_link", &SiteHero::secondary_link}};
  if (std::string SiteHero::*member = fieldOf(kFields, op.field)) {
    hero.*member = value;
  } else if (op.field == "centered") {
    hero.centered = value == "true" || value == "yes";
  } else {
    return ignored();
  }
  return applied("hero " + op.field + " updated");
}

OpResult editSection(SiteSpec& spec, const SiteOp& op, const std::string& value) {
  static const std::pair<std::string_view, std::string SiteSection::*> kFields[] = {
      {"title", &SiteSection::title},       {"subtitle", &SiteSection::subtitle},
      {"eyebrow", &SiteSection::eyebrow},   {"text", &SiteSection::text},
      {"cta_text", &SiteSection::cta_text}, {"cta_link", &SiteSection::cta_link}};
  const int i = findSection(spec, op.section);
  if (i < 0) return refused(notFound(op.section));
  SiteSection& s = spec.sections[static_cast<size_t>(i)];
  std::string SiteSection::*member = fieldOf(kFields, op.field);
  if (member == nullptr) return ignored();
  s.*member = value;
  return applied(firstNonBlank({s.title, s.type}) + " " + op.field + " updated");
}

OpResult addSection(SiteSpec& spec, const SiteOp& op, const std::string& value) {
  SiteSection s;
  s.type = lowerCase(firstNonBlank({value, op.section}));
  s.title = op.title;
  s.subtitle = op.text;
  if (s.type == "marquee") s.words = splitWords(firstNonBlank({op.text, op.title}));
  if (s.type == "cta") {
    s.cta_text = firstNonBlank({op.field, "Shop now"});
    s.cta_link = "#shop";
  }
  std::string text = "added " + s.type + " section";
  spec.sections = insertAt(std::move(spec.sections), op.position, std::move(s));
  return applied(std::move(text));
}

OpResult removeSection(SiteSpec& spec, const SiteOp& op) {
  const int i = findSection(spec, op.section);
  if (i < 0) return refused(notFound(op.section));
  const SiteSection& s = spec.sections[static_cast<size_t>(i)];
  std::string text = "removed " + firstNonBlank({s.title, s.type});
  spec.sections.erase(spec.sections.begin() + i);
  return applied(std::move(text));
}

OpResult moveSection(SiteSpec& spec, const SiteOp& op) {
  const int i = findSection(spec, op.section);
  if (i < 0) return refused(notFound(op.section));
  SiteSection s = std::move(spec.sections[static_cast<size_t>(i)]);
  spec.sections.erase(spec.sections.begin() + i);
  std::string text = "moved " + firstNonBlank({s.title, s.type});
  spec.sections = insertAt(std::move(spec.sections), op.position, std::move(s));
  return applied(std::move(text));
}

OpResult addItem(SiteSpec& spec, const SiteOp& op) {
  const int i = findSection(spec, op.section);
  if (i < 0) return refused(notFound(op.section));
  SiteItem item;
  item.title = op.title;
  item.text = op.text;
  item.icon = op.icon;
  item.price = op.price;
  item.link = op.link;
  spec.sections[static_cast<size_t>(i)].items.push_back(std::move(item));
  return applied("added " + op.title);
}

OpResult editItem(SiteSpec& spec, const SiteOp& op, const std::string& value) {
  static const std::pair<std::string_view, std::string SiteItem::*> kFields[] = {
      {"title", &SiteItem::title},      {"name", &SiteItem::title}, {"text", &SiteItem::text},
      {"description", &SiteItem::text}, {"icon", &SiteItem::icon},  {"link", &SiteItem::link},
      {"badge", &SiteItem::badge},      {"price", &SiteItem::price}};
  const int s = sectionOfItem(spec, op);
  if (s < 0) return refused(notFound(op.section));
  SiteSection& section = spec.sections[static_cast<size_t>(s)];
  const int i = findItem(section, op.item);
  if (i < 0) return refused("item " + op.item + " not found");
  std::string SiteItem::*member = fieldOf(kFields, op.field);
  if (member == nullptr) return ignored();
  const std::string stored = op.field == "price" ? priceRule(value) : value;
  section.items[static_cast<size_t>(i)].*member = stored;
  return applied(op.item + " " + op.field + " → " + stored);
}

OpResult removeItem(SiteSpec& spec, const SiteOp& op) {
  const int s = sectionOfItem(spec, op);
  if (s < 0) return refused("section not found");
  SiteSection& section = spec.sections[static_cast<size_t>(s)];
  const int i = findItem(section, op.item);
  if (i < 0) return refused("item " + op.item + " not found");
  section.items.erase(section.items.begin() + i);
  return applied("removed " + op.item);
}

OpResult newImage(const Context& ctx, SiteSpec& spec, const std::string& project, const SiteOp& op,
                  const LaunchImageTools& tools) {
  if (!imagesReady()) return refused("images aren't installed yet");
  Json args = {{"prompt", op.image_prompt},
               {"project", project},
               {"name", slugify(firstNonBlank({op.item, op.field, "image"}))},
               {"count", 1}};
  ToolOutcome out = tools.generate(ctx, Args(std::move(args)));
  std::string path;
  bool found = false;
  for (size_t at = 0; at <= out.text.size();) {
    size_t end = out.text.find('\n', at);
    if (end == std::string::npos) end = out.text.size();
    std::string_view line = std::string_view(out.text).substr(at, end - at);
    if (line.starts_with(kClip)) {
      path = std::string(trimSpace(line.substr(kClip.size())));
      found = true;
      break;
    }
    at = end + 1;
  }
  if (!out.ok || !found) return refused("image failed: " + std::string(firstLine(out.text)));
  if (op.field == "item") {
    for (SiteSection& s : spec.sections) {
      const int i = findItem(s, op.item);
      if (i >= 0) {
        s.items[static_cast<size_t>(i)].image = path;
        break;
      }
    }
  } else if (op.field == "about") {
    const int i = findSection(spec, "about");
    if (i >= 0) spec.sections[static_cast<size_t>(i)].image = path;
  } else {
    spec.hero.image = path;
  }
  return applied("new " + firstNonBlank({op.field, "hero"}) + " image");
}

OpResult addCustom(SiteSpec& spec, const SiteOp& op) {
  if (trimSpace(op.html).empty()) return refused("custom section had no content");
  SiteSection s;
  s.type = "custom";
  s.title = op.title;
  s.text = op.html;
  s.id = slugify(firstNonBlank({op.title, "custom"}));
  spec.sections = insertAt(std::move(spec.sections), op.position, std::move(s));
  return applied("added custom section " + std::string(trimSpace(op.title)));
}

}  // namespace

const std::vector<std::string_view>& siteOpKinds() {
  static const auto* kinds = new std::vector<std::string_view>{
      "set_colors",  "set_theme",      "set_brand",    "set_hero", "edit_section",
      "add_section", "remove_section", "move_section", "add_item", "edit_item",
      "remove_item", "new_image",      "add_custom"};
  return *kinds;
}

SiteOp decodeSiteOp(const Json& j) {
  SiteOp op;
  if (!j.is_object()) return op;
  auto str = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  str("op", op.op);
  str("section", op.section);
  str("field", op.field);
  str("value", op.value);
  str("item", op.item);
  str("title", op.title);
  str("text", op.text);
  str("price", op.price);
  str("link", op.link);
  str("icon", op.icon);
  str("accent", op.accent);
  str("background", op.background);
  str("image_prompt", op.image_prompt);
  str("html", op.html);
  if (auto it = j.find("position"); it != j.end()) {
    if (it->is_number_integer()) {
      op.position = it->get<int64_t>();
    } else if (it->is_number_float()) {
      const double d = it->get<double>();
      if (std::isfinite(d) && std::fabs(d) < 1e9) op.position = static_cast<int64_t>(d);
    }
  }
  return op;
}

Json editSchema() {
  Json str = {{"type", "string"}};
  Json kinds = Json::array();
  for (std::string_view k : siteOpKinds()) kinds.push_back(std::string(k));
  Json props = Json::object();
  props["op"] = {{"type", "string"}, {"enum", kinds}};
  for (const char* k : {"section", "field", "value", "item", "title", "text", "price", "link",
                        "icon", "accent", "background", "image_prompt"}) {
    props[k] = str;
  }
  props["position"] = {{"type", "integer"}};
  props["html"] = str;
  Json op = {{"type", "object"}, {"properties", props}, {"required", {"op"}}};
  Json ops = {{"type", "array"}, {"minItems", 1}, {"maxItems", 12}, {"items", op}};
  return Json{{"type", "object"},
              {"properties", {{"ops", ops}, {"summary", str}}},
              {"required", {"ops", "summary"}}};
}

int findSection(const SiteSpec& spec, std::string_view key) {
  return findSectionLower(spec, lowerCase(trimSpace(key)), 0);
}

int findItem(const SiteSection& section, std::string_view key) {
  const std::string k = lowerCase(trimSpace(key));
  const auto& items = section.items;
  for (size_t i = 0; i < items.size(); ++i) {
    if (lowerCase(items[i].title) == k) return static_cast<int>(i);
  }
  if (k.empty()) return -1;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string title = lowerCase(items[i].title);
    if (contains(title, k) || contains(k, title)) return static_cast<int>(i);
  }
  return -1;
}

std::vector<SiteSection> insertAt(std::vector<SiteSection> sections, int64_t position,
                                  SiteSection section) {
  const auto n = static_cast<int64_t>(sections.size());
  size_t at = sections.size();
  if (position >= 1 && position <= n) {
    at = static_cast<size_t>(position - 1);
  } else {
    for (size_t i = sections.size(); i-- > 0;) {
      if (sections[i].type != "cta" && sections[i].type != "contact") {
        at = i + 1;
        break;
      }
    }
  }
  sections.insert(sections.begin() + static_cast<std::ptrdiff_t>(at), std::move(section));
  return sections;
}

std::vector<std::string> splitWords(std::string_view text) {
  static constexpr std::string_view kSeps[] = {",", ";", "|", "•", "·"};
  std::vector<std::string> out;
  size_t start = 0;
  size_t i = 0;
  auto piece = [&](size_t end) {
    std::string_view p = trimSpace(text.substr(start, end - start));
    if (!p.empty()) out.emplace_back(p);
  };
  while (i < text.size()) {
    size_t len = 0;
    for (std::string_view sep : kSeps) {
      if (text.substr(i).starts_with(sep)) {
        len = sep.size();
        break;
      }
    }
    if (len == 0) {
      ++i;
      continue;
    }
    piece(i);
    i += len;
    start = i;
  }
  piece(text.size());
  if (out.empty()) out.emplace_back(text);
  return out;
}

OpResult applyOp(const Context& ctx, SiteSpec& spec, const std::string& project, const SiteOp& op,
                 const LaunchImageTools& tools) {
  const std::string value(trimSpace(op.value));
  const std::string& k = op.op;
  if (k == "set_colors") return setColors(spec, op, value);
  if (k == "set_theme") {
    const std::string theme = lowerCase(value);
    if (findSiteTheme(theme) == nullptr) return refused("unknown theme " + value);
    spec.theme = theme;
    return applied("theme → " + value);
  }
  if (k == "set_brand") {
    static const std::pair<std::string_view, std::string SiteBrand::*> kFields[] = {
        {"name", &SiteBrand::name}, {"tagline", &SiteBrand::tagline}, {"mark", &SiteBrand::mark}};
    std::string SiteBrand::*member = fieldOf(kFields, op.field);
    if (member == nullptr) return ignored();
    spec.brand.*member = value;
    return applied("brand " + op.field + " updated");
  }
  if (k == "set_hero") return setHero(spec.hero, op, value);
  if (k == "edit_section") return editSection(spec, op, value);
  if (k == "add_section") return addSection(spec, op, value);
  if (k == "remove_section") return removeSection(spec, op);
  if (k == "move_section") return moveSection(spec, op);
  if (k == "add_item") return addItem(spec, op);
  if (k == "edit_item") return editItem(spec, op, value);
  if (k == "remove_item") return removeItem(spec, op);
  if (k == "new_image") return newImage(ctx, spec, project, op, tools);
  if (k == "add_custom") return addCustom(spec, op);
  return ignored();
}

}  // namespace tavrin
