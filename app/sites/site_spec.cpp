/*
 * Converts site descriptions to and from JSON. Each record type has one table pairing its members
 * with their JSON keys, and the shared field functions use these tables in both directions, so a
 * new member needs a table entry before it is saved or loaded. Records nest: a description holds
 * sections, and a section holds items. Decoding runs through decodeAt, which reports failures as a
 * Result error; text is parsed first and then takes the same route.
 */
#include "sites/site_spec.h"

#include <string>

#include "base/json_fields.h"

namespace tavrin {

// A specialisation must be declared before anything uses it, so the nested records come first:
// items before sections, and SiteSpec last.
template <>
struct JsonFields<SiteItem> {
  static constexpr Field<SiteItem> kList[] = {
      field<&SiteItem::title>("title"),         field<&SiteItem::text>("text"),
      field<&SiteItem::icon>("icon"),           field<&SiteItem::price>("price"),
      field<&SiteItem::badge>("badge"),         field<&SiteItem::image>("image"),
      field<&SiteItem::link>("link"),           field<&SiteItem::value>("value"),
      field<&SiteItem::author>("author"),       field<&SiteItem::role>("role"),
      field<&SiteItem::highlight>("highlight"), field<&SiteItem::points>("points"),
  };
};

template <>
struct JsonFields<SiteSection> {
  static constexpr Field<SiteSection> kList[] = {
      field<&SiteSection::type>("type"),         field<&SiteSection::id>("id"),
      field<&SiteSection::eyebrow>("eyebrow"),   field<&SiteSection::title>("title"),
      field<&SiteSection::subtitle>("subtitle"), field<&SiteSection::text>("text"),
      field<&SiteSection::image>("image"),       field<&SiteSection::items>("items"),
      field<&SiteSection::cta_text>("cta_text"), field<&SiteSection::cta_link>("cta_link"),
      field<&SiteSection::words>("words"),
  };
};

template <>
struct JsonFields<SiteBrand> {
  static constexpr Field<SiteBrand> kList[] = {
      field<&SiteBrand::name>("name"),
      field<&SiteBrand::tagline>("tagline"),
      field<&SiteBrand::mark>("mark"),
  };
};

template <>
struct JsonFields<SiteHero> {
  static constexpr Field<SiteHero> kList[] = {
      field<&SiteHero::eyebrow>("eyebrow"),
      field<&SiteHero::headline>("headline"),
      field<&SiteHero::subheadline>("subheadline"),
      field<&SiteHero::cta_text>("cta_text"),
      field<&SiteHero::cta_link>("cta_link"),
      field<&SiteHero::secondary_text>("secondary_text"),
      field<&SiteHero::secondary_link>("secondary_link"),
      field<&SiteHero::image>("image"),
      field<&SiteHero::centered>("centered"),
  };
};

template <>
struct JsonFields<SiteFooter> {
  static constexpr Field<SiteFooter> kList[] = {
      field<&SiteFooter::text>("text"),
      field<&SiteFooter::links>("links"),
  };
};

template <>
struct JsonFields<SiteSpec> {
  // These strings are the keys in stored site.json files, so renaming one cuts off the files
  // already written. Only colors is marked to be left out when empty.
  static constexpr Field<SiteSpec> kList[] = {
      field<&SiteSpec::project>("project"),
      field<&SiteSpec::theme>("theme"),
      field<&SiteSpec::brand>("brand"),
      field<&SiteSpec::hero>("hero"),
      field<&SiteSpec::sections>("sections"),
      field<&SiteSpec::footer>("footer"),
      field<&SiteSpec::description>("description"),
      field<&SiteSpec::colors>("colors", kOmitEmpty),
  };
};

namespace {

// Decodes `value` (an object, or null for the empty record) named `path` in errors.
template <typename R>
Result<R> decodeAt(const Json& value, const std::string& path) {
  // Starts from the record's default values. On failure the partly filled record is discarded and
  // only the error is returned.
  R r;
  if (auto ok = fieldsFromJSONStrict(value, r, path); !ok) return fail(ok.error());
  return r;
}

}  // namespace

// The field tables are local to this source file, so other code has to convert through functions
// like this one.
Json siteItemJSON(const SiteItem& i) { return fieldsToJSON(i); }

Json siteSectionJSON(const SiteSection& s) { return fieldsToJSON(s); }

Json siteSpecJSON(const SiteSpec& spec) { return fieldsToJSON(spec); }

std::string siteSpecText(const SiteSpec& spec) { return toJSONIndent(siteSpecJSON(spec)); }

// An item decoded alone has no enclosing key, so errors call it "item".
Result<SiteItem> decodeSiteItem(const Json& value) { return decodeAt<SiteItem>(value, "item"); }

Result<SiteSection> decodeSiteSection(const Json& value) {
  return decodeAt<SiteSection>(value, "section");
}

Result<SiteSpec> decodeSiteSpec(const Json& value) {
  // The whole description is named "site" when it is not an object; its members by their keys.
  if (!value.is_object() && !value.is_null()) return decodeAt<SiteSpec>(value, "site");
  return decodeAt<SiteSpec>(value, "");
}

// Bad syntax returns the parser's own error. The text "null" is valid JSON and yields an empty
// description, while "[1]" parses but is then refused under the name "site".
Result<SiteSpec> parseSiteSpec(std::string_view text) {
  auto json = parseJSON(text);
  if (!json) return fail(json.error());
  return decodeSiteSpec(*json);
}

}  // namespace tavrin
