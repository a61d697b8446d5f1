/*
 * Checks PostgresServer against real server programs. The first test covers normal use, from
 * logging in to the removal of the folder. The second kills a forked program that owns a server,
 * then checks that the server dies too and that the next PostgresServer clears away what was left.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/postgres.h"

namespace gleanstack::testing {
namespace {

namespace fs = std::filesystem;

// A process that has vanished reads as "" and answers false, and so does an unrelated one that got
// the same id.
bool process_runs_in(pid_t pid, const fs::path& folder) {
  return read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").find(folder.string()) !=
         std::string::npos;
}

TEST(PostgresSupport, ServesLoopbackWithPasswordsAndCleansUp) {
  GLEANSTACK_REQUIRE_POSTGRES();
  fs::path folder;
  {
    PostgresServer server;
    folder = server.folder();
    EXPECT_EQ(server.psql("SHOW listen_addresses"), "127.0.0.1\n");
    EXPECT_EQ(server.psql("SELECT DISTINCT auth_method FROM pg_hba_file_rules"), "scram-sha-256\n");
    const std::string db = server.create_database();
    EXPECT_EQ(server.psql("SELECT current_database()", db), db + "\n");
    server.stop();
    EXPECT_FALSE(server.running());
    // stop() leaves the folder; it goes with the destructor at the end of this block.
    EXPECT_TRUE(fs::exists(folder));
  }
  EXPECT_FALSE(fs::exists(folder));
}

TEST(PostgresSupport, AServerDiesWithItsProgramAndTheNextStartRemovesItsFolder) {
  GLEANSTACK_REQUIRE_POSTGRES();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  // The child leaves only through _exit or a kill, so it never returns into the test runner's
  // copy.
  if (program == 0) {
    ::close(report[0]);
    try {
      PostgresServer server;
      const std::string folder = server.folder().string() + "\n";
      if (::write(report[1], folder.data(), folder.size()) < 0) ::_exit(1);
      ::pause();
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(report[1]);
  std::string folder_text;
  char buf[512];
  // Stops at the newline and not at the end of the pipe: the child keeps its write end open while
  // it pauses. If its server fails to start, the child exits and the text stays empty.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) {
    folder_text.append(buf, static_cast<std::size_t>(n));
    if (folder_text.find('\n') != std::string::npos) break;
  }
  ::close(report[0]);
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  ASSERT_FALSE(folder_text.empty()) << "the program's server did not start";
  const fs::path folder = folder_text.substr(0, folder_text.find('\n'));
  pid_t postmaster = 0;
  // The first line of postmaster.pid is the server's process id.
  std::ifstream(folder / "data" / "postmaster.pid") >> postmaster;
  ASSERT_GT(postmaster, 0);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The kernel kills the server when its parent dies, but waitpid on the parent does not wait for
  // that, hence the polling.
  while (process_runs_in(postmaster, folder) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(process_runs_in(postmaster, folder));
  EXPECT_TRUE(fs::exists(folder));
  // The removal happens in this constructor, so the folder must still exist just before it.
  PostgresServer next;
  EXPECT_FALSE(fs::exists(folder));
  // Nothing of the dead cluster runs on, children that outlived their postmaster included.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::error_code link_ec;
    const std::string cwd = fs::read_symlink(entry.path() / "cwd", link_ec).string();
    // Links that cannot be read are passed over. Comparing only the start also matches a removed
    // folder, whose link Linux shows with " (deleted)" at the end.
    EXPECT_FALSE(!link_ec && cwd.rfind(folder.string(), 0) == 0) << entry.path() << " " << cwd;
  }
}

}  // namespace
}  // namespace gleanstack::testing
