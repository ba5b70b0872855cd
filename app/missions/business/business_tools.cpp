/*
 * Defines the agent's tools for texting the owner, starting missions and keeping the money books,
 * each as a table row paired with a run function. A call arrives as a Context and the model's
 * Args, is handed to the phone, mission or ledger code, and comes back as a ToolOutcome whose text
 * the model reads. Failures return as ok = false with a sentence the model can act on. Recording
 * money is the strictest path: the amount and the owner's consent are checked before the ledger
 * changes, and the history follows only a successful ledger write.
 */
#include "missions/business/business_tools.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/text_markdown.h"
#include "http/event_hub.h"
#include "missions/books/history.h"
#include "missions/books/ledger.h"
#include "missions/mission.h"
#include "missions/phone.h"
#include "missions/status_report.h"
#include "tools/tool_names.h"

namespace tavrin {
namespace {

// Takes the property by value and returns it with the allowed values added, so it can wrap a
// prop(...) that already has a description, as the pace parameter does.
Json withEnum(Json p, std::initializer_list<const char*> values) {
  Json list = Json::array();
  for (const char* v : values) list.push_back(v);
  p["enum"] = std::move(list);
  return p;
}

Json enumOnly(std::initializer_list<const char*> values) {
  Json p{{"type", "string"}};
  return withEnum(std::move(p), values);
}

// The separator goes in front of a name once out has text: telegram and ntfy with ", " give
// "telegram, ntfy", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += sep;
    out += n;
  }
  return out;
}

ToolOutcome runSendText(const Context&, const Args& args) {
  // The model writes Markdown; a phone shows it raw.
  auto sent = notifyPhone(stripMarkdown(args.str("message")));
  // The failure text names phone_setup so that the model has a next step to offer, whether no
  // channel exists or every send failed.
  if (!sent) {
    return {.text = "Couldn't text: " + sent.error().message() +
                    ". Offer to set it up with phone_setup.",
            .ok = false};
  }
  return {.text = "Sent via " + joined(*sent, ", "), .ok = true};
}

// Connected channels are listed with blanks between them, so two show as [telegram ntfy] and none
// as [].
ToolOutcome runPhoneSetup(const Context&, const Args& args) {
  return {.text = fmt::format("A setup card for {} is now showing in the chat; tell the user to "
                              "follow its steps (it sends a test text when done). Already "
                              "connected: [{}].",
                              args.str("channel"), joined(connectedPhones(), " ")),
          .ok = true};
}

ToolOutcome runStartMission(const Context&, const Args& args) {
  const bool autopilot = args.boolean("autopilot");
  auto m = createMission(args.str("goal"), autopilot, args.str("pace"));
  if (!m) return {.text = "error: " + m.error().message(), .ok = false};
  // Sent only once the mission exists, so listeners that reload on this event find it in the list,
  // and a failed start causes no event.
  broadcast("missions", true);
  return {.text = fmt::format("Mission started (id {}, project Projects/{}, autopilot={}). The "
                              "team is planning now; progress appears in Missions and is texted "
                              "to the user if their phone is connected.",
                              m->id, m->name, autopilot),
          .ok = true};
}

// Works in a fixed order: amount, permission, ledger, history. Each refusal returns before
// anything is written, so a rejected call leaves both books as they were.
ToolOutcome runRecordMoney(const Context& ctx, const Args& args) {
  double amount = args.num("amount", 0);
  // Written as a negated comparison so that NaN is refused along with zero and negative numbers. A
  // missing amount reads as 0 and ends here too.
  if (!(amount > 0)) return {.text = "amount must be positive", .ok = false};
  // Permission depends on the calling context and not on the arguments: a background mission agent
  // is refused, and so is a chat turn where the owner's message has nothing to do with money.
  MoneyGate gate = moneyFromOwner(ctx);
  if (!gate.allowed) return {.text = gate.refusal, .ok = false};
  // The ledger keeps costs as negative amounts. An expense of 25 is stored as -25; any other type,
  // "refund" included, stays positive and counts as income.
  if (args.str("type") == "expense") amount = -amount;
  const std::string category = args.str("category");
  const std::string note = args.str("note");
  auto added = addLedger({.amount = amount, .category = category, .note = note});
  if (!added) return {.text = "error: " + added.error().message(), .ok = false};
  // Comes after the ledger write so that the history never tells of money the ledger lacks. The +
  // flag prints the sign both ways: -25.00 or +12.50.
  appendHistory(fmt::format("Money: {:+.2f} {} — {}", amount, category, note));
  return {.text = "Recorded. " + ledgerSummary(), .ok = true};
}

}  // namespace

