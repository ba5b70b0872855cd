/*
 * Checks the profile choice, the flags a profile adds, its JSON form and the cache of a server's
 * help text. The first two run from tables: a made-up PC goes in and the whole profile or flag
 * list is compared, so a wrong extra value fails as well as a missing one. The help tests run
 * small shell scripts in place of a server; the counting ones append a line to a file at each
 * launch, which shows whether an answer came from the cache. Both the help cache and the
 * compact-cache switch last for the whole process, so the tests use separate script names and put
 * the switch back.
 */
#include "runtime/engine/profiles.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

using Args = std::vector<std::string>;

// Passing 0 for `phys` and `pcores` stands for a PC whose core layout could not be found out, as
// in the "unknown topology" case.
Hardware cpuPC(int cores, int phys, int pcores, int64_t ramMB, std::vector<GPU> gpus = {}) {
  Hardware h;
  h.os = "linux/amd64";
  h.cores = cores;
  h.phys_cores = phys;
  h.p_cores = pcores;
  h.ram_total_mb = ramMB;
  h.gpus = std::move(gpus);
  return h;
}

// The memory size and the integrated mark are set separately, so a chip can report 8192 MB and
// still not count as a graphics card.
GPU vramCard(int64_t mb, bool integrated = false) {
  GPU g;
  g.name = integrated ? "Intel UHD 770" : "AMD Radeon";
  g.vendor = integrated ? "intel" : "amd";
  g.vram_mb = mb;
  g.integrated = integrated;
  return g;
}

const ModelSpec& profileRow(const char* id) {
  const ModelSpec* m = modelByID(id);
  EXPECT_NE(m, nullptr) << id;
  return *m;
}

// Contains the two flags profileArgs looks for, "--cache-type-k" and "--spec-default". Cases that
// need an older build pass a shorter text instead.
const char* kFullHelp = "--port PORT\n-ctk, --cache-type-k TYPE\n--spec-default\n";

TEST(SmartProfile, FollowsTheHardware) {
  // The hybrid PC has 24 logical, 16 physical and 8 performance cores, so on "cpu" it gets 8
  // generation and 16 batch threads, and on "vulkan" only the 8. With 16 logical and 8 physical
  // cores, all of them performance cores, only the batch threads are set. The 1024 MB and 1536 MB
  // cards lie on either side of the limit for using the built-in GPU.
  struct Case {
    const char* label;
    const char* variant;
    Hardware hw;
    EngineProfile want;
  } cases[] = {
      {"hybrid on cpu",
       "cpu",
       cpuPC(24, 16, 8, 32768),
       {.name = "Fast", .variant = "cpu", .threads = 8, .threads_batch = 16, .spec = true}},
      {"hybrid on vulkan with a card",
       "vulkan",
       cpuPC(24, 16, 8, 32768, {vramCard(8192)}),
       {.name = "Fast", .variant = "vulkan", .threads = 8, .spec = true}},
      {"plain cpu with SMT",
       "cpu",
       cpuPC(16, 8, 8, 16384),
       {.name = "Fast", .variant = "cpu", .threads_batch = 8, .spec = true}},
      {"cpu without SMT",
       "cpu",
       cpuPC(8, 8, 8, 16384),
       {.name = "Fast", .variant = "cpu", .spec = true}},
      {"unknown topology",
       "cpu",
       cpuPC(8, 0, 0, 16384),
       {.name = "Fast", .variant = "cpu", .spec = true}},
      {"vulkan with a 1024 MB card",
       "vulkan",
       cpuPC(8, 8, 8, 8192, {vramCard(1024)}),
       {.name = "Fast + built-in GPU", .variant = "vulkan", .spec = true, .igpu = true}},
      {"vulkan with only the chip",
       "vulkan",
       cpuPC(8, 8, 8, 8192, {vramCard(8192, true)}),
       {.name = "Fast + built-in GPU", .variant = "vulkan", .spec = true, .igpu = true}},
      {"vulkan with a 1536 MB card",
       "vulkan",
       cpuPC(8, 8, 8, 8192, {vramCard(1536)}),
       {.name = "Fast", .variant = "vulkan", .spec = true}},
      {"cuda12",
       "cuda12",
       cpuPC(16, 8, 8, 8192),
       {.name = "Fast", .variant = "cuda12", .spec = true}},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output, since the rows share one assertion.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(smartProfile(c.variant, c.hw), c.want);
  }
  EXPECT_EQ(plainProfile("vulkan"),
            (EngineProfile{.name = "Standard", .variant = "vulkan", .plain = true}));
}

