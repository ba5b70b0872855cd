// The phone channels' settings: the record MsgConfig, its file messaging.json in the data
// directory (written 0600: it holds tokens), the one cached copy of it, the status shown by the
// page, and the random pairing codes and ntfy topics.
//
// The file is read once per run (loadMsg); every change goes through saveMsg under one lock, which
// changes the cached record and writes the file. Broken files: a missing file reads as the
// defaults; one that exists but cannot be read is never written over (each save is refused and
// logged "[phone] saving settings: ..."); one that does not decode is kept as
// messaging.json.broken-<unix time> before the first save replaces it.
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavrin {

struct TelegramConfig {
  std::string token;
  int64_t chat_id = 0;  // the paired chat; 0 while unpaired
  int64_t offset = 0;   // the next update id to ask for; never negative, only moves forward
  std::string bot;      // the bot's user name, without "@"
};

struct DiscordConfig {
  std::string token;
  std::string user_id;     // the owner
  std::string dm_channel;  // the direct-message channel between bot and owner
  std::string last_id;     // the newest message read from it
};

struct TwilioConfig {
  std::string sid;
  std::string token;
  std::string from;               // the Twilio number
  std::string to;                 // the owner's number
  std::vector<std::string> seen;  // SIDs of handled inbound texts, the newest 60
  int64_t since = 0;              // Unix seconds of the setup
};

struct NtfyConfig {
  std::string server;
  std::string topic;
  std::string since;  // setup time in Unix seconds, later the id of the last message event read
};

struct MsgConfig {
  TelegramConfig telegram;
  DiscordConfig discord;
  TwilioConfig twilio;
  NtfyConfig ntfy;
  std::string pair_code;  // the pending Telegram pairing code
  int64_t pair_made = 0;  // Unix seconds the code was drawn; 0: not known
  int64_t pair_tries = 0;  // wrong codes sent since it was drawn
  bool daily_report = true;
  int report_hour = 20;         // local hour, 0..23
  std::string last_report;      // local date of the last daily report, "2026-12-16"
  std::string phone_chat_id;    // the chat the phone conversation continues

  // The connected channels in the order telegram, discord, sms, ntfy.
  std::vector<std::string> connected() const;
};

// The file's JSON: the four channel records always, their empty or zero members left out.
Json msgConfigToJSON(const MsgConfig& c);
// Reads the members of `j` over the defaults; wrongly typed members stay at their defaults, an
// hour outside 0..23 gives 20.
MsgConfig msgConfigFromJSON(const Json& j);

// A copy of the cached record, loaded from the file on the first call (defaults, and the default
// ntfy server when none is stored).
MsgConfig loadMsg();

// Runs `change` on the cached record under the lock, then writes the file. The cached record keeps
// the change even when the file cannot be written (the read marks must advance). Errors (also
// logged "[phone] saving settings: ..."): the file could not be read and is not written over; the
// copy of a broken file or the write failed.
Result<void> saveMsg(const std::function<void(MsgConfig&)>& change);

// saveMsg for a change the owner asked for (a disconnect, the report's settings): when the file
// cannot be written the cached record is put back as it was, so the status the answer shows is
// what the file holds, and what was not saved does not hold for this run either. Errors: saveMsg's.
[[nodiscard]] Result<void> saveMsgOrRevert(const std::function<void(MsgConfig&)>& change);

// The status for the page: connected, telegram {token, paired, bot, pair_code}, discord {token,
// user_id, ready}, sms {sid (masked), from, to, ready}, ntfy {server, topic}, daily_report,
// report_hour. Tokens show only as booleans, the Twilio auth token not at all.
Json msgStatus();

// "ACa…yz": the first 3 bytes, "…" and the last 2 of an SID of 6 bytes or more; "" otherwise.
std::string maskSID(std::string_view sid);

// Six decimal digits, 100000..999999, drawn uniformly from the system's random source.
std::string pairCode();

// A pairing code lives this long, and dies at this many wrong tries from any chat.
inline constexpr int64_t kPairCodeLife = 600;
inline constexpr int64_t kPairCodeTries = 5;

// Puts a new pairing code in place of the pending one: drawn now (unixNow), with no tries yet.
void newPairCode(MsgConfig& c);
// "tavrin-" and 14 characters drawn uniformly from "abcdefghjkmnpqrstuvwxyz23456789".
std::string randomTopic();

// The change that forgets a channel's credentials ("telegram", "discord", "sms", "ntfy"); read
// marks stay. Any other name changes nothing.
std::function<void(MsgConfig&)> disconnectChannel(std::string channel);

// Tests: forgets the cached record, so the next loadMsg reads the file again.
void resetMsgForTest();

}  // namespace tavrin
