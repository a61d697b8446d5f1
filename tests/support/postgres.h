// Throwaway PostgreSQL clusters for tests: Debian's server programs, a fresh folder, a free
// loopback port and password (SCRAM) authentication.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace gleanstack::testing {

// Folder of the newest installed PostgreSQL server programs, "" when there are none.
std::string postgres_bin_dir();

// One statement as the server logged it (with log_statement=all).
struct LoggedStatement {
  std::string text;
  std::vector<std::string> parameters;  // as logged: quoted values ('a', '10') or NULL
};

// The statements in a stretch of server log; BEGIN, COMMIT and ROLLBACK included.
std::vector<LoggedStatement> logged_statements(const std::string& log_text);

class PostgresServer {
 public:
  // Makes a cluster (as the "postgres" system user when we are root) and starts its server;
  // `settings` ("name=value") are added to the server's. Throws when it does not come up.
  // Folders of clusters whose test program died are cleaned up first.
  explicit PostgresServer(const std::vector<std::string>& settings = {});
  // Stops the server and removes its folder.
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  // The superuser, who logs in with the password.
  std::string user() const { return "postgres"; }
  const std::string& password() const { return password_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Runs SQL with psql as the superuser; answers the rows, unaligned, fields split by '|'.
  // Throws with psql's message when it fails.
  std::string psql(const std::string& sql, const std::string& database = "postgres");
  // A new, empty database with a unique name starting with `prefix`.
  std::string create_database(const std::string& prefix = "gs");

  // The server's log; statements are in it when the server logs them.
  std::filesystem::path log_path() const { return folder_ / "server.log"; }
  // A place in the log, and what the log holds after it.
  std::size_t log_mark() const;
  std::string log_since(std::size_t mark) const;

  bool running();
  // Fast shutdown: open sessions are ended. The folder stays until destruction.
  void stop();

 private:
  void start(const std::vector<std::string>& settings);

  std::filesystem::path folder_;
  std::string password_;
  int port_ = 0;
  int databases_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

// One server for the whole test program, logging every statement: started on first use,
// stopped with its folder removed when the program ends, killed with the program if it dies.
PostgresServer& shared_postgres();

}  // namespace gleanstack::testing

// Skips the test when the PostgreSQL server programs are missing; under CI=true that is a
// failure instead.
#define GLEANSTACK_REQUIRE_POSTGRES()                                                         \
  do {                                                                                        \
    if (::gleanstack::testing::postgres_bin_dir().empty()) {                                  \
      if (::gleanstack::testing::in_ci()) FAIL() << "the PostgreSQL server is not installed"; \
      GTEST_SKIP() << "the PostgreSQL server is not installed";                               \
    }                                                                                         \
  } while (0)
