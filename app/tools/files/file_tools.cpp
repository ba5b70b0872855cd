/*
 * Implements listing, reading and writing for the model, and builds the table rows through which
 * these tools, the search and the edit are offered. Each run function first turns the path
 * argument into a real path, then works on that path alone, and reports success or failure in a
 * ToolOutcome. Reading passes through readWholeForTool, which turns away what is not a regular
 * file or is too large, then decodeText, and only then looks for binary content and splits lines.
 * Writing settles the target and its folders before it touches the file. No state is kept between
 * calls.
 */
#include "tools/files/file_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>

#include "base/text.h"
#include "base/unicode_text.h"
#include "fetch/download.h"
#include "platform/fs.h"
#include "platform/os.h"
#include "platform/user_file.h"
#include "tools/files/edit_file.h"
#include "tools/files/paths.h"
#include "tools/files/search_files.h"
#include "tools/files/write_args_internal.h"
#include "tools/tool_names.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

constexpr size_t kListMax = 400;
// Compared with ">", so a file of exactly 20971520 bytes is still read.
constexpr uintmax_t kReadMax = 20 << 20;
// Counted in bytes of the decoded text, not of the file.
constexpr size_t kBinarySniff = 8000;
constexpr size_t kReplyMax = 120000;

ToolOutcome failed(std::string text) { return {std::move(text), false, std::nullopt}; }
ToolOutcome done(std::string text) { return {std::move(text), true, std::nullopt}; }

// A whole number argument within [lo, hi], else `def`.
int64_t wholeArg(const Args& args, std::string_view key, double def) {
  // The fraction is cut off towards zero, so 3.9 gives 3. Infinity and NaN give the default, as
  // casting them to an integer is undefined. The clamp keeps the cast in range and leaves room for
  // sums such as `start + count - 1` without overflow. Limits that belong to one argument are left
  // to the caller.
  double v = std::trunc(args.num(key, def));
  if (!std::isfinite(v)) return static_cast<int64_t>(def);
  return static_cast<int64_t>(std::clamp(v, -1e15, 1e15));
}

// Collects all entries, sorts them and only then cuts the list, so the ones shown are the first in
// sorted order, whatever order the file system gives. `error` is set when the folder cannot be
// opened.
std::string listing(const std::string& path, std::string& error) {
  struct Entry {
    std::string name;
    std::string key;  // lower-cased name
    bool dir = false;
    bool readable = true;
    uintmax_t size = 0;
  };
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) {
    error = errnoError(ec.value(), "reading " + path).message();
    return "";
  }
  std::vector<Entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    Entry e;
    e.name = it->path().filename().string();
    e.key = lowerASCII(e.name);
    std::error_code st;
    fs::file_status s = it->status(st);
    if (st) s = it->symlink_status(st);  // a dangling link shows as itself
    if (st) {
      e.readable = false;
    } else {
      e.dir = fs::is_directory(s);
      if (!e.dir) {
        std::error_code sz;
        // Only a regular file is asked for its size; a pipe, a device or a dangling link is listed
        // with 0.
        e.size = fs::is_regular_file(s) ? it->file_size(sz) : 0;
        if (sz) e.size = 0;
      }
    }
    entries.push_back(std::move(e));
  }
  // Compares the lower-cased names made once per entry above, so "A.md" stands before "b.txt" and
  // "Zoo" after both.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;
  });
  std::string out = path + "\n";
  for (size_t i = 0; i < entries.size() && i < kListMax; ++i) {
    const Entry& e = entries[i];
    if (!e.readable) continue;
    if (e.dir) {
      out += fmt::format("  {}/\n", e.name);
    } else {
      out += fmt::format("  {}  ({})\n", e.name, humanBytes(static_cast<int64_t>(e.size)));
    }
  }
  if (entries.size() > kListMax) out += fmt::format("… and {} more\n", entries.size() - kListMax);
  if (entries.empty()) out += "  (empty)\n";
  return out;
}

}  // namespace

