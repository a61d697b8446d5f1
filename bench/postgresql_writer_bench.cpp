// PostgreSQL writer throughput against psycopg2's execute_values (page size 100), the usual way
// of writing such batches, on the same throwaway server in the same run: 100k records of 10
// columns, written with and without de-duplication. Installs the peer first when it is missing
// (postgresql_peer_setup.sh).
//
//   cmake --build build --target run_bench_postgresql_writer
//   build/bin/bench_postgresql_writer [records] [repeats]
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "gleanstack/config/storage_settings.h"
#include "gleanstack/core/json.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/writer/adapters/postgresql.h"
#include "tests/support/postgres.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using gleanstack::Json;
namespace gt = gleanstack::testing;

// Ten columns of every kind; every tenth record repeats the address of one five before it.
Json make_records(int count) {
  Json records = Json::array();
  for (int i = 0; i < count; ++i) {
    const int page = i % 10 == 9 ? i - 5 : i;
    records.push_back({{"sku", 10000000000LL + i},
                       {"title", "Product " + std::to_string(i) + " 台灯"},
                       {"price", 9.99 + i % 100},
                       {"url", "https://shop.example/p/" + std::to_string(page)},
                       {"in_stock", i % 3 != 0},
                       {"tags", Json::array({"home", "lamp", i % 7})},
                       {"rating", (i % 50) / 10.0},
                       {"brand", "Brand " + std::to_string(i % 20)},
                       {"reviews", i % 1000},
                       {"attrs", {{"color", "red"}, {"size", i % 5}}}});
  }
  return records;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool install_peer(const gt::TempDir& tmp) {
  const auto log = tmp / "setup.log";
  gt::ChildProcess setup({"/bin/bash", GLEANSTACK_BENCH_DIR "/postgresql_peer_setup.sh"},
                         log.string());
  if (setup.wait_exit(std::chrono::minutes(10)) == 0) return true;
  std::cerr << "could not install python3-psycopg2:\n" << gt::read_file(log);
  return false;
}

double run_peer(const gt::PostgresServer& server, const std::string& db, const std::string& table,
                bool dedup, const gt::TempDir& tmp) {
  const auto out = tmp / ("peer-" + table + ".out");
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   GLEANSTACK_BENCH_DIR "/postgresql_peer.py",
                                   "--host=" + server.host(),
                                   "--port=" + std::to_string(server.port()),
                                   "--db=" + db,
                                   "--user=" + server.user(),
                                   "--schema=public",
                                   "--table=" + table,
                                   "--records=" + (tmp / "records.jsonl").string()};
  if (dedup) argv.push_back("--dedup=url");
  gt::ChildProcess peer(argv, out.string(), {"PGPASSWORD=" + server.password()});
  if (peer.wait_exit(std::chrono::minutes(30)) != 0) {
    throw std::runtime_error("the psycopg2 peer failed: " + gt::read_file(out));
  }
  return std::stod(gt::read_file(out));
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::stoi(argv[1]) : 100000;
  const int repeats = argc > 2 ? std::stoi(argv[2]) : 3;
  gt::TempDir tmp("gleanstack-bench-pg");
  if (!install_peer(tmp)) return 1;
  gleanstack::logging::package_backend()->set_level(spdlog::level::warn);

  gt::PostgresServer server;
  const std::string db = server.create_database("bench");
  const Json records = make_records(count);
  {
    std::ofstream out(tmp / "records.jsonl");
    for (const auto& record : records) out << record.dump() << '\n';
  }

  std::printf("%d records of 10 columns, PostgreSQL on 127.0.0.1:%d, best of %d\n", count,
              server.port(), repeats);
  std::printf("%-22s %14s %14s %8s\n", "", "writer rows/s", "psycopg2 rows/s", "ratio");
  for (const bool dedup : {false, true}) {
    double writer_best = 1e300;
    double peer_best = 1e300;
    std::int64_t written = 0;
    for (int r = 0; r < repeats; ++r) {
      const std::string suffix = (dedup ? "_dedup_" : "_plain_") + std::to_string(r);
      const gleanstack::config::PostgreSQLConfig settings(
          server.host(), server.password(), db, "writer" + suffix, server.port(), server.user());
      gleanstack::writer::PostgreSQLAdapter adapter(settings);
      const auto start = std::chrono::steady_clock::now();
      written = dedup ? adapter.write(records, true, "url") : adapter.write(records);
      writer_best = std::min(writer_best, seconds_since(start));
      peer_best = std::min(peer_best, run_peer(server, db, "peer" + suffix, dedup, tmp));
    }
    const double writer_rate = count / writer_best;
    const double peer_rate = count / peer_best;
    std::printf("%-22s %14.0f %14.0f %7.2fx   (%lld rows stored)\n",
                dedup ? "with de-duplication" : "without de-duplication", writer_rate, peer_rate,
                writer_rate / peer_rate, static_cast<long long>(written));
  }
  return 0;
}
