/*
 * Appends timestamped lines to the company history and reads back its tail, with both sides
 * sharing one path.
 */
#include "missions/books/history.h"

#include <cstdio>
#include <filesystem>

#include "missions/books/mission_pace.h"
#include "missions/books/notebook.h"
#include "platform/store_io.h"
#include "store/data_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

std::string historyPath() { return pathIn({"company", "HISTORY.md"}); }

}  // namespace

void appendHistory(std::string_view text) {
  const std::string dir = pathIn({"company"});
  std::error_code ec;
  // create_directory is true only when it made the folder, so an existing folder keeps its mode.
  // Errors are ignored here because the open below then fails.
  if (fs::create_directory(dir, ec)) fs::permissions(dir, fs::perms(0755), ec);
  auto f = openLogFile(historyPath(), LogStart::kAppend);
  if (!f) return;
  std::string line = "- " + historyTime(missionNow()) + " — ";
  line.append(text);
  line += '\n';
  std::setvbuf(*f, nullptr, _IONBF, 0);  // the whole line in one append write
  (void)std::fwrite(line.data(), 1, line.size(), *f);
  std::fclose(*f);
}

std::string companyHistory(size_t maxBytes) { return fileTail(historyPath(), maxBytes); }

}  // namespace tavrin
