#include "agent/request/owner_text.h"

#include <mutex>
#include <utility>

namespace tavrin {
namespace {

struct OwnerText {
  std::mutex mu;
  std::function<void(std::string)> hook;  // guarded by mu
};

OwnerText& ownerText() {
  static OwnerText* const t = new OwnerText();
  return *t;
}

}  // namespace

void setOwnerTextHook(std::function<void(std::string)> hook) {
  OwnerText& t = ownerText();
  std::lock_guard lock(t.mu);
  t.hook = std::move(hook);
}

void textOwner(std::string text) {
  std::function<void(std::string)> hook;
  {
    OwnerText& t = ownerText();
    std::lock_guard lock(t.mu);
    hook = t.hook;
  }
  if (hook) hook(std::move(text));
}

}  // namespace tavrin
