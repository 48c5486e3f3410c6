#pragma once

// The expected services file as a table (services_table.tsv): one row a
// method, services in file order and methods in service order.

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevik::testing {

struct MethodRow {
  std::string service;
  std::string method;
  std::string request;   // full message names
  std::string response;
  std::string verb;      // "" when the method has no HTTP rule
  std::string path;
  std::string body;      // "" or "*"
  bool server_streaming = false;
  bool filter = false;   // the binding's route has a query filter
};

inline std::vector<MethodRow> LoadServicesTable() {
  std::ifstream in(TREVIK_SERVICES_TABLE);
  if (!in) throw std::runtime_error("cannot read " TREVIK_SERVICES_TABLE);
  std::vector<MethodRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cells;
    std::stringstream split(line);
    for (std::string cell; std::getline(split, cell, '\t');) cells.push_back(cell == "-" ? "" : cell);
    if (cells.size() != 9) throw std::runtime_error("bad row: " + line);
    rows.push_back(MethodRow{cells[0], cells[1], cells[2], cells[3], cells[4], cells[5], cells[6],
                             cells[7] == "server", cells[8] == "filter"});
  }
  return rows;
}

inline const std::vector<MethodRow>& ServicesTable() {
  static const std::vector<MethodRow> rows = LoadServicesTable();
  return rows;
}

// The row index of "<Service>.<Method>", or -1.
inline int RowOf(const std::string& service, const std::string& method) {
  const auto& rows = ServicesTable();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].service == service && rows[i].method == method) return static_cast<int>(i);
  }
  return -1;
}

// Whether the services file declares every service and method of the table.
// While message files are still being written, the file holds the services
// (and methods) whose messages exist; each of those must match its row, and
// the whole-file counts wait for the complete file.
inline bool ServicesFileComplete(int services, int methods) {
  return services == 19 && methods == static_cast<int>(ServicesTable().size());
}

}  // namespace trevik::testing
