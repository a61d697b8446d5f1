// Installs the package into a temporary prefix, builds the README's host example against it
// with find_package and with pkg-config as the README writes them, and runs it on the sample
// shop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gleanstack/core/json.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace gleanstack {
namespace {

using testing::ProgramOutput;
using testing::run_program;
using testing::TempDir;

// The fenced block that follows `<!-- host-example:<kind> -->` in the README.
std::string readme_block(const std::string& kind) {
  const std::string readme = testing::read_file(testing::repo_dir() / "README.md");
  const std::string marker = "<!-- host-example:" + kind + " -->\n```" + kind + "\n";
  const auto start = readme.find(marker);
  if (start == std::string::npos) throw std::runtime_error("README has no " + kind + " example");
  const auto body = start + marker.size();
  const auto end = readme.find("```", body);
  return readme.substr(body, end - body);
}

// Compiler flags from the test's own environment stay out of the CMake host's build.
const std::vector<std::string> kNoOutsideFlags = {"CXXFLAGS=", "CPPFLAGS=", "LDFLAGS="};

ProgramOutput run_ok(const std::vector<std::string>& argv,
                     const std::vector<std::string>& env = {}) {
  ProgramOutput out = run_program(argv, std::chrono::minutes(10), env);
  std::string command;
  for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
  EXPECT_EQ(out.exit_code, 0) << command << "\n" << out.out << out.err;
  return out;
}

void expect_sample_shop(const std::string& out) {
  const Json pages = Json::parse(out);
  ASSERT_TRUE(pages.is_array());
  // The fallback plan takes every link of the first page: twelve cards and the pager.
  EXPECT_EQ(pages.size(), 13u);
  EXPECT_EQ(pages[0]["title"], "Oak Dining Chair");
}

class PackageConsumer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new TempDir("gleanstack-package");
    prefix_ = (work_->path() / "prefix").string();
    run_ok({GLEANSTACK_CMAKE_COMMAND, "--install", testing::build_dir().string(), "--prefix",
            prefix_});
  }
  static void TearDownTestSuite() {
    delete work_;
    work_ = nullptr;
  }

  void SetUp() override {
    GLEANSTACK_REQUIRE_CHROMIUM();
    ASSERT_FALSE(HasFatalFailure());
    shop_.start();
  }

  std::string run_host(const std::string& program) {
    ProgramOutput out =
        run_ok({program, testing::shared_chromium().endpoint(), shop_.url("/index.html")});
    return out.out;
  }

  static inline TempDir* work_ = nullptr;
  static inline std::string prefix_;
  testing::TestServer shop_{GLEANSTACK_SAMPLE_SHOP_DIR};
};

// The README's blocks are built exactly as written, with nothing added: the compiler's own
// default language level applies, so the package alone must carry C++20.
TEST_F(PackageConsumer, FindPackageBuildsTheReadmeExample) {
  const auto project = work_->path() / "cmake-host";
  std::filesystem::create_directories(project);
  testing::write_file(project / "CMakeLists.txt", readme_block("cmake"));
  testing::write_file(project / "my_host.cpp", readme_block("cpp"));
  const std::string build = (project / "build").string();
  run_ok({GLEANSTACK_CMAKE_COMMAND, "-S", project.string(), "-B", build, "-G", "Ninja",
          "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_PREFIX_PATH=" + prefix_},
         kNoOutsideFlags);
  run_ok({GLEANSTACK_CMAKE_COMMAND, "--build", build});
  ASSERT_FALSE(HasFailure());
  expect_sample_shop(run_host(build + "/my_host"));
}

TEST_F(PackageConsumer, PkgConfigBuildsTheReadmeExample) {
  const auto project = work_->path() / "pc-host";
  std::filesystem::create_directories(project);
  testing::write_file(project / "my_host.cpp", readme_block("cpp"));
  const std::string pc_path = "PKG_CONFIG_PATH=" + prefix_ + "/lib/pkgconfig";
  // The .pc file is relocatable: its prefix is where it was installed.
  const ProgramOutput flags =
      run_ok({"/usr/bin/env", pc_path, "pkg-config", "--cflags", "--libs", "gleanstack"});
  ASSERT_NE(flags.out.find("-I" + prefix_), std::string::npos) << flags.out;
  // The README's command line, run by a shell in the program's folder.
  run_ok({"/bin/sh", "-c", "cd \"$0\" && " + readme_block("sh"), project.string()}, {pc_path});
  ASSERT_FALSE(HasFailure());
  expect_sample_shop(run_host((project / "my_host").string()));
}

}  // namespace
}  // namespace gleanstack
