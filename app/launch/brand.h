// The brand record of a launched business (brand.json in its project folder) and the small
// operations around it: finding a growth move's project folder, reading the record with the
// site, saving it whole, changing it under the project's lock, and reading a number out of a
// price. Thread-safe: editBrand serialises the writers of one project within the process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "sites/site_spec.h"
#include "tools/tool.h"

namespace tavrin {

struct BrandProduct {
  std::string name;
  std::string description;
  std::string price;  // as buyers read it: "$32", "$49/mo"
  std::string design_prompt;
  std::string unit_cost;  // left out of the file when empty
  std::string image;      // relative to the project folder, "/" separators; left out when empty
  int64_t design_v = 0;   // 2: drawn by the product design flow; left out when 0
};

struct BrandFile {
  std::string brand_name;
  std::string business_type;  // left out when empty; empty reads as merch
  std::string tagline;
  std::string audience;
  std::string idea;
  std::string theme;
  std::vector<BrandProduct> products;  // written as null when empty
};

// The record as stored: members in declared order, the empty optional members left out.
Json brandJSON(const BrandFile& b);
// The file's bytes: two-space indent, no trailing newline.
std::string brandText(const BrandFile& b);
// Reads a decoded object; wrongly typed members stay empty, null products read as none.
BrandFile decodeBrand(const Json& j);

// The folder of the project `name` for a growth move: every character but ASCII letters, digits,
// blank, "_", "." and "-" dropped, blanks trimmed. Errors: "project is required" (nothing left),
// "project \"x\" not found in Projects" (no entry of that name, also for "." and "..").
[[nodiscard]] Result<std::string> projectPath(std::string_view name);

// The brand record alone. Errors: "this project has no brand.json (launch it with launch_business
// first)" when the file is missing or does not decode; the read error when it exists but cannot
// be read.
[[nodiscard]] Result<BrandFile> readBrand(const std::string& folder);

// The brand record with the project's site. `error` is set when either cannot be used: readBrand's
// error (brand empty), or with the brand read and the site empty: "site.json missing" when the
// file is missing or is no site record, the read error when it is there but cannot be read.
struct BrandLoad {
  BrandFile brand;
  SiteSpec site;
  std::optional<Error> error;
  bool noBrand = false;  // `error` is readBrand's refusal of a project without a brand record
};
BrandLoad loadBrand(const std::string& folder);

// What a move's post tells the owner of a project without a brand record; the refusal's own text
// tells the model what to do about it.
inline constexpr std::string_view kNotLaunched =
    "this project hasn't been launched as a business yet";

// A growth move's refusal of a project that `load` could not open: "error: <error>" for the
// model, with kNotLaunched as the owner's words (ToolOutcome::ownerText) when it has no brand.
// REQUIRES: load.error is set.
ToolOutcome brandRefusal(const BrandLoad& load);

// Writes <folder>/brand.json whole (writeFileAtomic, 0644). A file there that does not decode is
// kept as brand.json.broken-<unix time> first; one that exists but cannot be read is never written
// over (its read error is returned). Errors: that read error, the write's.
[[nodiscard]] Result<void> saveBrand(const std::string& folder, const BrandFile& b);

// The one load-change-save call of a project's brand record, under the project's lock: reads
// brand.json (errors as readBrand; `change` is then not called), applies `change`, and saves as
// saveBrand does unless `change` returns false. Returns the record as saved (or as read).
// REQUIRES: `change` edits the record in memory only.
[[nodiscard]] Result<BrandFile> editBrand(const std::string& folder,
                                          const std::function<bool(BrandFile&)>& change);

// editBrand for writers below this area that know the record only as JSON (the start-up mockup
// repair): `change` gets the record as brandJSON writes it, and what it leaves is decoded back
// (unknown members dropped), so the file keeps its exact form.
[[nodiscard]] Result<void> editBrandJSON(const std::string& folder,
                                         const std::function<bool(Json&)>& change);

// The first number in a price text: digits, commas between groups of three digits ("1,299"),
// optionally a point and more digits. None when the text has no digit.
std::optional<double> numberPattern(std::string_view text);

// `path` relative to `folder` with "/" separators when it lies below it; else `path` unchanged.
std::string relativeImagePath(const std::string& folder, const std::string& path);

}  // namespace tavrin