// Builds a fresh list on each call. The order of the rows is part of the contract and is checked
// by the tests, so a new row changes what they expect.
std::vector<ToolDef> businessTools() {
  std::vector<ToolDef> rows;
  rows.push_back({
      .name = tool_name::kSendText,
      .desc = "Text the user's phone (Telegram/Discord/SMS/push — whatever they connected). Use "
              "for updates they asked for, finished work, or important news.",
      .params = obj(Json{{"message", prop("string", "Short plain-text message")}}, {"message"}),
      .risk = "memory",
      .run = runSendText,
  });
  rows.push_back({
      .name = tool_name::kPhoneSetup,
      .desc = "Show the user a setup card in this chat to connect their phone so you can text "
              "them and they can text you. channel: telegram (free, recommended), discord (free), "
              "sms (real texts via Twilio, ~1¢/text), ntfy (free push alerts). Call this when they "
              "ask to be texted/notified.",
      .params =
          obj(Json{{"channel", enumOnly({"telegram", "discord", "sms", "ntfy"})}}, {"channel"}),
      .risk = "memory",
      .run = runPhoneSetup,
  });
  // Only goal is required. A call without autopilot starts a mission with it off, so endless work
  // has to be asked for explicitly.
  rows.push_back({
      .name = tool_name::kStartMission,
      .desc = "Start an autonomous mission: Tavrin's agent team plans and works on the goal in "
              "the background, cycle after cycle. autopilot=true means it never stops — it keeps "
              "growing the project (use when the user says 'handle everything', 'run it', "
              "'24/7').",
      .params =
          obj(Json{{"goal", prop("string", "The goal in one or two sentences")},
                   {"autopilot", prop("boolean", "Keep working forever, planning new cycles")},
                   {"pace", withEnum(prop("string", "How hard to work the PC"),
                                     {"nonstop", "steady", "gentle"})}},
              {"goal"}),
      .risk = "memory",
      .run = runStartMission,
  });
  rows.push_back({
      .name = tool_name::kMissionStatus,
      .desc = "Get the status of all missions, current work and pending approvals.",
      .params = obj(Json::object()),
      .risk = "read",
      .run = [](const Context&,
                const Args&) { return ToolOutcome{.text = statusReport(), .ok = true}; },
  });
  // The schema asks for a positive amount plus a type, and runRecordMoney derives the sign from
  // the two. Category and note may be left out and are then recorded as empty text.
  rows.push_back({
      .name = tool_name::kRecordMoney,
      .desc = "Record REAL money that actually came in or went out (sales, costs, fees) in the "
              "profit ledger. Never record estimates or projections.",
      .params = obj(Json{{"amount", prop("number", "Amount in dollars, always positive")},
                         {"type", enumOnly({"income", "expense"})},
                         {"category", prop("string", "e.g. sales, printing, ads, fees")},
                         {"note", prop("string", "What it was")}},
                    {"amount", "type"}),
      .risk = "memory",
      .run = runRecordMoney,
  });
  rows.push_back({
      .name = tool_name::kMoneyReport,
      .desc = "Profit report from the ledger: today, 7 days, all time.",
      .params = obj(Json::object()),
      .risk = "read",
      .run = [](const Context&,
                const Args&) { return ToolOutcome{.text = ledgerSummary(), .ok = true}; },
  });
  return rows;
}

}  // namespace tavrin