std::string decodeText(std::string_view b) {
  // Both mark bytes must be there, so a text of the single byte FF falls through and is returned
  // unchanged.
  if (b.size() >= 2 && ((b[0] == '\xFF' && b[1] == '\xFE') || (b[0] == '\xFE' && b[1] == '\xFF'))) {
    const bool little = b[0] == '\xFF';
    // Puts the 16-bit unit together from its two bytes: 3D D8 in a little-endian text gives
    // 0xD83D. The bytes go through unsigned char because a plain char can be negative and would
    // spoil the high bits.
    auto unit = [&](size_t i) -> uint32_t {
      auto lo = static_cast<unsigned char>(b[i + (little ? 0 : 1)]);
      auto hi = static_cast<unsigned char>(b[i + (little ? 1 : 0)]);
      return static_cast<uint32_t>(hi) << 8 | lo;
    };
    std::string out;
    // Rounds down to whole units: for 5 bytes it is 2 + 3 / 2 * 2 = 4, so the last byte is never
    // read as half a unit.
    const size_t end = 2 + (b.size() - 2) / 2 * 2;
    for (size_t i = 2; i < end; i += 2) {
      uint32_t u = unit(i);
      // A high surrogate needs a following unit inside the text. 0xD83D with 0xDE00 gives 0x10000
      // + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2 skips the low half, which would
      // otherwise be decoded again as a lone surrogate.
      if (u >= 0xD800 && u < 0xDC00 && i + 2 < end) {
        uint32_t next = unit(i + 2);
        if (next >= 0xDC00 && next < 0xE000) {
          appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
          i += 2;
          continue;
        }
      }
      // Only the lone half is replaced; the unit after it is decoded in its own turn.
      appendUTF8(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
    }
    return out;
  }
  if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  return std::string(b);
}

std::expected<std::string, ToolOutcome> readWholeForTool(const std::string& path,
                                                         std::string_view tooLarge) {
  auto fail = [](std::string text) { return std::unexpected(failed(std::move(text))); };
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec) return fail("error: " + errnoError(ec.value(), "reading " + path).message());
  // A device or a pipe could be endless or never answer.
  if (!fs::is_regular_file(st)) return fail("error: " + path + " is not a regular file");
  // Checked before the file is opened, so that the refusal can name the real size and what the
  // tool wanted to do with it.
  uintmax_t size = fs::file_size(path, ec);
  if (ec) return fail("error: " + errnoError(ec.value(), "reading " + path).message());
  if (size > kReadMax) {
    return fail(fmt::format("error: file is {} — too large to {}",
                            humanBytes(static_cast<int64_t>(size)), tooLarge));
  }
  // Checks the kind and size again on what it opens, in case the path changed meanwhile.
  auto data = readRegularFileSized(path, 0, kReadMax);
  if (!data) return fail("error: " + data.error().message());
  // Moved out, so that up to 20 MiB are not copied.
  return std::move(*data);
}

// The list_dir reply for a path already resolved.
ToolOutcome listDirAt(const std::string& path) {
  std::string error;
  std::string out = listing(path, error);
  if (!error.empty()) return failed("error: " + error);
  return done(std::move(out));
}

ToolOutcome toolListDir(const Context&, const Args& args) {
  return listDirAt(resolvePath(args.str("path")));
}

// Looks at the kind of the path first, since a folder is answered with its listing and not
// refused. A file is then read whole, decoded, split into lines and numbered, even when only a few
// lines are asked for, because the header gives the total.
ToolOutcome toolReadFile(const Context&, const Args& args) {
  std::string path = resolvePath(args.str("path"));
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec) return failed("error: " + errnoError(ec.value(), "reading " + path).message());
  // Listed as it is: resolving the answer again could read the workspace's name in it anew.
  if (fs::is_directory(st)) return listDirAt(path);
  // A device or a pipe could be endless or never answer.
  if (!fs::is_regular_file(st)) return failed("error: " + path + " is not a regular file");
  auto data = readWholeForTool(path, "read whole; use search_files");
  if (!data) return data.error();
  // Taken before decoding, so that the binary reply gives the size of the file and not of the
  // decoded text.
  const size_t size = data->size();
  std::string text = decodeText(*data);
  // Searched after decoding: plain letters in UTF-16 have a zero byte each, and the raw bytes
  // would pass for a binary file.
  if (std::string_view(text).substr(0, kBinarySniff).find('\0') != std::string_view::npos) {
    return failed(
        fmt::format("{} is a binary file ({}).", path, humanBytes(static_cast<int64_t>(size))));
  }
  // The lines are views into `text`, which must stay alive and unchanged until the reply is built.
  std::vector<std::string_view> lines;
  {
    std::string_view t = text;
    size_t i = 0;
    for (;;) {
      size_t j = t.find('\n', i);
      std::string_view line = t.substr(i, j == std::string_view::npos ? t.size() - i : j - i);
      // A CR is dropped only right before a line feed; one in the middle of a line, or at the end
      // of a text without a last line feed, is content.
      if (line.ends_with('\r') && j != std::string_view::npos) line.remove_suffix(1);
      // A final line feed ends the last line; it does not start another (as wc -l counts).
      if (j == std::string_view::npos && line.empty()) break;
      lines.push_back(line);
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  }
  // There is no upper bound: with start 5000 in a file of 1000 lines, `last` becomes 1000, the
  // loop does not run and the reply is the header alone.
  int64_t start = std::max<int64_t>(1, wholeArg(args, "start_line", 1));
  int64_t count = wholeArg(args, "max_lines", 800);
  // A count outside the range falls back to the default and not to the nearest limit, so 5000
  // gives 800 lines, not 3000.
  if (count < 1 || count > 3000) count = 800;
  const auto total = static_cast<int64_t>(lines.size());
  std::string out = fmt::format("{} ({} lines)\n", path, total);
  int64_t last = std::min(total, start + count - 1);
  for (int64_t n = start; n <= last; ++n) out += fmt::format("{:5d}| {}\n", n, lines[n - 1]);
  if (last >= start && last < total) {
    // With 1000 lines, start 3 and 2 lines asked for, `last` is 4: 996 lines remain and the next
    // call starts at 5.
    out += fmt::format("… {} more lines (use start_line={})\n", total - last, last + 1);
  }
  // Cut last, so the header and the note count towards the limit too.
  return done(cutText(out, kReplyMax));
}

