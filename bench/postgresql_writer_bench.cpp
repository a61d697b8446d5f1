// PostgreSQL writer throughput against psycopg2, on the same throwaway server in the same run.
//
// First 100k records of 10 columns, written into a new table without and with de-duplication
// (within the batch and against the table). Then the check against a table that already holds
// rows: batches of which half is stored already, written with de-duplication into tables of
// 100,000 and of 1,000,000 rows, each side into a table of its own filled just before (with
// one INSERT ... SELECT, then vacuumed and analysed, so no side pays for the fill). Last, our time
// over a grid of table rows and batch records, to show how it grows.
//
// The peers (postgresql_peer.py) are what a psycopg2 user would write: execute_values in pages
// of 100 and of 1000 rows, checking the keys with one `key = ANY(%s)` query per page of the same
// size, and, as the limit line, COPY: the keys into a temporary table joined with the target,
// the rows with COPY FROM STDIN, its texts made before its clock starts. Each side times its own
// write in-process, from connecting to the commit. The stored rows of every peer are compared
// with ours (same columns and types, EXCEPT ALL both ways). Installs the peer first when it is
// missing (postgresql_peer_setup.sh).
//
//   cmake --build build --target run_bench_postgresql_writer
//   build/bin/bench_postgresql_writer [records] [repeats] [check-batch-records]
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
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

// One record of ten columns of every kind, for product page `page`.
Json make_record(int i, int page) {
  return {{"sku", 10000000000LL + i},  {"title", "Product " + std::to_string(i) + " 台灯"},
          {"price", 9.99 + i % 100},   {"url", "https://shop.example/p/" + std::to_string(page)},
          {"in_stock", i % 3 != 0},    {"tags", Json::array({"home", "lamp", i % 7})},
          {"rating", (i % 50) / 10.0}, {"brand", "Brand " + std::to_string(i % 20)},
          {"reviews", i % 1000},       {"attrs", {{"color", "red"}, {"size", i % 5}}}};
}

// Every tenth record repeats the address of one five before it.
Json make_records(int count) {
  Json records = Json::array();
  for (int i = 0; i < count; ++i) records.push_back(make_record(i, i % 10 == 9 ? i - 5 : i));
  return records;
}

// Records for a table of `stored` rows (pages 0 to stored - 1): the first half of the batch is
// in the table, the second half is new.
Json make_check_batch(int stored, int count) {
  Json records = Json::array();
  for (int i = 0; i < count; ++i) {
    const int page = stored - count / 2 + i;
    records.push_back(make_record(page, page));
  }
  return records;
}

// The columns that the writer makes from those records, and `rows` rows like make_record's for
// pages 0 to rows - 1.
void make_filled_table(gt::PostgresServer& server, const std::string& db, const std::string& table,
                       int rows) {
  server.psql("DROP TABLE IF EXISTS public." + table + "; CREATE TABLE public." + table +
                  " (id SERIAL PRIMARY KEY, sku BIGINT, title TEXT, price DOUBLE PRECISION, url "
                  "TEXT, in_stock BOOLEAN, tags JSONB, rating DOUBLE PRECISION, brand TEXT, "
                  "reviews BIGINT, attrs JSONB); INSERT INTO public." +
                  table +
                  " (sku, title, price, url, in_stock, tags, rating, brand, reviews, attrs) "
                  "SELECT 10000000000 + g, 'Product ' || g || ' 台灯', 9.99 + g % 100, "
                  "'https://shop.example/p/' || g, g % 3 <> 0, jsonb_build_array('home', "
                  "'lamp', g % 7), (g % 50) / 10.0, 'Brand ' || g % 20, g % 1000, "
                  "jsonb_build_object('color', 'red', 'size', g % 5) FROM generate_series(0, " +
                  std::to_string(rows - 1) + ") AS g",
              db);
  server.psql("VACUUM (ANALYZE) public." + table, db);
}

