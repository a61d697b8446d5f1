// A plain libpq client for tests: looks at what the writer and the cache left in the server.
#pragma once

#include <libpq-fe.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/postgres.h"

namespace gleanstack::testing {

using Cell = std::optional<std::string>;  // a value in text form; none for NULL
using Row = std::vector<Cell>;

class PqTestClient {
 public:
  PqTestClient(const PostgresServer& server, const std::string& database) {
    const std::string port = std::to_string(server.port());
    const std::string host = server.host();
    const std::string user = server.user();
    const char* keys[] = {"host", "port", "dbname", "user", "password", "client_encoding", nullptr};
    const char* values[] = {
        host.c_str(), port.c_str(), database.c_str(), user.c_str(), server.password().c_str(),
        "UTF8",       nullptr};
    conn_ = PQconnectdbParams(keys, values, 0);
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string message = PQerrorMessage(conn_);
      PQfinish(conn_);
      throw std::runtime_error(message);
    }
  }
  ~PqTestClient() { PQfinish(conn_); }
  PqTestClient(const PqTestClient&) = delete;
  PqTestClient& operator=(const PqTestClient&) = delete;

  // Runs one statement (autocommit) with text parameters; answers its rows.
  std::vector<Row> query(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* result = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0);
    const auto status = PQresultStatus(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      std::string message = PQresultErrorMessage(result);
      PQclear(result);
      throw std::runtime_error(sql + ": " + message);
    }
    std::vector<Row> rows;
    for (int r = 0; r < PQntuples(result); ++r) {
      Row row;
      for (int c = 0; c < PQnfields(result); ++c) {
        if (PQgetisnull(result, r, c)) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(std::string(PQgetvalue(result, r, c),
                                       static_cast<std::size_t>(PQgetlength(result, r, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    PQclear(result);
    return rows;
  }

  void exec(const std::string& sql) { query(sql); }

  // The first value of the first row.
  Cell value(const std::string& sql, const std::vector<std::string>& params = {}) {
    const auto rows = query(sql, params);
    if (rows.empty() || rows.front().empty()) return std::nullopt;
    return rows.front().front();
  }

  // (name, data type) of a table's columns in their order.
  std::vector<std::pair<std::string, std::string>> columns(const std::string& schema,
                                                           const std::string& table) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& row :
         query("SELECT column_name, data_type FROM information_schema.columns WHERE table_schema = "
               "$1 AND table_name = $2 ORDER BY ordinal_position",
               {schema, table})) {
      out.emplace_back(*row[0], *row[1]);
    }
    return out;
  }

  // The backend's process id.
  int backend_pid() const { return PQbackendPID(conn_); }

 private:
  PGconn* conn_ = nullptr;
};

}  // namespace gleanstack::testing
