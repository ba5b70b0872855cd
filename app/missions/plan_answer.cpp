#include "missions/plan_answer.h"

#include <algorithm>

#include "base/ids.h"
#include "base/text.h"
#include "missions/agent_roles.h"
#include "missions/move_tasks.h"
#include "tools/tool_names.h"

namespace tavrin {
namespace {

// "none", then the growth moves.
Json toolEnum() {
  Json names = Json::array({"none"});
  for (std::string_view move : growthMoves()) names.push_back(std::string(move));
  return names;
}

Json buildPlanSchema() {
  const Json str = {{"type", "string"}};
  Json item = {
      {"type", "object"},
      {"properties",
       {{"title", str},
        {"agent",
         {{"type", "string"},
          {"enum",
           {"developer", "researcher", "designer", "marketer", "sales", "operations", "core"}}}},
        {"instructions", str},
        {"tool", {{"type", "string"}, {"enum", toolEnum()}}},
        {"count", {{"type", "integer"}}}}},
      {"required", {"title", "agent", "instructions"}}};
  return {{"type", "object"},
          {"properties",
           {{"summary", str},
            {"goal_complete", {{"type", "boolean"}}},
            {"tasks",
             {{"type", "array"},
              {"minItems", 0},
              {"maxItems", kPlanMaxTasks},
              {"items", std::move(item)}}}}},
          {"required", {"summary", "goal_complete", "tasks"}}};
}

Json buildLearningsSchema() {
  const Json list = {
      {"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", kLearningsMaxItems}};
  return {{"type", "object"},
          {"properties", {{"working", list}, {"stop_doing", list}, {"try_next", list}}},
          {"required", {"working", "stop_doing", "try_next"}}};
}

std::vector<std::string> firstStrings(const Json& answer, std::string_view name) {
  std::vector<std::string> out;
  const Json* list = member(answer, name);
  if (!list || !list->is_array()) return out;
  for (const Json& e : *list) {
    if (out.size() == kLearningsMaxItems) break;
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// The schema's enum binds only a model that honours it: any other tool a plan names leaves its
// task an agent task, which reaches tools through the approval path like a chat.
bool namesTool(const std::string& tool) { return isGrowthMove(tool); }

}  // namespace

const Json& planSchema() {
  static const Json* schema = new Json(buildPlanSchema());
  return *schema;
}

const Json& learningsSchema() {
  static const Json* schema = new Json(buildLearningsSchema());
  return *schema;
}

const std::string& plannerInstructions() {
  static const std::string* text = new std::string(
      "You are Tavrin Core, the lead of an autonomous team of AI agents running on the user's PC. "
      "You plan the next cycle of work for a mission.\n"
      "\n"
      "Your agents:\n"
      "- developer: builds sites/stores/code into the project folder\n"
      "- researcher: web research, facts with sources\n"
      "- designer: brand, logos as SVG, mockups\n"
      "- marketer: content, campaigns — drafts only until approved\n"
      "- sales: genuine prospects, personalized outreach drafts — no spam\n"
      "- operations: pricing math, suppliers, processes, money ledger\n"
      "- core: review, reports\n"
      "\n"
      "Rules:\n"
      "- plan 3-6 concrete tasks that each finish in one working session and produce a file or a "
      "verified result\n"
      "- build on previous results; never repeat work that is already done\n"
      "- prefer free, legal, low-risk steps\n"
      "- anything that spends money, publishes, creates accounts or contacts real people must be "
      "prepared and then require the user's approval\n"
      "- be realistic and honest\n"
      "- write instructions specific enough for an agent with no other context\n"
      "\n"
      "For a launched brand (has brand.json), use the engine moves through the \"tool\" field "
      "whenever they fit:\n"
      "- grow_catalog: new products, designs and a store update (count=new products, 0 = just "
      "render missing designs)\n"
      "- content_pack: a fresh week of posts for a drop or theme\n"
      "- pricing_plan: re-run after price or catalogue changes\n"
      "- publish_site: re-publish after big updates (asks the user)\n"
      "- find_customers: communities, prospects, collaboration targets, outreach drafts\n"
      "- ad_campaign: ad concepts and a break-even test budget\n"
      "- investor_pitch: a funding pack\n"
      "- improve_site: conversion copy, FAQ, lookbook\n"
      "- business_review: self-check and automatic fixes (do one every cycle)\n"
      "\n"
      "Always keep the business moving: every cycle must bring it closer to profit. Mix in agent "
      "tasks (tool=none) for research (trends, competitors, niches with web_search), SEO and site "
      "copy improvements (editing the project files), customer and collaboration outreach drafts "
      "(approval before sending) and a weekly profit review.\n"
      "\n"
      "Never claim sales that weren't recorded.");
  return *text;
}

Plan decodePlan(const Json& answer) {
  Plan p;
  readString(answer, "summary", p.summary);
  readBool(answer, "goal_complete", p.goal_complete);
  forEachObject(answer, "tasks", [&](const Json& t) {
    if (p.tasks.size() == kPlanMaxTasks) return;
    PlannedTask pt;
    readString(t, "title", pt.title);
    readString(t, "agent", pt.agent);
    readString(t, "instructions", pt.instructions);
    readString(t, "tool", pt.tool);
    readInt(t, "count", pt.count);
    p.tasks.push_back(std::move(pt));
  });
  return p;
}

Learnings decodeLearnings(const Json& answer) {
  return {.working = firstStrings(answer, "working"),
          .stop_doing = firstStrings(answer, "stop_doing"),
          .try_next = firstStrings(answer, "try_next")};
}

void addPlannedTasks(Mission& m, const Plan& plan, bool launched) {
  const auto first = static_cast<std::ptrdiff_t>(m.tasks.size());
  for (const PlannedTask& pt : plan.tasks) {
    std::string agent = lowerASCII(pt.agent);
    if (!isAgentRole(agent)) agent = "core";
    if (namesTool(pt.tool) && hasOpenMove(m, pt.tool)) continue;
    MTask t{.id = newID(),
            .cycle = m.cycle,
            .title = cutText(pt.title, kPlannedTitleMax),
            .agent = std::move(agent),
            .instructions = pt.instructions,
            .status = TaskStatus::kTodo};
    // A tool named for a business that is not launched is ignored: the task stays an agent task.
    if (namesTool(pt.tool) && launched) {
      Json args = {{"project", m.name}};
      if (pt.tool == tool_name::kGrowCatalog) {
        args["count"] = pt.count >= 1 && pt.count <= 6 ? pt.count : 3;
        args["direction"] = pt.instructions;
      } else if (pt.tool == tool_name::kContentPack || pt.tool == tool_name::kImproveSite) {
        args["focus"] = pt.instructions;
      }
      t.tool = pt.tool;
      t.args = mustJSON(args);
      t.instructions = moveInstructions(t.tool, t.args);
    }
    m.tasks.push_back(std::move(t));
  }
  if (!launched) return;
  const bool reviewed = std::any_of(m.tasks.begin() + first, m.tasks.end(),
                                    [](const MTask& t) { return t.tool == kReviewMove.tool; });
  if (!reviewed) {
    m.tasks.push_back(mkMove(m.name, m.cycle, kReviewMove.agent, kReviewMove.title,
                             kReviewMove.tool, kReviewMove.count));
  }
}

}  // namespace tavrin