void write_jsonl(const std::filesystem::path& path, const Json& records) {
  std::ofstream out(path);
  for (const auto& record : records) out << record.dump() << '\n';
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

// One way of writing the batch: ours, or the peer program with its options.
struct Side {
  std::string name;
  std::vector<std::string> peer_options;  // empty: our writer
  std::string table_prefix;
  double best = 1e300;
  std::string last_table;
};

double run_peer(const gt::PostgresServer& server, const std::string& db, const Side& side,
                const std::string& table, bool dedup, const gt::TempDir& tmp,
                const std::filesystem::path& records_file) {
  const auto out = tmp / ("peer-" + table + ".out");
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   GLEANSTACK_BENCH_DIR "/postgresql_peer.py",
                                   "--host=" + server.host(),
                                   "--port=" + std::to_string(server.port()),
                                   "--db=" + db,
                                   "--user=" + server.user(),
                                   "--schema=public",
                                   "--table=" + table,
                                   "--records=" + records_file.string()};
  argv.insert(argv.end(), side.peer_options.begin(), side.peer_options.end());
  if (dedup) argv.push_back("--dedup=url");
  gt::ChildProcess peer(argv, out.string(), {"PGPASSWORD=" + server.password()});
  if (peer.wait_exit(std::chrono::minutes(30)) != 0) {
    throw std::runtime_error("the psycopg2 peer failed: " + gt::read_file(out));
  }
  return std::stod(gt::read_file(out));
}

double write_ours(const gt::PostgresServer& server, const std::string& db, const Json& records,
                  const std::string& table, bool dedup) {
  const gleanstack::config::PostgreSQLConfig settings(server.host(), server.password(), db, table,
                                                      server.port(), server.user());
  gleanstack::writer::PostgreSQLAdapter adapter(settings);
  const auto start = std::chrono::steady_clock::now();
  if (dedup) {
    adapter.write(records, true, "url");
  } else {
    adapter.write(records);
  }
  return seconds_since(start);
}

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// "name type, ..." of a table's columns but its id, by name.
std::string column_list(gt::PostgresServer& server, const std::string& db, const std::string& table,
                        bool with_types) {
  return trim(server.psql("SELECT string_agg(quote_ident(column_name)" +
                              std::string(with_types ? " || ' ' || data_type" : "") +
                              ", ', ' ORDER BY column_name) FROM information_schema.columns "
                              "WHERE table_schema = 'public' AND table_name = '" +
                              table + "' AND column_name <> 'id'",
                          db));
}

// Empty when both tables hold the same rows (ids aside) in columns of the same names and types;
// else what differs.
std::string compare_tables(gt::PostgresServer& server, const std::string& db,
                           const std::string& ours, const std::string& theirs) {
  const std::string typed = column_list(server, db, ours, true);
  const std::string their_typed = column_list(server, db, theirs, true);
  if (typed != their_typed) return "columns differ: (" + typed + ") vs (" + their_typed + ")";
  const std::string columns = column_list(server, db, ours, false);
  const auto except = [&](const std::string& a, const std::string& b) {
    return "(SELECT count(*) FROM (SELECT " + columns + " FROM public." + a +
           " EXCEPT ALL SELECT " + columns + " FROM public." + b + ") d)";
  };
  const std::string counts =
      trim(server.psql("SELECT " + except(ours, theirs) + ", " + except(theirs, ours) +
                           ", (SELECT count(*) FROM public." + ours + ")",
                       db));
  const auto bar = counts.find('|');
  const auto bar2 = counts.find('|', bar + 1);
  const std::string only_ours = counts.substr(0, bar);
  const std::string only_theirs = counts.substr(bar + 1, bar2 - bar - 1);
  if (only_ours == "0" && only_theirs == "0") return "";
  return only_ours + " rows only in ours, " + only_theirs + " only in theirs";
}

// One way of writing, timed for every side.
struct Phase {
  std::string title;
  std::string label;      // in the ratio lines
  std::string table_tag;  // in the table names
  const Json* records;
  std::filesystem::path records_file;
  bool dedup;
  int filled_rows;  // rows in each side's table before its write; 0: a new table
};