TEST(ProfileArgs, FlagsInOrder) {
  Settings plainSettings;
  Settings withCtx;
  // Differs from both memory-based defaults, 8192 and 16384, so the expected "-c" can only come
  // from the setting.
  withCtx.context_size = 24576;
  // The two PCs differ only in memory: 8192 MB is below the 12288 MB limit and gives a context of
  // 8192, while 16384 MB is above it and gives 16384.
  Hardware pc8 = cpuPC(8, 8, 8, 8192);
  Hardware pc16 = cpuPC(8, 8, 8, 16384);
  EngineProfile fastCpu{
      .name = "Fast", .variant = "cpu", .threads = 8, .threads_batch = 16, .spec = true};
  EngineProfile igpu{
      .name = "Fast + built-in GPU", .variant = "vulkan", .spec = true, .igpu = true};
  EngineProfile igpuRO = igpu;
  igpuRO.read_only_gpu = true;
  // Threads, speculative decoding and the built-in GPU are all set here, to show that `plain`
  // overrides them and the result is still empty.
  EngineProfile plainWithFields = fastCpu;
  plainWithFields.plain = true;
  plainWithFields.igpu = true;

  struct Case {
    const char* label;
    const char* help;
    const char* model;
    EngineProfile profile;
    // Points at the Settings objects above, which must outlive the table.
    const Settings* settings;
    Hardware hw;
    Args want;
  } cases[] = {
      {"plain adds nothing", kFullHelp, "core", plainWithFields, &plainSettings, pc8, {}},
      {"threads and spec",
       kFullHelp,
       "core",
       fastCpu,
       &plainSettings,
       pc8,
       {"-t", "8", "-tb", "16", "--spec-default"}},
      {"no spec without the flag in help",
       "--port PORT\n",
       "core",
       fastCpu,
       &plainSettings,
       pc8,
       {"-t", "8", "-tb", "16"}},
      {"empty help (failed run)",
       "",
       "core",
       fastCpu,
       &plainSettings,
       pc8,
       {"-t", "8", "-tb", "16"}},
      {"igpu on 8 GB",
       kFullHelp,
       "core",
       igpu,
       &plainSettings,
       pc8,
       {"-c", "8192", "--spec-default"}},
      {"igpu on 16 GB",
       kFullHelp,
       "core",
       igpu,
       &plainSettings,
       pc16,
       {"-c", "16384", "--spec-default"}},
      {"igpu with a set context",
       kFullHelp,
       "core",
       igpu,
       &withCtx,
       pc8,
       {"-c", "24576", "--spec-default"}},
      {"igpu read-only, full attention",
       kFullHelp,
       "spark",
       igpuRO,
       &plainSettings,
       pc8,
       {"-c", "8192", "-ngl", "0", "-ctk", "q8_0", "-ctv", "q8_0", "--spec-default"}},
      {"full attention, build without cache types",
       "--port\n--spec-default",
       "spark",
       igpu,
       &plainSettings,
       pc8,
       {"-c", "8192", "--spec-default"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(profileArgs(c.help, profileRow(c.model), c.profile, *c.settings, c.hw), c.want);
  }
  // With the switch on, "spark" loses its -ctk and -ctv flags even though the help text offers
  // them; the context and "--spec-default" stay.
  setCompactCacheOff(true);
  EXPECT_EQ(profileArgs(kFullHelp, profileRow("spark"), igpu, plainSettings, pc8),
            (Args{"-c", "8192", "--spec-default"}));
  // The switch is global to the process, so leaving it on would change the flags later tests see.
  // EXPECT_EQ does not leave the test on failure, so this line is still reached.
  setCompactCacheOff(false);
}

TEST(EngineProfileJSON, LeavesOutZerosAndFalseAndReadsBack) {
  EngineProfile p{.name = "Fast", .variant = "cpu", .threads = 8, .spec = true};
  // Compares the exact text, which fixes the member order as well as the absence of the zero and
  // false members.
  EXPECT_EQ(toJSON(Json(p)), "{\"name\":\"Fast\",\"variant\":\"cpu\",\"threads\":8,\"spec\":true}");
  EngineProfile all{.name = "Fast + built-in GPU",
                    .variant = "vulkan",
                    .threads = 4,
                    .threads_batch = 6,
                    .spec = true,
                    .igpu = true,
                    .read_only_gpu = true,
                    .plain = true};
  // Every member differs from its default, so one that is not written or not read back breaks the
  // equality.
  EXPECT_EQ(Json(all).get<EngineProfile>(), all);
  // Wrongly typed members keep their defaults; nothing throws.
  auto back = Json::parse(R"({"name": 5, "variant": "cpu", "threads": "8", "spec": true})")
                  .get<EngineProfile>();
  // The number given as name and the string given as threads are dropped one by one; the valid
  // members around them are still read.
  EXPECT_EQ(back, (EngineProfile{.variant = "cpu", .spec = true}));
}

class EngineHelp : public HomeTest {
 protected:
  // Writes an executable shell script and returns its path. The execute permission is needed
  // because engineHelp starts the file itself.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = outside(name);
    writeText(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
  }
};

// A build's answer is kept; a run that failed says nothing lasting about the build and is asked
// again.
TEST_F(EngineHelp, CachedPerExecutableUnlessTheRunFailed) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
    // 1 when the first answer is cached, 2 when the second call has to run the script again.
    int runs;  // for two calls
  } cases[] = {
      {"help text", "echo 'usage:'\necho '--port PORT  port' >&2\n", "usage:\n--port PORT  port\n",
       1},
      {"no --port in the text", "echo 'usage: other'\n", "", 1},
      {"exit status 1", "echo 'no such option'\nexit 1\n", "", 2},
      {"help text, then a failure", "echo '--port PORT'\nexit 3\n", "--port PORT\n", 2},
      {"killed", "kill -9 $$\n", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Case names contain spaces, hence the quotes around this path in the script.
    std::string count = outside(std::string(c.name) + ".runs");
    std::string exe = script(c.name, "echo run >> '" + count + "'\n" + c.body);
    EXPECT_EQ(engineHelp(exe), c.want);
    EXPECT_EQ(engineHelp(exe), c.want);
    std::string runs;
    for (int i = 0; i < c.runs; ++i) runs += "run\n";
    EXPECT_EQ(readText(count), runs);
  }
  // A file that does not exist gives an empty text, not an error.
  EXPECT_EQ(engineHelp(outside("missing-server")), "");
  // The script runs from its own folder.
  std::string where = script("where-server", "pwd; echo --port\n");
  EXPECT_NE(engineHelp(where).find(root_.string()), std::string::npos);
}

// An update writes a new build to the same path; the help text is of the build now there.
TEST_F(EngineHelp, AskedAgainWhenTheBuildAtThePathChanges) {
  namespace fs = std::filesystem;
  std::string count = outside("runs");
  std::string exe = outside("llama-server");
  // Sets the modification time explicitly, so builds written moments apart still have clearly
  // different times and the cache can tell them apart.
  auto build = [&](const std::string& body, fs::file_time_type::duration age) {
    writeText(exe, "#!/bin/sh\necho run >> " + count + "\n" + body);
    fs::permissions(exe, fs::perms(0755));
    fs::last_write_time(exe, fs::file_time_type::clock::now() - age);
  };
  using std::chrono::hours;
  build("echo 'usage: other'\n", hours(3));  // a build without the flag
  EXPECT_EQ(engineHelp(exe), "");
  EXPECT_EQ(engineHelp(exe), "");
  build("echo '--port PORT'\n", hours(2));
  EXPECT_EQ(engineHelp(exe), "--port PORT\n");
  // Same size, newer time: a different build all the same.
  build("echo '--port PORX'\n", hours(1));
  EXPECT_EQ(engineHelp(exe), "--port PORX\n");
  EXPECT_EQ(engineHelp(exe), "--port PORX\n");
  // Five calls, but one run for each of the three builds.
  EXPECT_EQ(readText(count), "run\nrun\nrun\n");
}

}  // namespace
}  // namespace tavrin