ToolOutcome toolWriteFile(const Context& ctx, const Args& args) {
  // A call without its content would empty the file.
  if (auto refused = missingArgument(args, {"content"})) return failed(*refused);
  // The order matters: decidedWriteTarget names the file, then mkdirFor makes its folders and may
  // move the target elsewhere, with a note. From here on only target->path counts, not the
  // argument.
  auto target = mkdirFor(decidedWriteTarget(ctx, args.str("path")));
  if (!target) {
    return failed("error: " + target.error().message() +
                  " — save it in a folder that exists (e.g. directly in the project folder).");
  }
  std::string content = args.str("content");
  if (auto w = writeUserFile(target->path, content); !w) {
    return failed("error: " + w.error().message());
  }
  // Lines as wc -l counts them, plus the last one when it has no line feed.
  auto lines = std::count(content.begin(), content.end(), '\n') +
               (!content.empty() && content.back() != '\n' ? 1 : 0);
  std::string out =
      fmt::format("Wrote {} ({} bytes, {} lines).", target->path, content.size(), lines);
  if (!target->note.empty()) out += " " + target->note;
  ToolOutcome result = done(std::move(out));
  // Names the file really written, which differs from the argument when a link was followed or
  // another folder was used.
  result.written = target->path;
  return result;
}

// Each row holds the name, the description for the model, the parameters with the list of required
// ones, "read" or "write" as the risk, and the run function. The order of the rows is part of the
// contract and is pinned by a test.
std::vector<ToolDef> fileTools() {
  std::vector<ToolDef> rows;
  rows.push_back({tool_name::kListDir,
                  "List files and folders in a directory. Relative paths are inside the Tavrin "
                  "workspace folder.",
                  obj({{"path", prop("string", "Directory path (default: workspace)")}}), "read",
                  toolListDir});
  rows.push_back({tool_name::kReadFile, "Read a text file (returned with line numbers).",
                  obj({{"path", prop("string", "File path")},
                       {"start_line", prop("integer", "First line to read (1-based, default 1)")},
                       {"max_lines", prop("integer", "Max lines (default 800)")}},
                      {"path"}),
                  "read", toolReadFile});
  rows.push_back(
      {tool_name::kSearchFiles,
       "Search text inside files under a folder (case-insensitive). Returns path:line matches.",
       obj({{"query", prop("string", "Text or regular expression to find")},
            {"path", prop("string", "Folder to search (default: workspace)")},
            {"glob", prop("string", "Optional filename filter, e.g. *.lua or *.js")},
            {"regex", prop("boolean", "Treat query as a regular expression")}},
           {"query"}),
       "read", toolSearch});
  rows.push_back({tool_name::kWriteFile,
                  "Create or overwrite a file with the given content (creates folders as needed).",
                  obj({{"path", prop("string", "File path")},
                       {"content", prop("string", "Full file content")}},
                      {"path", "content"}),
                  "write", toolWriteFile});
  rows.push_back({tool_name::kEditFile,
                  "Replace an exact snippet in a file. old_text must match exactly once unless "
                  "replace_all is true. Read the file first.",
                  obj({{"path", prop("string", "File path")},
                       {"old_text", prop("string", "Exact text to replace")},
                       {"new_text", prop("string", "Replacement text")},
                       {"replace_all", prop("boolean", "Replace every occurrence")}},
                      {"path", "old_text", "new_text"}),
                  "write", toolEditFile});
  return rows;
}

}  // namespace tavrin
