#include "store/settings_page.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>

#include "base/text.h"
#include "base/unicode_text.h"

namespace tavrin {
namespace {

// Keys the program keeps for itself: the page may send them, but they are never written from it.
constexpr std::array<std::string_view, 4> kProtectedKeys = {"setup_done", "engine_installed",
                                                            "tuned", "cloud_token"};

// No list and an empty list name the same adapters.
std::vector<std::string> adapterList(const Settings& s) {
  return s.adapters.value_or(std::vector<std::string>{});
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// The settings key `name` stands for: the exact key first, else the first key equal without
// regard to ASCII case; nullopt when it names none.
std::optional<std::string_view> settingsKeyFor(std::string_view name) {
  const auto& keys = settingsKeys();
  if (std::find(keys.begin(), keys.end(), name) != keys.end()) return name;
  for (std::string_view k : keys) {
    if (equalFoldASCII(k, name)) return k;
  }
  return std::nullopt;
}

bool isProtected(std::string_view key) {
  return std::find(kProtectedKeys.begin(), kProtectedKeys.end(), key) != kProtectedKeys.end();
}

// The pieces of an address that may hold credentials. `userinfo` is what comes before the '@' of
// the authority (npos members: absent); `query` is the text between '?' and '#'.
struct URLParts {
  std::string_view head;      // up to and with "://" (empty when the text has none)
  std::string_view userinfo;  // without the '@'
  bool hasUserinfo = false;
  std::string_view rest;   // from the host to the '?' (or to the end)
  std::string_view query;  // without the '?'
  bool hasQuery = false;
  std::string_view tail;  // from the '#' on
};

URLParts splitURL(std::string_view url) {
  URLParts p;
  size_t at = 0;
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    p.head = url.substr(0, scheme + 3);
    at = scheme + 3;
    size_t authorityEnd = url.find_first_of("/?#", at);
    std::string_view authority =
        url.substr(at, authorityEnd == url.npos ? url.npos : authorityEnd - at);
    if (size_t sign = authority.rfind('@'); sign != std::string_view::npos) {
      p.userinfo = authority.substr(0, sign);
      p.hasUserinfo = true;
      at += sign + 1;
    }
  }
  size_t hash = url.find('#', at);
  std::string_view body = url.substr(at, hash == url.npos ? url.npos : hash - at);
  if (hash != url.npos) p.tail = url.substr(hash);
  size_t question = body.find('?');
  p.rest = body.substr(0, question);
  if (question != std::string_view::npos) {
    p.query = body.substr(question + 1);
    p.hasQuery = true;
  }
  return p;
}

// Query member names that usually carry a credential.
bool isSecretName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (std::string_view word :
       {"key", "token", "secret", "pass", "pwd", "auth", "sig", "credential", "session"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// The address with its password (or a bare user part, often a token) and the non-empty values of
// secret-looking query members replaced by `mask(stored piece)`: the masked page form, or, going
// back, the stored pieces in place of "saved".
using PieceMap = std::function<std::string(std::string_view piece, std::string_view name)>;

std::string rewriteURL(std::string_view url, const PieceMap& secret) {
  URLParts p = splitURL(url);
  std::string out(p.head);
  if (p.hasUserinfo) {
    size_t colon = p.userinfo.find(':');
    if (colon != std::string_view::npos) {
      std::string_view password = p.userinfo.substr(colon + 1);
      out += p.userinfo.substr(0, colon + 1);
      out += password.empty() ? std::string() : secret(password, ":password");
    } else {
      out += p.userinfo.empty() ? std::string() : secret(p.userinfo, ":user");
    }
    out += '@';
  }
  out += p.rest;
  if (p.hasQuery) {
    out += '?';
    std::string_view q = p.query;
    for (bool first = true;; first = false) {
      size_t amp = q.find('&');
      std::string_view member = q.substr(0, amp);
      if (!first) out += '&';
      size_t eq = member.find('=');
      if (eq != std::string_view::npos && eq + 1 < member.size() &&
          isSecretName(member.substr(0, eq))) {
        out += member.substr(0, eq + 1);
        out += secret(member.substr(eq + 1), member.substr(0, eq));
      } else {
        out += member;
      }
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  }
  out += p.tail;
  return out;
}

std::string maskCloudURL(std::string_view url) {
  return rewriteURL(url,
                    [](std::string_view, std::string_view) { return std::string(kSavedSecret); });
}

// `posted` with each "saved" credential piece replaced by the same piece of `stored` (the same
// query member name, or the password or bare user part); a piece the stored address lacks stays
// as posted.
std::string restoreCloudURL(std::string_view posted, std::string_view stored) {
  std::map<std::string, std::string, std::less<>> pieces;
  (void)rewriteURL(stored, [&](std::string_view piece, std::string_view name) {
    pieces.emplace(std::string(name), std::string(piece));
    return std::string();
  });
  return rewriteURL(posted, [&](std::string_view piece, std::string_view name) {
    if (piece == kSavedSecret) {
      if (auto it = pieces.find(name); it != pieces.end()) return it->second;
    }
    return std::string(piece);
  });
}

}  // namespace

Settings maskSettings(const Settings& s) {
  Settings m = s;
  if (!m.netlify_token.empty()) m.netlify_token = kSavedSecret;
  m.cloud_url = maskCloudURL(s.cloud_url);
  m.cloud_token.clear();
  std::map<std::string, std::string> keys;
  for (const auto& [id, key] : s.cloud_keys) {
    if (!isBlank(key)) keys[id] = kSavedSecret;
  }
  m.cloud_keys = std::move(keys);
  return m;
}

Json pageSettingsJSON(const Settings& s) {
  const Json masked = settingsToJSON(maskSettings(s));
  Json page = Json::object();
  for (std::string_view key : settingsKeys()) {
    if (const Json* v = member(masked, key)) {
      page[std::string(key)] = *v;
    } else if (key == "cloud_token") {
      page["cloud_token"] = "";
    }
  }
  return page;
}

Result<std::vector<std::string>> applySettingsBody(Settings& s, const Json& body) {
  if (!body.is_object()) return fail(Error::invalid("settings: want a JSON object"));
  // The members under their settings names. Protected keys and the kept token are dropped only
  // after the names are matched, so no spelling of them gets through. A member spelled exactly
  // like its key wins over other spellings of the same key.
  Json filtered = Json::object();
  for (bool exactPass : {false, true}) {
    for (auto it = body.begin(); it != body.end(); ++it) {
      auto key = settingsKeyFor(it.key());
      if (!key || (*key == it.key()) != exactPass || isProtected(*key)) continue;
      if (*key == "netlify_token" && it.value() == kSavedSecret) continue;
      filtered[std::string(*key)] = it.value();
    }
  }
  const std::map<std::string, std::string> storedKeys = s.cloud_keys;
  const std::string storedURL = s.cloud_url;
  auto problems = decodeSettings(filtered, s);
  if (!problems) return fail(problems.error());
  if (s.cloud_url != storedURL) s.cloud_url = restoreCloudURL(s.cloud_url, storedURL);
  for (auto it = s.cloud_keys.begin(); it != s.cloud_keys.end();) {
    if (it->second == kSavedSecret) {
      auto stored = storedKeys.find(it->first);
      it->second = stored == storedKeys.end() ? "" : stored->second;
    }
    if (isBlank(it->second)) {
      it = s.cloud_keys.erase(it);
    } else {
      ++it;
    }
  }
  return problems;
}

bool engineSettingsChanged(const Settings& before, const Settings& after) {
  return before.vision != after.vision || before.context_size != after.context_size ||
         before.idle_unload_min != after.idle_unload_min ||
         before.engine_variant != after.engine_variant || adapterList(before) != adapterList(after);
}

bool mcpSettingsChanged(const Settings& before, const Settings& after) {
  return before.import_claude_mcp != after.import_claude_mcp ||
         before.disabled_mcp != after.disabled_mcp;
}

}  // namespace tavrin
