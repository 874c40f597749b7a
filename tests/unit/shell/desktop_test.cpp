#include "shell/desktop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(GpuRenderNode, OnlyARenderNodeCountsAsAGpu) {
  testing_support::TempDir dir;
  const fs::path dri = dir.path() / "dri";
  EXPECT_FALSE(shell::gpu_render_node_present(dri));  // no folder at all (a VM)

  fs::create_directories(dri / "by-path");
  std::ofstream(dri / "card0").put('\n');  // a display node alone renders nothing
  EXPECT_FALSE(shell::gpu_render_node_present(dri));

  std::ofstream(dri / "renderD128").put('\n');
  EXPECT_TRUE(shell::gpu_render_node_present(dri));
}

}  // namespace
