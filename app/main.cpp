// Entry point: signals first (before any thread exists), then the program's life cycle. The
// process always ends with _exit so detached threads never race static destructors.
#include "program/app.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  tavrin::blockQuitSignals();
  tavrin::initProgram();
  tavrin::exitNow(tavrin::runApp(argc, argv));
}
