#include "fetch/download_record.h"

#include <filesystem>

#include "base/json.h"
#include "base/text.h"
#include "store/data_dir.h"

namespace tavrin {

std::string downloadRecordPath(const std::string& dest) { return dest + ".json"; }

Result<void> writeDownloadRecord(const std::string& dest, int64_t length,
                                 const std::string& sha256) {
  Json j = Json::object();
  j["length"] = length;
  j["sha256"] = sha256;
  return writeJSON(downloadRecordPath(dest), j);
}

bool matchesDownloadRecord(const std::string& dest, std::string_view sha256) {
  auto j = readJSON(downloadRecordPath(dest));
  if (!j || !j->is_object()) return false;
  int64_t length = -1;
  if (!readInt(*j, "length", length) || length < 0) return false;
  std::string digest;
  if (const Json* d = member(*j, "sha256"); d && d->is_string()) digest = d->get<std::string>();
  if (!sha256.empty() && !digest.empty() && !equalFoldASCII(sha256, digest)) return false;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dest, ec)) return false;
  auto size = std::filesystem::file_size(dest, ec);
  return !ec && static_cast<int64_t>(size) == length;
}

}  // namespace tavrin
