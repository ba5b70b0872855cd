/*
 * Turns the path of the running program into a desktop entry that starts it at sign-in, and reads
 * such an entry back into a path. Writing goes from ownExecutable through autostartEntry and
 * quoteExecArg to the file; reading goes from the file through execProgram. The two escaping
 * layers are undone in the reverse of the order they are applied in, so a change to one direction
 * needs its match in the other. The file on disk is the only state kept between calls.
 */
#include "platform/autostart.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/thread_start.h"
#include "platform/fs.h"
#include "platform/user_dirs.h"

namespace tavrin {

namespace fs = std::filesystem;

// A desktop entry is a few lines: a larger file (or anything but a regular file) is not ours.
constexpr uint64_t kMaxEntryBytes = uint64_t{1} << 20;

std::string autostartFile() {
  std::string base = xdgConfigHome();
  if (base.empty()) return "";
  return (fs::path(base) / "autostart" / "tavrin.desktop").string();
}

std::string ownExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path short without an error, so a result that fills the buffer counts as
  // a failure. It adds no terminating zero either, hence the explicit length below.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  std::string path(buf, static_cast<size_t>(n));
  // An executable replaced on disk (an upgrade renamed over it) reads as "<path> (deleted)"; the
  // path then names the new file, which is what sign-in should start.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return "";
  }
  return path;
}

// Works in two passes, quoting first and string escaping second. The path /a$b becomes "/a\$b"
// after the first and "/a\\$b" after the second.
Result<std::string> quoteExecArg(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    // Bytes of UTF-8 letters are negative where char is signed and would fall under the 0x20
    // limit; as unsigned values they pass.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return fail(Error::invalid(u == '\n' ? "the path holds a line break"
                                           : "the path holds a control character"));
    }
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        quoted += '\\';
        quoted += c;
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  // The string-value layer comes on top: every backslash is written doubled.
  std::string out;
  // A backslash in the path ends up as four: the quoting pass makes two of it and this one doubles
  // both.
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Result<std::string> autostartEntry(std::string_view exePath) {
  auto exec = quoteExecArg(exePath);
  if (!exec) return fail(exec.error().wrap("autostart entry"));
  // The option stands outside the quotes, so it is an argument of its own and not part of the
  // program's path.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tavrin\n"
      "Exec={} --background\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      *exec);
}

Result<std::string> execProgram(std::string_view execValue) {
  // Undo the string-value escapes first.
  std::string v;
  for (size_t i = 0; i < execValue.size(); ++i) {
    char c = execValue[i];
    // A backslash that ends the value has nothing to escape and is kept as it is.
    if (c == '\\' && i + 1 < execValue.size()) {
      char n = execValue[++i];
      switch (n) {
        case 's':
          v += ' ';
          break;
        case 'n':
          v += '\n';
          break;
        case 't':
          v += '\t';
          break;
        case 'r':
          v += '\r';
          break;
        case '\\':
          v += '\\';
          break;
        default:
          // The backslash of an unknown pair is kept for the quoting layer below, so a
          // hand-written \" still reads as an escaped quote.
          v += '\\';
          v += n;
      }
    } else {
      v += c;
    }
  }
  size_t i = v.find_first_not_of(" \t");
  if (i == std::string::npos) return fail(Error::invalid("empty Exec value"));
  std::string program;
  if (v[i] == '"') {
    for (++i;; ++i) {
      if (i >= v.size()) return fail(Error::invalid("unterminated quote in Exec value"));
      if (v[i] == '"') break;
      // The character after a backslash is taken literally, so an escaped quote doesn't end the
      // argument.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      program += v[i];
    }
  } else {
    size_t end = v.find_first_of(" \t", i);
    program = v.substr(i, end == std::string::npos ? std::string::npos : end - i);
  }
  // Field-code escape: "%%" stands for one "%".
  std::string out;
  for (size_t k = 0; k < program.size(); ++k) {
    // Copies one '%' and skips its twin: "100%%" gives "100%", while a lone '%' stays.
    out += program[k];
    if (program[k] == '%' && k + 1 < program.size() && program[k + 1] == '%') ++k;
  }
  return out;
}

Result<void> setAutostart(bool on) {
  std::string exe = ownExecutable();
  std::string file = autostartFile();
  if (exe.empty() || file.empty()) return {};
  if (!on) {
    std::error_code ec;
    // Removing a file that isn't there sets no error, so switching off twice succeeds.
    fs::remove(file, ec);
    if (ec) return fail(Error::io(fmt::format("removing {}: {}", file, ec.message())));
    return {};
  }
  auto entry = autostartEntry(exe);
  if (!entry) return fail(entry.error());
  // An entry that can't be read, a missing one included, counts as changed and is written anew.
  if (auto old = readRegularFileSized(file, 0, kMaxEntryBytes); old && *old == *entry) return {};
  std::error_code ec;
  fs::create_directories(fs::path(file).parent_path(), ec);
  if (ec)
    return fail(Error::io(
        fmt::format("creating {}: {}", fs::path(file).parent_path().string(), ec.message())));
  return writeFileAtomic(file, *entry, 0644);
}

std::optional<std::string> autostartExecutable() {
  std::string file = autostartFile();
  if (file.empty()) return std::nullopt;
  auto text = readRegularFileSized(file, 0, kMaxEntryBytes);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  bool inEntry = false;
  while (std::getline(in, line)) {
    // getline leaves the '\r' of a CRLF ending, which would keep a group header from matching.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      // Any other group header ends ours, so an Exec key in another group is passed over.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    // The whole key must match, so a localized "Exec[de]" doesn't count.
    if (key != "Exec") continue;
    size_t start = line.find_first_not_of(" \t", eq + 1);
    auto program = execProgram(start == std::string::npos ? "" : line.substr(start));
    // The first Exec line in the group decides; when it can't be read, later ones are not tried.
    if (!program || program->empty()) return std::nullopt;
    return *program;
  }
  return std::nullopt;
}

}  // namespace tavrin
