#include "http/listen_port.h"

#include <atomic>

namespace tavrin {
namespace {
// Written before readers start; relaxed is enough, the atomic only keeps the sanitizers and the
// tests that set it between servers honest.
std::atomic<int> gListenPort{0};
}  // namespace

int listenPort() { return gListenPort.load(std::memory_order_relaxed); }
void setListenPort(int port) { gListenPort.store(port, std::memory_order_relaxed); }

}  // namespace tavrin
