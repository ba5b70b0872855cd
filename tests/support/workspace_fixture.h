// WorkspaceTest: a gtest fixture with a temporary home (HOME and the data directory), the
// default settings and so the default workspace folder, created. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "store/settings.h"
#include "store/workspace.h"
#include "tests/support/temp_home.h"

namespace tavrin {

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initSettings();
    ws_ = workspaceRoot();
  }
  // `rel` inside the workspace.
  std::string at(const std::string& rel) const { return ws_ + "/" + rel; }

  TempHome home_;
  std::string ws_;
};

}  // namespace tavrin
