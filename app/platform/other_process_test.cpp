#include "platform/other_process.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/tcp_socket.h"
#include "tests/support/temp_dir.h"

namespace tavrin {
namespace {

constexpr std::string_view kHead =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

TEST(SocketInodeIn, FindsTheClientEndByBothPorts) {
  // 0x1F49 = 8009 (our server), 0xA2C4 = 41668 (a client).
  std::string tcp = std::string(kHead) +
                    "   0: 0100007F:1F49 00000000:0000 0A 00000000:00000000 00:00000000 00000000 "
                    "    0        0 1001 1 0000000000000000 100 0 0 10 0\n"
                    "   1: 0100007F:1F49 0100007F:A2C4 01 00000000:00000000 00:00000000 00000000 "
                    "    0        0 1002 1 0000000000000000 20 4 30 10 -1\n"
                    "   2: 0100007F:A2C4 0100007F:1F49 01 00000000:00000000 00:00000000 00000000 "
                    "    0        0 1003 1 0000000000000000 20 4 30 10 -1\n"
                    "   3: 0100007F:B000 0100007F:1F49 06 00000000:00000000 03:00000F9E 00000000 "
                    "    0        0 0 3 0000000000000000\n";
  std::string tcp6 = std::string(kHead) +
                     "   0: 00000000000000000000000001000000:A2C5 "
                     "00000000000000000000000001000000:1F49 01 00000000:00000000 00:00000000 "
                     "00000000     0        0 2001 1 0000000000000000 20 4 30 10 -1\n";
  struct Case {
    std::string table;
    int local, remote;
    std::optional<uint64_t> want;
  };
  for (const auto& c : std::vector<Case>{
           {tcp, 41668, 8009, 1003},           // the client's end, not the server's
           {tcp, 8009, 41668, 1002},           // the server's end when asked the other way
           {tcp, 0xB000, 8009, std::nullopt},  // TIME_WAIT: no inode, no process
           {tcp, 41669, 8009, std::nullopt},
           {tcp6, 0xA2C5, 8009, 2001},
           {std::string(kHead), 41668, 8009, std::nullopt},
           {"   2: 0100007F:A2C4 0100007F:1F49 01\n", 41668, 8009, std::nullopt},  // too short
           {"", 41668, 8009, std::nullopt},
           {std::string(kHead) + "   2: 0100007F:ZZZZ 0100007F:1F49 01 0 0 0 0 0 7\n", 41668, 8009,
            std::nullopt},
       }) {
    SCOPED_TRACE(std::to_string(c.local) + "->" + std::to_string(c.remote));
    EXPECT_EQ(socketInodeIn(c.table, c.local, c.remote), c.want);
  }
}

TEST(PidForLocalPort, FindsTheProcessHoldingTheClientEnd) {
  // The kernel's socket listing can leave a line out while many other sockets open and close (as
  // they do when the suite runs in parallel): a miss is tried again with a new connection.
  int found = 0;
  for (int attempt = 0; attempt < 20 && found != ::getpid(); ++attempt) {
    auto listener = openLoopbackListener(0);
    ASSERT_TRUE(listener.has_value());
    int serverPort = socketLocalPort(*listener);
    auto client = connectLoopback(serverPort);
    ASSERT_TRUE(client.has_value());
    int clientPort = socketLocalPort(*client);
    found = pidForLocalPort(clientPort, serverPort);
    EXPECT_EQ(pidForLocalPort(0, serverPort), 0);
    EXPECT_EQ(pidForLocalPort(clientPort, serverPort == 65535 ? 1 : serverPort + 1), 0);
    closeSocket(*client);
    closeSocket(*listener);
  }
  EXPECT_EQ(found, ::getpid());
}

// With over a thousand sockets open the tables run to hundreds of kilobytes, of unknown size until
// read: a connection listed anywhere in them is found.
TEST(PidForLocalPort, FindsTheClientEndAmongThousandsOfSockets) {
  constexpr int kConnections = 1300;
  raiseOpenFileLimit();
  auto listener = openLoopbackListener(0);
  ASSERT_TRUE(listener.has_value());
  const int serverPort = socketLocalPort(*listener);
  std::vector<int> clients;
  std::vector<int> accepted;
  for (int i = 0; i < kConnections; ++i) {
    auto client = connectLoopback(serverPort);
    ASSERT_TRUE(client.has_value()) << i << ": " << client.error().message();
    clients.push_back(*client);
    int server = ::accept(*listener, nullptr, nullptr);
    ASSERT_GE(server, 0) << i;
    accepted.push_back(server);
  }
  // Connections spread over the whole set: where each is listed depends on the kernel's hashing.
  for (int i = 0; i < kConnections; i += kConnections / 12) {
    SCOPED_TRACE(i);
    const int clientPort = socketLocalPort(clients[i]);
    int found = 0;
    for (int attempt = 0; attempt < 5 && found != ::getpid(); ++attempt) {
      found = pidForLocalPort(clientPort, serverPort);
    }
    EXPECT_EQ(found, ::getpid());
  }
  for (int fd : clients) closeSocket(fd);
  for (int fd : accepted) closeSocket(fd);
  closeSocket(*listener);
}

TEST(ExePathOfPID, NamesTheRunningExecutable) {
  std::string exe = exePathOfPID(::getpid());
  EXPECT_TRUE(sameFile(exe, "/proc/self/exe")) << exe;
  EXPECT_TRUE(isRunningImage(exe));
  EXPECT_EQ(exePathOfPID(0), "");
  EXPECT_EQ(exePathOfPID(-5), "");
}

TEST(ExePathOfPID, GivesThePathOfAReplacedExecutable) {
  TempDir dir;
  std::string exe = dir.file("sleeper");
  std::filesystem::copy_file("/bin/sleep", exe);
  auto child = spawnProcess({.argv = {exe, "60"}, .output = SpawnOptions::Output::kDiscard});
  ASSERT_TRUE(child.has_value());
  // The file it runs is renamed away and another takes its path, as an upgrade does.
  ASSERT_TRUE(renameFile(exe, exe + ".old").has_value());
  std::ofstream(exe) << "new";
  EXPECT_EQ(exePathOfPID((*child)->pid()), exe + ".old");
  ASSERT_TRUE(renameFile(exe + ".old", exe + ".x").has_value());
  std::filesystem::remove(exe + ".x");
  EXPECT_EQ(exePathOfPID((*child)->pid()), exe + ".x");  // " (deleted)" dropped
  (*child)->kill();
  (*child)->wait();
}

TEST(ProcessRef, KillsTheProcessItWasOpenedFor) {
  auto child = spawnProcess({.argv = {"sleep", "60"}, .output = SpawnOptions::Output::kDiscard});
  ASSERT_TRUE(child.has_value());
  auto ref = ProcessRef::open((*child)->pid());
  ASSERT_TRUE(ref.has_value()) << ref.error().message();
  EXPECT_TRUE(ref->alive());
  killPID(*ref);
  ExitStatus st = (*child)->wait();
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_FALSE(ref->alive());
  killPID(*ref);  // gone and reaped: signals nothing, fails quietly
}

TEST(ProcessRef, RefusesOurOwnProcessAndBadIds) {
  for (int pid : {static_cast<int>(::getpid()), 0, -1}) {
    SCOPED_TRACE(pid);
    auto ref = ProcessRef::open(pid);
    ASSERT_FALSE(ref.has_value());
    EXPECT_TRUE(ref.error().is(ErrorCode::kInvalidArgument));
  }
  int max = 4194304;
  std::ifstream("/proc/sys/kernel/pid_max") >> max;
  EXPECT_FALSE(ProcessRef::open(max + 1).has_value());
}

}  // namespace
}  // namespace tavrin