void run_phase(gt::PostgresServer& server, const std::string& db, const gt::TempDir& tmp,
               const Phase& phase, int repeats, std::vector<std::string>& ratio_lines) {
  std::vector<Side> sides = {
      {"gleanstack writer", {}, "writer"},
      {"execute_values page 100", {"--method=values", "--page-size=100"}, "values100"},
      {"execute_values page 1000", {"--method=values", "--page-size=1000"}, "values1000"},
      {"COPY (limit)", {"--method=copy"}, "copy"}};
  for (int r = 0; r < repeats; ++r) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(k + static_cast<std::size_t>(r)) % sides.size()];
      const std::string table = side.table_prefix + "_" + phase.table_tag + "_" + std::to_string(r);
      if (phase.filled_rows > 0) make_filled_table(server, db, table, phase.filled_rows);
      const double seconds =
          side.peer_options.empty()
              ? write_ours(server, db, *phase.records, table, phase.dedup)
              : run_peer(server, db, side, table, phase.dedup, tmp, phase.records_file);
      side.best = std::min(side.best, seconds);
      if (!side.last_table.empty()) server.psql("DROP TABLE public." + side.last_table, db);
      side.last_table = table;
    }
  }
  const std::string stored =
      trim(server.psql("SELECT count(*) FROM public." + sides[0].last_table, db));
  const double count = static_cast<double>(phase.records->size());
  std::printf("\n%s: %s rows in the table after the write\n", phase.title.c_str(), stored.c_str());
  std::printf("  %-26s %12s %10s  %s\n", "", "records/s", "seconds", "stored rows vs ours");
  for (const Side& side : sides) {
    std::string check = "-";
    if (!side.peer_options.empty()) {
      const std::string diff = compare_tables(server, db, sides[0].last_table, side.last_table);
      check = diff.empty() ? "equal (EXCEPT ALL both ways)" : "DIFFER: " + diff;
    }
    std::printf("  %-26s %12.0f %10.3f  %s\n", side.name.c_str(), count / side.best, side.best,
                check.c_str());
  }
  for (std::size_t k = 1; k < sides.size(); ++k) {
    char line[256];
    std::snprintf(line, sizeof line, "ratio gleanstack / %-26s %-34s %6.2fx (its seconds / ours)",
                  sides[k].name.c_str(), phase.label.c_str(), sides[k].best / sides[0].best);
    ratio_lines.emplace_back(line);
  }
  for (const Side& side : sides) server.psql("DROP TABLE public." + side.last_table, db);
  std::fflush(stdout);
}

// Our write with de-duplication over a grid of table rows and batch records, half of each batch
// stored: how the time grows.
void run_growth(gt::PostgresServer& server, const std::string& db, int batch, int repeats) {
  const std::vector<int> table_rows = {100000, 1000000};
  const std::vector<int> batches = {batch / 2, batch, batch * 2};
  std::printf(
      "\nour write with de-duplication, half of the batch stored: seconds (best of %d), and "
      "nanoseconds per (table row + batch record)\n  %-16s",
      repeats, "rows \\ records");
  for (const int b : batches) std::printf(" %22d", b);
  std::printf("\n");
  for (const int rows : table_rows) {
    std::printf("  %-16d", rows);
    for (const int b : batches) {
      const Json records = make_check_batch(rows, b);
      double best = 1e300;
      for (int r = 0; r < repeats; ++r) {
        make_filled_table(server, db, "growth", rows);
        best = std::min(best, write_ours(server, db, records, "growth", true));
      }
      std::printf(" %9.3f s %7.0f ns/u", best, best * 1e9 / (rows + b));
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  server.psql("DROP TABLE IF EXISTS public.growth", db);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::stoi(argv[1]) : 100000;
  const int repeats = argc > 2 ? std::stoi(argv[2]) : 3;
  const int check_batch = argc > 3 ? std::stoi(argv[3]) : 20000;
  gt::TempDir tmp("gleanstack-bench-pg");
  if (!install_peer(tmp)) return 1;
  gleanstack::logging::package_backend()->set_level(spdlog::level::warn);

  gt::PostgresServer server;
  const std::string db = server.create_database("bench");
  const Json records = make_records(count);
  write_jsonl(tmp / "records.jsonl", records);

  std::printf(
      "PostgreSQL on 127.0.0.1:%d, best of %d; sides take turns, the order rotating; the peers "
      "check keys with one key = ANY(%%s) per page of their page size, the limit line with a "
      "temporary table of keys joined\n",
      server.port(), repeats);
  std::vector<std::string> ratio_lines;
  try {
    run_phase(server, db, tmp,
              {std::to_string(count) + " records into a new table, without de-duplication",
               "new table, without de-dup", "plain", &records, tmp / "records.jsonl", false, 0},
              repeats, ratio_lines);
    run_phase(server, db, tmp,
              {std::to_string(count) + " records into a new table, with de-duplication",
               "new table, with de-dup", "dedup", &records, tmp / "records.jsonl", true, 0},
              repeats, ratio_lines);
    for (const int rows : {100000, 1000000}) {
      const Json batch = make_check_batch(rows, check_batch);
      const auto file = tmp / ("check-" + std::to_string(rows) + ".jsonl");
      write_jsonl(file, batch);
      run_phase(server, db, tmp,
                {std::to_string(check_batch) + " records, half of them stored, into a table of " +
                     std::to_string(rows) + " rows, with de-duplication",
                 "table of " + std::to_string(rows) + " rows, de-dup",
                 "rows" + std::to_string(rows), &batch, file, true, rows},
                repeats, ratio_lines);
    }
    run_growth(server, db, check_batch, repeats);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  std::printf("\n");
  for (const auto& line : ratio_lines) std::printf("%s\n", line.c_str());
  return 0;
}
