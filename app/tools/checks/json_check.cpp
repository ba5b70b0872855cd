// The JSON check and the text form of a problem.

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tools/checks/code_checks.h"

namespace tavrin {
namespace {

// The parser's descriptions quote the token last read, which can be the whole file; a note keeps
// this much of it.
constexpr size_t kMaxDescription = 300;

// A SAX reader that keeps nothing: the parser's own state is a stack of bits, so any depth is
// checked without recursion and without building the value.
class Validator : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    failed = true;
    syntax = dynamic_cast<const nlohmann::detail::parse_error*>(&ex) != nullptr;
    offset = position;
    what = ex.what();
    return false;
  }

  bool failed = false;
  bool syntax = false;
  size_t offset = 0;
  std::string what;
};

// nlohmann's text without its "[json.exception.parse_error.101] " id, cut to a note's size.
std::string description(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    size_t e = what.find("] ");
    if (e != std::string_view::npos) what.remove_prefix(e + 2);
  }
  if (what.size() <= kMaxDescription) return std::string(what);
  return std::string(what.substr(0, kMaxDescription)) + "…";
}

}  // namespace

std::string CodeProblem::text() const {
  if (line > 0) return fmt::format("line {}: {}", line, msg);
  return msg;
}

std::vector<std::string> problemTexts(const std::vector<CodeProblem>& problems) {
  std::vector<std::string> out;
  out.reserve(problems.size());
  for (const CodeProblem& p : problems) out.push_back(p.text());
  return out;
}

std::vector<CodeProblem> checkJSON(std::string_view text) {
  Validator v;
  try {
    nlohmann::json::sax_parse(text.begin(), text.end(), &v);
  } catch (const std::exception& e) {
    return {{0, "invalid JSON: " + description(e.what())}};
  }
  if (!v.failed) return {};
  std::string msg = "invalid JSON: " + description(v.what);
  if (!v.syntax) return {{0, std::move(msg)}};
  const size_t end = std::min(v.offset, text.size());
  const int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + end, '\n'));
  return {{line, std::move(msg)}};
}

}  // namespace tavrin
