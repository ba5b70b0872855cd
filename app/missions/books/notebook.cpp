/*
 * Stamps, appends and reads back the project notebook. appendNote builds its whole line, with
 * noteTime for the stamp, before it writes to the stream, and fileTail returns the end of a file.
 * Neither tells its caller why it failed.
 */
#include "missions/books/notebook.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "missions/books/mission_pace.h"
#include "platform/dir_files.h"
#include "platform/store_io.h"

namespace tavrin {

std::string noteTime(std::time_t t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = localTm(t);
  return fmt::format("{} {} {:02}:{:02}", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

void appendNote(std::string_view folder, std::string_view text) {
  const std::string path = (std::filesystem::path(folder) / "NOTEBOOK.md").string();
  auto f = openLogFile(path, LogStart::kAppend);
  if (!f) return;
  std::string line = "- " + noteTime(missionNow()) + " — ";
  line.append(text);
  line += '\n';
  std::setvbuf(*f, nullptr, _IONBF, 0);  // the whole line in one append write
  (void)std::fwrite(line.data(), 1, line.size(), *f);
  std::fclose(*f);
}

std::string fileTail(const std::string& path, size_t maxBytes) {
  auto file = FileReader::openNoFollow(path);
  if (!file) return "";
  const uint64_t size = file->info().size;
  const bool cut = size > maxBytes;
  // With a size of 10 and maxBytes of 4, reading starts at 6 and out gets 4 bytes; a file of 4
  // bytes or fewer is read from 0.
  const uint64_t from = cut ? size - maxBytes : 0;
  std::string out(static_cast<size_t>(size - from), '\0');
  size_t got = 0;
  while (got < out.size()) {
    auto n = file->readAt(from + got, out.data() + got, out.size() - got);
    if (!n) return "";
    // The file can shrink after its size was taken; resize then drops the bytes that were never
    // filled.
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return cut ? "…" + out : out;
}

}  // namespace tavrin
