// osqueryi-standin: the osquery shell as the perf script drives it. It runs
// one SQL statement through a running osquery process's extension manager
// and prints the rows as a JSON array on standard output; a refused query or
// an unreachable socket prints the reason on standard error and exits 1.

#include <CLI/CLI.hpp>
#include <iostream>
#include <nlohmann/json.hpp>

#include "common/osquery/sdk/manager_client.h"

int main(int argc, char** argv) {
  std::string socket;
  std::string sql;
  double timeout_s = 10;
  CLI::App app{"osquery shell stand-in: runs one query through an osquery extension manager"};
  app.add_option("--socket", socket, "extension-manager socket of the osquery process")->required();
  app.add_option("--json", sql, "the SQL to run; rows are printed as a JSON array")->required();
  app.add_option("--timeout", timeout_s, "seconds to wait for the socket and each call");
  CLI11_PARSE(app, argc, argv);

  namespace sdk = vireth::common::osquery::sdk;
  sdk::ClientOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(timeout_s));
  auto client = sdk::ManagerClient::Open(socket, options);
  if (!client.ok()) {
    std::cerr << client.error().Text() << "\n";
    return 1;
  }
  auto rows = (*client)->QueryRows(sql);
  if (!rows.ok()) {
    std::cerr << rows.error().Text() << "\n";
    return 1;
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : *rows) out.push_back(row);
  std::cout << out.dump() << "\n";
  return 0;
}
