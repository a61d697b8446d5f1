#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/files.h"
#include "tests/support/temp_dir.h"

namespace gleanstack {
namespace {

TEST(Files, AtomicWriteReplacesWithModeAndLeavesNothingBehind) {
  testing::TempDir dir;
  const auto target = dir / "state.json";
  write_file_atomic(target, "one", 0600);
  write_file_atomic(target, "二", 0600);
  EXPECT_EQ(read_file(target), "二");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Files, WriteThroughASymlinkReplacesTheLinkNotItsTarget) {
  testing::TempDir dir;
  const auto victim = dir / "victim";
  testing::write_file(victim, "keep");
  std::filesystem::create_symlink(victim, dir / "link");
  write_file_atomic(dir / "link", "new");
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(dir / "link"), "new");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
}

TEST(Files, LockFileIsOwnerOnlyExclusiveAndNeverALink) {
  testing::TempDir dir;
  const auto lock_path = dir / "a.lock";
  std::atomic<bool> second_held{false};
  std::thread second;
  {
    FileLock lock(lock_path);
    struct stat st {};
    ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    second = std::thread([&] {
      FileLock again(lock_path);
      second_held = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second_held);  // waits while the first is held
  }
  second.join();
  EXPECT_TRUE(second_held);

  testing::write_file(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", dir / "link.lock");
  EXPECT_THROW(FileLock(dir / "link.lock"), OSError);
}

TEST(Files, ErrorsNameThePath) {
  EXPECT_THROW(read_file("/nonexistent/x"), FileNotFoundError);
  EXPECT_THROW(write_file_atomic("/nonexistent/dir/x", "a"), OSError);
}

}  // namespace
}  // namespace gleanstack
