/*
 * Keeps a project's brand.json: maps it to structs and back, reads it and replaces it whole. Reads
 * go through readBrandFile, which separates absent, undecodable and unreadable files;
 * saveBrandLocked repeats that read before a write to decide whether to set the old bytes aside or
 * refuse. saveBrand and editBrand hold the folder's lock around this, while plain reads take no
 * lock. The project lookup, price parser and image path helper stand apart from the record.
 */
#include "launch/brand.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "base/json_fields.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "platform/fs.h"
#include "store/stored_file.h"
#include "store/workspace.h"

namespace tavrin {

template <>
struct JsonFields<BrandProduct> {
  // The order of this list is the order of members in the file. A member without kOmitEmpty is
  // written even when it is empty.
  static constexpr Field<BrandProduct> kList[] = {
      field<&BrandProduct::name>("name"),
      field<&BrandProduct::description>("description"),
      field<&BrandProduct::price>("price"),
      field<&BrandProduct::design_prompt>("design_prompt"),
      field<&BrandProduct::unit_cost>("unit_cost", kOmitEmpty),
      field<&BrandProduct::image>("image", kOmitEmpty),
      field<&BrandProduct::design_v>("design_v", kOmitEmpty),
  };
};

template <>
struct JsonFields<BrandFile> {
  static constexpr Field<BrandFile> kList[] = {
      field<&BrandFile::brand_name>("brand_name"),
      field<&BrandFile::business_type>("business_type", kOmitEmpty),
      field<&BrandFile::tagline>("tagline"),
      field<&BrandFile::audience>("audience"),
      field<&BrandFile::idea>("idea"),
      field<&BrandFile::theme>("theme"),
      field<&BrandFile::products>("products", kNullWhenEmpty),
  };
};

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoBrand =
    "this project has no brand.json (launch it with launch_business first)";

// One lock per project folder, for the process's lifetime (few projects, never freed).
std::mutex& brandLock(const std::string& folder) {
  static std::mutex mapMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(mapMu);
  // The key is normalised so that "/w/P/./x" and "/w/P/x" share one lock.
  auto& slot = locks[fs::path(folder).lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// readBrand's rules, plus whether the file exists but does not decode (it is then kept aside
// before a write).
struct BrandRead {
  Result<BrandFile> brand;
  bool broken = false;
};

BrandRead readBrandFile(const std::string& folder) {
  auto text = readStoredFile(folder + "/brand.json");
  if (!text) {
    if (text.error().code() == ErrorCode::kNotFound) {
      return {fail(ErrorCode::kNotFound, std::string(kNoBrand)), false};
    }
    // Other read errors keep their own code; that is how saveBrandLocked tells an unreadable file
    // from an absent one.
    return {fail(text.error()), false};
  }
  auto j = parseJSON(*text);
  // JSON that is not an object, such as a list, counts as broken too. The error equals that of a
  // missing file, so only the flag tells the two apart.
  if (!j || !j->is_object()) return {fail(ErrorCode::kNotFound, std::string(kNoBrand)), true};
  return {decodeBrand(*j), false};
}

// The caller holds brandLock(folder). The mutex is not recursive, so editBrand must call this and
// not saveBrand, which would lock it again.
Result<void> saveBrandLocked(const std::string& folder, const BrandFile& b) {
  const std::string path = folder + "/brand.json";
  BrandRead old = readBrandFile(folder);
  if (!old.brand && old.brand.error().code() != ErrorCode::kNotFound) {
    return fail(old.brand.error());
  }
  if (old.broken) {
    // The copy has to succeed before the write below replaces the old bytes; if it fails, nothing
    // is written.
    if (auto kept = keepBrokenCopy(path); !kept) return fail(kept.error());
  }
  return writeFileAtomic(path, brandText(b), 0644);
}

}  // namespace

Json brandJSON(const BrandFile& b) { return fieldsToJSON(b); }

std::string brandText(const BrandFile& b) { return toJSONIndent(brandJSON(b)); }

BrandFile decodeBrand(const Json& j) { return recordFromJSON<BrandFile>(j); }

Result<std::string> projectPath(std::string_view name) {
  std::string clean;
  for (char c : name) {
    // Slashes are dropped, so "a/b" becomes "ab" and the result is a single path component.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == ' ' || c == '_' || c == '.' || c == '-';
    if (keep) clean += c;
  }
  clean = std::string(trimSpace(clean));
  if (clean.empty()) return fail(Error::invalid("project is required"));
  const std::string notFound = "project " + quoteQ(clean) + " not found in Projects";
  // Both names pass the filter above but would mean the Projects folder itself or its parent.
  if (clean == "." || clean == "..") return fail(Error::notFound(notFound));
  const std::string path = (fs::path(projectsRoot()) / clean).string();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return fail(Error::notFound(notFound));
  return path;
}

Result<BrandFile> readBrand(const std::string& folder) { return readBrandFile(folder).brand; }

BrandLoad loadBrand(const std::string& folder) {
  BrandLoad out;
  auto b = readBrand(folder);
  if (!b) {
    out.error = b.error();
    // readBrand answers kNotFound only for a record that is missing or does not decode.
    out.noBrand = b.error().is(ErrorCode::kNotFound);
    return out;
  }
  out.brand = std::move(*b);
  auto text = readStoredFile(folder + "/site.json");
  if (!text && !text.error().is(ErrorCode::kNotFound)) {
    // There but unreadable (another account's, not a regular file, over the limit): say so.
    out.error = text.error();
    return out;
  }
  // At this point a failed read can only be kNotFound, so a missing site and one that does not
  // parse end in the same error.
  auto site = text ? parseSiteSpec(*text) : Result<SiteSpec>(fail(text.error()));
  if (!site) {
    out.error = Error::notFound("site.json missing");
    return out;
  }
  out.site = std::move(*site);
  return out;
}

ToolOutcome brandRefusal(const BrandLoad& load) {
  return ToolOutcome{.text = "error: " + load.error->message(),
                     .ok = false,
                     .ownerText = load.noBrand ? std::string(kNotLaunched) : ""};
}

Result<void> saveBrand(const std::string& folder, const BrandFile& b) {
  std::lock_guard lock(brandLock(folder));
  return saveBrandLocked(folder, b);
}

Result<BrandFile> editBrand(const std::string& folder,
                            const std::function<bool(BrandFile&)>& change) {
  // The lock spans read, change and write, so the next writer starts from this one's result.
  std::lock_guard lock(brandLock(folder));
  auto b = readBrand(folder);
  if (!b) return fail(b.error());
  if (!change(*b)) return b;
  if (auto ok = saveBrandLocked(folder, *b); !ok) return fail(ok.error());
  return b;
}

Result<void> editBrandJSON(const std::string& folder, const std::function<bool(Json&)>& change) {
  auto r = editBrand(folder, [&](BrandFile& b) {
    Json j = brandJSON(b);
    if (!change(j)) return false;
    // The record is replaced only once the change is accepted; a declined one leaves it as read.
    b = decodeBrand(j);
    return true;
  });
  if (!r) return fail(r.error());
  return {};
}

std::optional<double> numberPattern(std::string_view text) {
  // Positions past the end answer false, so the look-ahead below needs no length checks.
  auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  size_t i = 0;
  while (i < text.size() && !digit(i)) ++i;
  if (i == text.size()) return std::nullopt;
  std::string num;
  size_t run = 0;
  while (digit(i)) num += text[i++], ++run;
  // "1,299": a first group of at most three digits, then groups of exactly three.
  if (run <= 3) {
    // Each pass takes a comma and three digits, provided no fourth follows: "1,299" gives 1299,
    // but "1,2345" stops at 1. "1234,567" has a first run of four, skips this loop and reads 1234.
    while (i < text.size() && text[i] == ',' && digit(i + 1) && digit(i + 2) && digit(i + 3) &&
           !digit(i + 4)) {
      num.append(text.substr(i + 1, 3));
      i += 4;
    }
  }
  // A point counts only with a digit behind it, so "32." reads as 32.
  if (i < text.size() && text[i] == '.' && digit(i + 1)) {
    num += text[i++];
    while (digit(i)) num += text[i++];
  }
  return std::strtod(num.c_str(), nullptr);  // never throws, huge runs read as inf
}

std::string relativeImagePath(const std::string& folder, const std::string& path) {
  const fs::path base = fs::path(folder).lexically_normal();
  const fs::path rel = fs::path(path).lexically_normal().lexically_relative(base);
  // The comparison goes by whole path components: from "/w/P/x", "/w/P/xy/a.png" becomes
  // "../xy/a.png" and therefore counts as outside.
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return path;
  return rel.generic_string();
}

}  // namespace tavrin
