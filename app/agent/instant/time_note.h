// The local time as the agent loop tells it to the model when the user asks about the time or
// the day. Pure functions (timeLine reads the local time zone); thread-safe.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace tavrin {

// "Monday, March 9, 2025, 3:05 PM" for a local time.
std::string spokenDateTime(const std::tm& local);

// Whether the user's text asks about the time or the day.
bool mentionsTime(std::string_view text);

// "\n\nRight now it is <spokenDateTime of `now` in local time>." when the text mentions the time
// or the day; "" otherwise.
std::string timeLine(std::string_view text, std::time_t now);

}  // namespace tavrin
