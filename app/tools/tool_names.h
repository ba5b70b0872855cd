// The names of the agent's tools: what the model calls and the tool table keys. Code that names a
// tool uses these; the texts for the model spell them out. Constants only; thread-safe.
#pragma once

namespace tavrin::tool_name {

// The constants stand in the same order as toolTableOrder, which lists each of them. A new name
// has to be added there too, or its row has no place in the fixed order, and the test that expects
// 37 names changes with it.
inline constexpr char kRobloxDocs[] = "roblox_docs";
inline constexpr char kListDir[] = "list_dir";
inline constexpr char kReadFile[] = "read_file";
inline constexpr char kSearchFiles[] = "search_files";
inline constexpr char kWriteFile[] = "write_file";
inline constexpr char kEditFile[] = "edit_file";
inline constexpr char kRunCommand[] = "run_command";
inline constexpr char kCalculate[] = "calculate";
inline constexpr char kRemember[] = "remember";
inline constexpr char kForget[] = "forget";
// This row and fetch_url have the risk "net", so activeTool hides them while internet_tools is
// off.
inline constexpr char kWebSearch[] = "web_search";
inline constexpr char kFetchUrl[] = "fetch_url";
// From here on the rows are not built by coreTools: their owners hand them to assembleTools
// through ToolRows.
inline constexpr char kSendText[] = "send_text";
inline constexpr char kPhoneSetup[] = "phone_setup";
inline constexpr char kStartMission[] = "start_mission";
inline constexpr char kMissionStatus[] = "mission_status";
inline constexpr char kRecordMoney[] = "record_money";
inline constexpr char kMoneyReport[] = "money_report";
inline constexpr char kGenerateImage[] = "generate_image";
inline constexpr char kMakePrintFile[] = "make_print_file";
inline constexpr char kMakeMockup[] = "make_mockup";
inline constexpr char kMakeVideos[] = "make_videos";
inline constexpr char kBuildWebsite[] = "build_website";
inline constexpr char kLaunchBusiness[] = "launch_business";
inline constexpr char kGrowCatalog[] = "grow_catalog";
inline constexpr char kContentPack[] = "content_pack";
inline constexpr char kPricingPlan[] = "pricing_plan";
inline constexpr char kPublishSite[] = "publish_site";
inline constexpr char kFindCustomers[] = "find_customers";
inline constexpr char kAdCampaign[] = "ad_campaign";
inline constexpr char kInvestorPitch[] = "investor_pitch";
inline constexpr char kImproveSite[] = "improve_site";
inline constexpr char kBusinessReview[] = "business_review";
inline constexpr char kConnectSales[] = "connect_sales";
inline constexpr char kCompanyHistory[] = "company_history";
inline constexpr char kEditSite[] = "edit_site";
// Its list is the last one assembleTools appends, and the table test checks that this row ends the
// full table.
inline constexpr char kUpdatePlan[] = "update_plan";

}  // namespace tavrin::tool_name
