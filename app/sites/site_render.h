// The site renderer: turns a site description into a static website in its project folder
// (index.html from the page template, the fixed style.css and script.js, and the normalised
// site.json), with the theme table, the link rule and the theme list the build tool describes.
// The theme table is built on first use and read-only after; renderSite may run on several
// threads at once (renders of one folder take turns).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sites/site_spec.h"

namespace tavrin {

struct SiteTheme {
  std::string fonts;   // Google Fonts css2 query: "family=..." terms joined by "&"
  std::string vars;    // CSS declarations joined by ";" (no final ";")
  std::string effect;  // hero effect: "aurora", "network", "stars" or "none"
  std::string desc;    // what the theme suits, for the model
};

// The seven themes in table order: aurora, neon, street, luxe, editorial, pop, ocean.
const std::vector<std::pair<std::string, SiteTheme>>& siteThemes();

// The theme named `name` (lower-case name), or null.
const SiteTheme* findSiteTheme(std::string_view name);

// "aurora (dark, glowing ...); neon (...); ..." in table order, ending in "; ".
std::string themeList();

// The trimmed link when it starts with "http://", "https://", "mailto:", "tel:" or "#", or is only
// ASCII letters, digits and "_./-" without a leading "//" (a page of the site); "#" for anything
// else and for a blank link.
std::string cleanLink(std::string_view link);

// The calendar year of the local clock.
int currentYear();

struct RenderedSite {
  std::string index;               // full path of the written index.html
  std::vector<std::string> notes;  // hero picture, skipped sections, then section/item pictures
};

// Renders `spec` into Projects/<cleaned project>/ and writes the normalised description to its
// site.json. Errors: "brand.name is required" and "bad project name" (kInvalidArgument; nothing
// written), the template's error, or the first failed write of style.css, script.js, index.html
// and site.json, written in that order (the files before it stay written). A picture that cannot
// be copied in is a note, and the placeholder is used. An existing site.json that does not parse
// is kept as site.json.broken-<unix time>; one that cannot be read is left.
[[nodiscard]] Result<RenderedSite> renderSite(int year, SiteSpec spec);

}  // namespace tavrin
