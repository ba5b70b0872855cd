// The arguments of one tool call as decoded from the model's argument text, and the schema
// helpers every tool list builds its parameter objects with.
//
//   Args a(Json{{"path", "notes.txt"}, {"max_lines", "40"}});
//   a.str("path");            // "notes.txt"
//   a.num("max_lines", 800);  // 40
//
// parseArgs decodes the model's argument text, repairing common damage (repairJSON), and marks
// arguments whose text was cut off (isCutOff), which the tools that write files refuse
// (incompleteCall). Plain value type, owned by one call; never stored.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavrin {

class Args {
 public:
  Args() : values_(Json::object()) {}
  // `values` should be an object; anything else reads as empty arguments.
  explicit Args(Json values);
  // As above, marked as decoded from a text that ended before its strings, lists and objects did.
  Args(Json values, bool cutOff);

  // A text value unchanged; another non-null value in its printed form (3 -> "3", 2.5 -> "2.5",
  // 1000000 -> "1e+06", true -> "true"); a missing key or null gives "".
  std::string str(std::string_view key) const;
  // A number unchanged; a text read as a decimal number from its start (leading blanks skipped,
  // the rest ignored); anything else, or a text not starting with a number, gives `def`.
  double num(std::string_view key, double def) const;
  // True for JSON true and for the text exactly "true".
  bool boolean(std::string_view key) const;
  // Whether the key is present (null included).
  bool has(std::string_view key) const;

  // True when parseArgs had to close a string, list or object the text left open: the call was
  // cut off (a full context, a dropped stream), so its last value may be only a prefix of what the
  // model meant. Mended fences, words around the object and trailing commas do not count.
  bool isCutOff() const { return cutOff_; }

  const Json& json() const { return values_; }

 private:
  Json values_;
  bool cutOff_ = false;
};

// Decodes the model's argument text. Blank text and the JSON literal null give empty arguments.
// Text that does not decode as a JSON object is repaired (repairJSON) and decoded again; when
// the repair closed an open string, list or object the arguments are marked isCutOff.
// Errors: kInvalidArgument "arguments are not valid JSON: <first decoder error>" when neither
// reads as an object (a list, a text or a number fails too); callers that only need a few members
// may go on with empty arguments.
[[nodiscard]] Result<Args> parseArgs(std::string_view raw);

// Mends damage models do to JSON: a code fence around it, words around the first object, raw line
// feeds, tabs and other control bytes inside strings, a cut-off end (the open string, objects and
// lists are closed) and commas before a closing bracket. Returns the mended text, or nullopt when
// there is no "{" or the result still is not valid JSON.
std::optional<std::string> repairJSON(std::string_view text);

// The refusal of a tool that would lose data when run on part of a call: "error: the arguments
// were cut off; send the whole call again" for cut-off arguments, else "error: <key> is missing"
// for the first key of `required` that is absent or null; nullopt when the call is whole.
std::optional<std::string> incompleteCall(const Args& args,
                                          std::initializer_list<std::string_view> required);

// {"type": type, "description": description}
Json prop(std::string_view type, std::string_view description);
// {"type": "object", "properties": properties with keys in byte order, "required": names}
Json obj(const Json& properties, const std::vector<std::string>& required = {});

}  // namespace tavrin
