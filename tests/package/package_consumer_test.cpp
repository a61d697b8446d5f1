// Installs the package into a temporary prefix, builds the README's host example against it
// with find_package and with pkg-config, and runs it on the sample shop.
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

ProgramOutput run_ok(const std::vector<std::string>& argv) {
  ProgramOutput out = run_program(argv, std::chrono::minutes(10));
  EXPECT_EQ(out.exit_code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << "\n"
                              << out.out << out.err;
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

TEST_F(PackageConsumer, FindPackageBuildsTheReadmeExample) {
  const auto project = work_->path() / "cmake-host";
  std::filesystem::create_directories(project);
  testing::write_file(project / "CMakeLists.txt",
                      "cmake_minimum_required(VERSION 3.25)\nproject(host CXX)\n"
                      "set(CMAKE_CXX_STANDARD 20)\n" +
                          readme_block("cmake"));
  testing::write_file(project / "my_host.cpp", readme_block("cpp"));
  const std::string build = (project / "build").string();
  run_ok({GLEANSTACK_CMAKE_COMMAND, "-S", project.string(), "-B", build, "-G", "Ninja",
          "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_PREFIX_PATH=" + prefix_});
  run_ok({GLEANSTACK_CMAKE_COMMAND, "--build", build});
  ASSERT_FALSE(HasFailure());
  expect_sample_shop(run_host(build + "/my_host"));
}

TEST_F(PackageConsumer, PkgConfigGivesTheFlags) {
  const auto project = work_->path() / "pc-host";
  std::filesystem::create_directories(project);
  testing::write_file(project / "my_host.cpp", readme_block("cpp"));
  // The .pc file is relocatable: its prefix is where it was installed.
  const ProgramOutput flags =
      run_ok({"/usr/bin/env", "PKG_CONFIG_PATH=" + prefix_ + "/lib/pkgconfig", "pkg-config",
              "--cflags", "--libs", "gleanstack"});
  ASSERT_NE(flags.out.find("-I" + prefix_), std::string::npos) << flags.out;
  std::vector<std::string> argv = {"/usr/bin/c++", "-std=c++20", "-o",
                                   (project / "my_host").string(),
                                   (project / "my_host.cpp").string()};
  std::string word;
  for (char c : flags.out + " ") {
    if (c == ' ' || c == '\n') {
      if (!word.empty()) argv.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  run_ok(argv);
  ASSERT_FALSE(HasFailure());
  expect_sample_shop(run_host((project / "my_host").string()));
}

}  // namespace
}  // namespace gleanstack
