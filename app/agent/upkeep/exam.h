// The self-test's fixed exam: eight short questions, each with the check its answer must pass
// (case-insensitive substring tests). Pure data and functions; thread-safe.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct ExamItem {
  std::string id;
  std::string question;
  std::function<bool(std::string_view answer)> passes;
};

// The exam in its fixed order: math, logic, luau, roblox_security, web, json, honesty, business.
const std::vector<ExamItem>& examItems();

// Whether the text holds any (hasAny) or every (hasAll) of the needles, ignoring case.
bool hasAny(std::string_view text, std::initializer_list<std::string_view> needles);
bool hasAll(std::string_view text, std::initializer_list<std::string_view> needles);

}  // namespace tavrin
