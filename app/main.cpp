// Entry point: signals first (before any thread exists), then the program's life cycle. The
// process always ends with _exit so detached threads never race static destructors.
#include "base/thread_start.h"
#include "platform/crash.h"
#include "platform/signals.h"
#include "program/app.h"

int main(int argc, char** argv) {
  tavrin::blockQuitSignals();
  // Every thread gets an alternate signal stack, so its stack overflow reaches the crash log.
  tavrin::setThreadStartHook(&tavrin::giveThreadCrashStack);
  tavrin::initProgram();
  tavrin::exitNow(tavrin::runApp(argc, argv));
}
