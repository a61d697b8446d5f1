#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/files.h"
#include "gleanstack/core/text.h"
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

TEST(Files, NamesThatFitStayAsTheyAre) {
  const std::string fits[][2] = {
      {"photo.jpg", "0"},
      {std::string(251, 'a') + ".jpg", "0"},
      {std::string(246, 'a') + ".jpg", "5"},
      {std::string(255, 'x'), "0"},
  };
  for (const auto& [name, reserve] : fits) {
    EXPECT_EQ(fit_file_name(name, std::stoul(reserve)), name) << name.size();
  }
}

TEST(Files, LongNamesAreCutKeepingTheirExtensionWithAHash) {
  struct Case {
    std::string name;
    std::size_t reserve;
    std::string kept_start;  // what the result starts with
    std::string ext;         // what follows the hash
  };
  const Case cases[] = {
      {std::string(252, 'a') + ".jpg", 0, std::string(242, 'a'), ".jpg"},
      {std::string(247, 'a') + ".jpg", 5, std::string(237, 'a'), ".jpg"},
      {std::string(300, 'b'), 5, std::string(241, 'b'), ""},
      {"archive" + std::string(300, '.') + "tar.gz", 0, "archive" + std::string(236, '.'), ".gz"},
      // 3-byte characters: 80 of them fit in 242 bytes, the 81st would be cut in half.
      {[] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "价";
         return s + ".png";
       }(),
       0,
       [] {
         std::string s;
         for (int i = 0; i < 80; ++i) s += "价";
         return s;
       }(),
       ".png"},
      // An extension that leaves no room is not one.
      {"x." + std::string(300, 'e'), 0, "x." + std::string(244, 'e'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20) + " " + std::to_string(c.name.size()));
    const std::string fitted = fit_file_name(c.name, c.reserve);
    EXPECT_LE(fitted.size() + c.reserve, kMaxFileNameBytes);
    ASSERT_EQ(fitted.size(), c.kept_start.size() + 9 + c.ext.size()) << fitted;
    EXPECT_EQ(fitted.substr(0, c.kept_start.size()), c.kept_start);
    const std::string hash = fitted.substr(c.kept_start.size(), 9);
    EXPECT_EQ(hash[0], '~');
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef", 1), std::string::npos) << hash;
    EXPECT_EQ(fitted.substr(c.kept_start.size() + 9), c.ext);
    EXPECT_TRUE(is_valid_utf8(fitted));
    EXPECT_EQ(fit_file_name(c.name, c.reserve), fitted);  // the same name, the same result
  }

  // Names that share their first 300 bytes stay apart.
  const std::string common(300, 's');
  EXPECT_NE(fit_file_name(common + "1.jpg"), fit_file_name(common + "2.jpg"));
  EXPECT_THROW(fit_file_name(common, 250), ValueError);
}

TEST(Files, AtomicWriteOfALongName) {
  testing::TempDir dir;
  const auto target = dir / (std::string(250, 'n') + ".json");
  write_file_atomic(target, "long", 0600);
  EXPECT_EQ(read_file(target), "long");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(Files, ErrorsNameThePath) {
  EXPECT_THROW(read_file("/nonexistent/x"), FileNotFoundError);
  EXPECT_THROW(write_file_atomic("/nonexistent/dir/x", "a"), OSError);
}

}  // namespace
}  // namespace gleanstack
