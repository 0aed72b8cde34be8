// zovoro-tool stopped by a signal while it writes its output: the temporary beside the output is
// removed and the program ends by that signal, so neither a file nor a success is left behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"
#include "tool_support.h"

namespace zovoro::test {
namespace {

class ToolSignals : public SimTest {};

// The size of the hidden temporary once it holds coded data, 0 while there is none.
uintmax_t partial_bytes(const scratch_dir_t& dir) {
  for (const auto& name : dir.entries())
    if (name.rfind(".out.h264.partial-", 0) == 0) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(dir / name, ec);
      return ec ? 0 : size;
    }
  return 0;
}

TEST_F(ToolSignals, AnInterruptedRunLeavesNoFile) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    scratch_dir_t dir;
    const std::string out = dir / "out.h264";
    std::vector<std::string> args = {ZOVORO_TOOL, "encode", "--codec", "avc", "--generate", "176x144:1000000",
                                     "--output", out};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Coded pictures reach the temporary within a second or so; the bound only ends a hung run.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (partial_bytes(dir) == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(partial_bytes(dir), 0u) << "the encode is writing";
    ASSERT_EQ(kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    EXPECT_TRUE(dir.entries().empty()) << dir.entries().front();
  }
}

}  // namespace
}  // namespace zovoro::test
