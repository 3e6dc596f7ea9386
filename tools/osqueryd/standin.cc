/*
 * Stands in for the osquery daemon: it listens on a Unix socket speaking the Thrift
 * ExtensionManager protocol, accepts extension registrations, and exposes registered and built-in
 * tables to SQLite through a virtual-table module whose scans call back into the extension that
 * owns the table. A Daemon object holds the shared registry under one mutex, and each table change
 * bumps a generation number so every serving thread rebuilds its own in-memory SQLite connection.
 * A Watcher thread health-checks extensions. Run first waits for the required extensions, then
 * drives a Scheduler that loads config from a config plugin, runs one-off and scheduled queries,
 * forwards results and status logs to a logger plugin and exchanges distributed queries. Every
 * observable step is reported as one JSON line on standard output, and at exit the extensions are
 * asked to shut down and all sockets are deleted.
 */
#include "tools/osqueryd/standin.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thrift/TOutput.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "common/osquery/thrift/Extension.h"
#include "common/osquery/thrift/ExtensionManager.h"

namespace vireth::tools::osqueryd {

namespace gen = ::vireth::common::osquery::thrift;
using ::apache::thrift::protocol::TBinaryProtocol;
using ::apache::thrift::transport::TBufferedTransport;
using ::apache::thrift::transport::TSocket;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

using Row = std::map<std::string, std::string>;
using Rows = std::vector<Row>;

namespace {

// Reported as the version in osquery_info and in the "core" row of osquery_extensions.
constexpr const char* kVersion = "5.12.1";

// ---------------------------------------------------------------------------
// Output: one JSON object per line on standard output.

std::mutex g_out_mu;  // guards standard output
// Writes each event as a single line under g_out_mu, so lines from the server, watcher and main
// threads never interleave. std::endl flushes after every event, so a reader sees it at once. Emit
// is also called while Daemon::mu_ is held, so the lock order is always mu_ then g_out_mu.
void Emit(const ojson& event) {
  std::lock_guard<std::mutex> lock(g_out_mu);
  std::cout << event.dump() << std::endl;
}

// Converts seconds to whole milliseconds, truncating, with a floor of 1. For example 2.5 gives
// 2500, while 0.0004, 0 or a negative value all give 1, so every timeout and wait built from it is
// at least 1 ms.
int Millis(double s) { return std::max(1, static_cast<int>(s * 1000)); }

// ---------------------------------------------------------------------------
// Tables.

struct ColumnDef {
  std::string name;
  std::string type;  // as registered; unknown types become "UNKNOWN"
  // Bit set of the flags declared below, parsed as decimal from the route's "op" text; 0 means no
  // flags.
  uint32_t options = 0;
};

// Column option bits. Forwarded treats kIndex, kRequired and kAdditional as indexed, and VtConnect
// declares kHidden columns HIDDEN.
enum : uint32_t { kIndex = 1, kRequired = 2, kAdditional = 4, kOptimized = 8, kHidden = 16 };

struct TableDef;
using LocalGenerate = std::function<Rows(const ojson& context)>;

// One table the SQL engine can attach. A table with a local generator is answered in-process; any
// other table is answered by calling its owner extension.
struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  int64_t owner = 0;  // extension uuid; 0 for the stand-in's own tables
  // When set, VtFilter calls this instead of an extension; only the built-in tables set it.
  LocalGenerate local;
};

// osqueryd's configuration accepts booleans written as JSON booleans or as
// the texts "true"/"false" (and numbers, nonzero meaning true).
bool ConfigBool(const nlohmann::json& v, bool fallback) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string t = v.get<std::string>();
    // Case is folded first, so "TRUE" and "False" are accepted. Any other text, such as "yes", and
    // any null, array or object yield the fallback.
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "true" || t == "1") return true;
    if (t == "false" || t == "0") return false;
  }
  return fallback;
}

// Keeps a type only when it matches a listed name exactly, case included, so "text" or "VARCHAR"
// becomes "UNKNOWN". VtConnect declares UNKNOWN columns as TEXT, and VtColumn returns their values
// as text.
std::string NormaliseType(const std::string& t) {
  static const std::set<std::string> known = {"TEXT",   "INTEGER", "BIGINT", "UNSIGNED BIGINT",
                                              "DOUBLE", "BLOB"};
  return known.count(t) ? t : "UNKNOWN";
}

// ---------------------------------------------------------------------------
// The stand-in's state.

struct Extension {
  // Key in Daemon::extensions_ and the suffix of the extension's socket path.
  int64_t uuid = 0;
  gen::InternalExtensionInfo info;
  gen::ExtensionRegistry registry;
  // "<manager socket>.<uuid>", the path the extension is expected to serve on.
  std::string socket;
  bool checked = false;  // passed its first health check
  // Start of the grace period the Watcher allows for the socket to appear.
  std::chrono::steady_clock::time_point registered_at;
};

class Daemon;
// Lets the SQLite callbacks, which receive no Daemon pointer, reach the registry. Run sets it
// before the server starts and clears it before returning.
Daemon* g_daemon = nullptr;

// Shared registry of extensions, tables and queued status logs. The server, watcher and main
// threads all reach it through its locking methods, and it also performs the outgoing Thrift calls
// to extensions.
class Daemon {
 public:
  // A positive first_uuid switches uuid assignment from random to sequential. AddLocalTables runs
  // here, before any other thread exists, which is why it fills tables_ without taking mu_.
  explicit Daemon(Options o) : opts_(std::move(o)) {
    if (opts_.first_uuid > 0) next_uuid_ = opts_.first_uuid;
    start_time_ = Now();
    AddLocalTables();
  }

  const Options& opts() const { return opts_; }

  int64_t Now() const {
    // With fixed_time set, every time taken through Now is that constant, which makes the output
    // repeatable: table rows, start_time, status logs and result headers.
    if (opts_.fixed_time) return *opts_.fixed_time;
    return static_cast<int64_t>(std::time(nullptr));
  }

  // -- registry -------------------------------------------------------------

  gen::ExtensionStatus Register(const gen::InternalExtensionInfo& info,
                                const gen::ExtensionRegistry& registry) {
    // Registry names an extension may offer; any other top-level key makes the whole registration
    // fail.
    static const std::set<std::string> registries = {"table",
                                                     "config",
                                                     "logger",
                                                     "distributed",
                                                     "sql",
                                                     "config_parser",
                                                     "database",
                                                     "enroll",
                                                     "event_publisher",
                                                     "event_subscriber",
                                                     "numeric_monitoring"};
    gen::ExtensionStatus st;
    st.code = 1;
    st.uuid = 0;
    // All checks run under mu_ and before any state changes. A rejected registration therefore
    // leaves nothing behind, and two concurrent registrations cannot both claim the same item.
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [uuid, ext] : extensions_) {
      if (ext.info.name == info.name) {
        st.message = "Duplicate extension registered";
        return st;
      }
    }
    // An empty sdk_version skips this check. Versions compare number by number: "1.7.6" is
    // refused, while "1.7.7" and "1.10.0" pass. "1.7" reads as [1,7], which sorts before [1,7,7],
    // so it is refused.
    if (!info.sdk_version.empty() && VersionLess(info.sdk_version, "1.7.7")) {
      st.message = "Incompatible extension SDK version";
      return st;
    }
    for (const auto& [reg, items] : registry) {
      if (!registries.count(reg)) {
        st.message = "Failed adding registry: Unknown registry: " + reg;
        return st;
      }
      for (const auto& [item, routes] : items) {
        // ItemTaken also counts the built-in tables and the built-in plugin names. An extension
        // therefore cannot register a table named "time" or a logger named "filesystem".
        if (ItemTaken(reg, item)) {
          st.message = "Failed adding registry: Registry item " + item +
                       " conflicts with another item of the same name.";
          return st;
        }
        if (reg == "table") {
          if (routes.empty()) {
            st.message = "Failed adding registry: Invalid route info";
            return st;
          }
          // Every table route needs an "id" key, and a table with no routes at all is also
          // refused.
          for (const auto& r : routes) {
            if (!r.count("id")) {
              st.message = "Failed adding registry: Invalid route info";
              return st;
            }
          }
        }
      }
    }
    Extension ext;
    ext.uuid = NewUuidLocked();
    ext.info = info;
    ext.registry = registry;
    // For example, manager "/tmp/osq.sock" and uuid 3 give "/tmp/osq.sock.3". RemoveSockets later
    // deletes such files by the same "<manager>.*" pattern.
    ext.socket = opts_.socket + "." + std::to_string(ext.uuid);
    ext.registered_at = std::chrono::steady_clock::now();
    extensions_[ext.uuid] = ext;
    auto treg = registry.find("table");
    if (treg != registry.end()) {
      for (const auto& [item, routes] : treg->second) {
        auto def = std::make_shared<TableDef>();
        def->name = item;
        def->owner = ext.uuid;
        // Only routes whose id is "column" become columns, kept in route order. Name and type
        // default to empty text, so a missing type becomes UNKNOWN. op is read as decimal, and
        // unreadable text yields 0.
        for (const auto& r : routes) {
          auto id = r.find("id");
          if (id == r.end() || id->second != "column") continue;
          ColumnDef c;
          c.name = r.count("name") ? r.at("name") : "";
          c.type = NormaliseType(r.count("type") ? r.at("type") : "");
          if (r.count("op"))
            c.options = static_cast<uint32_t>(std::strtoul(r.at("op").c_str(), nullptr, 10));
          def->columns.push_back(c);
        }
        tables_[item] = def;
      }
    }
    // Changing the generation makes each serving thread rebuild its SQLite connection on its next
    // query, which makes the new tables visible.
    ++generation_;
    st.code = 0;
    st.message = "OK";
    st.uuid = ext.uuid;
    // The event reports the extension's name, version and uuid, plus each registry it offered with
    // the names of its items.
    ojson ev = {{"event", "registered"},
                {"name", info.name},
                {"version", info.version},
                {"uuid", ext.uuid}};
    ojson regs = ojson::object();
    for (const auto& [reg, items] : registry) {
      ojson names = ojson::array();
      for (const auto& [item, routes] : items) names.push_back(item);
      regs[reg] = names;
    }
    ev["registry"] = regs;
    Emit(ev);
    // Also queued as a severity-0 status log, which RelayStatus later forwards to the logger.
    StatusLogLocked(0, "Extension registered: " + info.name);
    return st;
  }

  // An unknown uuid returns code 1. A known one is removed together with its tables. The returned
  // uuid is 0 in both cases.
  gen::ExtensionStatus Deregister(int64_t uuid) {
    gen::ExtensionStatus st;
    std::lock_guard<std::mutex> lock(mu_);
    if (!extensions_.count(uuid)) {
      st.code = 1;
      st.message = "No extension UUID found";
      st.uuid = 0;
      return st;
    }
    RemoveLocked(uuid, "deregistered");
    st.code = 0;
    st.message = "OK";
    st.uuid = 0;
    return st;
  }

  gen::InternalExtensionList ExtensionList() {
    gen::InternalExtensionList out;
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [uuid, ext] : extensions_) out[uuid] = ext.info;
    return out;
  }

  // Answers option lookups from the daemon's own settings; every entry has an empty default_value.
  // Unset plugin names are reported as "filesystem" or "tls". disable_distributed is "true"
  // exactly when no distributed plugin was given. Timeouts are rendered by std::to_string, so 3.0
  // becomes "3.000000".
  gen::InternalOptionList OptionList() {
    gen::InternalOptionList out;
    auto add = [&](const std::string& name, const std::string& value, const std::string& type) {
      gen::InternalOptionInfo o;
      o.value = value;
      o.default_value = "";
      o.type = type;
      out[name] = o;
    };
    add("config_plugin", opts_.config_plugin.empty() ? "filesystem" : opts_.config_plugin,
        "string");
    add("logger_plugin", opts_.logger_plugin.empty() ? "filesystem" : opts_.logger_plugin,
        "string");
    add("distributed_plugin", opts_.distributed_plugin.empty() ? "tls" : opts_.distributed_plugin,
        "string");
    add("disable_distributed", opts_.distributed_plugin.empty() ? "true" : "false", "bool");
    add("extensions_socket", opts_.socket, "string");
    add("extensions_timeout", std::to_string(opts_.timeout_s), "string");
    add("extensions_interval", std::to_string(opts_.interval_s), "string");
    return out;
  }

  // The uuid of the live extension that offers registry item `item`.
  std::optional<int64_t> OwnerOf(const std::string& reg, const std::string& item) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [uuid, ext] : extensions_) {
      auto r = ext.registry.find(reg);
      // Registration refuses duplicate items, so at most one live extension matches. The result is
      // nullopt when none does, which includes the built-in plugin names, since no extension owns
      // them.
      if (r != ext.registry.end() && r->second.count(item)) return uuid;
    }
    return std::nullopt;
  }

  // Returns a copy taken under mu_, so callers can use it after the lock is released, even though
  // the extension may have been removed meanwhile.
  std::optional<Extension> Find(int64_t uuid) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = extensions_.find(uuid);
    if (it == extensions_.end()) return std::nullopt;
    return it->second;
  }

  bool HasExtensionNamed(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [uuid, ext] : extensions_) {
      if (ext.info.name == name) return true;
    }
    return false;
  }

  std::optional<int64_t> UuidOf(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [uuid, ext] : extensions_) {
      if (ext.info.name == name) return uuid;
    }
    return std::nullopt;
  }

  // Snapshot of the uuids in ascending order. Callers look each one up again with Find, because it
  // may be removed before they reach it.
  std::vector<int64_t> Uuids() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<int64_t> out;
    for (const auto& [uuid, ext] : extensions_) out.push_back(uuid);
    return out;
  }

  void Remove(int64_t uuid, const std::string& why) {
    std::lock_guard<std::mutex> lock(mu_);
    RemoveLocked(uuid, why);
  }

  void MarkChecked(int64_t uuid) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = extensions_.find(uuid);
    // Only the first successful check emits "healthy"; later calls do nothing.
    if (it != extensions_.end() && !it->second.checked) {
      it->second.checked = true;
      Emit(ojson{{"event", "healthy"}, {"name", it->second.info.name}, {"uuid", uuid}});
    }
  }

  // The tables as the SQL engine sees them, and their generation.
  std::pair<std::map<std::string, std::shared_ptr<TableDef>>, uint64_t> Tables() {
    // Copies the map of shared pointers, so a TableDef stays alive for any connection still using
    // it even after its extension is removed.
    std::lock_guard<std::mutex> lock(mu_);
    return {tables_, generation_};
  }

  // -- calls into extensions -------------------------------------------------

  // osqueryd's way: check the socket, connect and ping, close, then call on a
  // new connection.
  gen::ExtensionResponse CallExtension(int64_t uuid, const std::string& reg,
                                       const std::string& item, const Row& request) {
    // The response starts as a failure; only a successful call overwrites it.
    gen::ExtensionResponse resp;
    resp.status.code = 1;
    // Works on a copy of the extension record, so mu_ is not held during the socket calls that
    // follow.
    auto ext = Find(uuid);
    if (!ext) {
      resp.status.message = "Extension not found";
      return resp;
    }
    // An extension creates its socket only after registering (the socket name
    // carries the uuid it is given), so a call that follows registration at
    // once may find no socket yet; allow it a moment, as the watcher would.
    for (int i = 0; i < 200 && ::access(ext->socket.c_str(), W_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The loop above waits at most 200 × 10 ms, about 2 seconds.
    if (::access(ext->socket.c_str(), W_OK) != 0) {
      resp.status.message = "Extension socket not available: " + ext->socket;
      return resp;
    }
    try {
      {
        // The ping gets at most 10 seconds. Its returned status is not inspected, so only a
        // connection or protocol exception stops the call here.
        auto c = Connect(ext->socket, std::min(opts_.call_timeout_s, 10.0));
        gen::ExtensionStatus st;
        c.client->ping(st);
        c.transport->close();
      }
      // The real call gets the full call_timeout_s on a new connection. Any exception is turned
      // into a code-1 response with no rows.
      auto c = Connect(ext->socket, opts_.call_timeout_s);
      c.client->call(resp, reg, item, request);
      c.transport->close();
    } catch (const std::exception& e) {
      resp = gen::ExtensionResponse();
      resp.status.code = 1;
      resp.status.message = std::string("Extension call failed: ") + e.what();
    }
    return resp;
  }

  // Counts as healthy unless the ping throws or returns code 1; any other code means alive.
  bool PingExtension(const std::string& path, double timeout_s) {
    try {
      auto c = Connect(path, timeout_s);
      gen::ExtensionStatus st;
      c.client->ping(st);
      c.transport->close();
      return st.code != 1;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Fire-and-forget with a 2-second timeout, used once per extension at exit.
  void SendShutdown(int64_t uuid) {
    auto ext = Find(uuid);
    if (!ext) return;
    try {
      auto c = Connect(ext->socket, 2);
      c.client->shutdown();
      c.transport->close();
    } catch (const std::exception&) {
      // osqueryd ignores errors here
    }
  }

  struct Conn {
    std::shared_ptr<TBufferedTransport> transport;
    std::unique_ptr<gen::ExtensionClient> client;
  };
  // open() connects at once and throws if the path cannot be reached, so each caller wraps Connect
  // in a try block. The Conn holds both the transport and the client, whose protocol holds the
  // transport, which keeps the whole chain alive until it goes out of scope.
  static Conn Connect(const std::string& path, double timeout_s) {
    auto sock = std::make_shared<TSocket>(path);
    sock->setConnTimeout(Millis(timeout_s));
    sock->setRecvTimeout(Millis(timeout_s));
    sock->setSendTimeout(Millis(timeout_s));
    Conn c;
    c.transport = std::make_shared<TBufferedTransport>(sock);
    c.transport->open();
    c.client =
        std::make_unique<gen::ExtensionClient>(std::make_shared<TBinaryProtocol>(c.transport));
    return c;
  }

  // -- status logs ------------------------------------------------------------

  void StatusLog(int severity, const std::string& message) {
    std::lock_guard<std::mutex> lock(mu_);
    StatusLogLocked(severity, message);
  }

  // Swaps the buffer out, so each log is handed over only once.
  std::vector<ojson> TakeStatusLogs() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<ojson> out;
    out.swap(status_logs_);
    return out;
  }

  // Renders in UTC whatever the local zone is. %e pads the day with a space, so 0 gives "Thu Jan
  // 1 00:00:00 1970 UTC".
  std::string CalendarTime(int64_t t) const {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof(buf), "%a %b %e %H:%M:%S %Y UTC", &tm);
    return buf;
  }

  int64_t start_time() const { return start_time_; }

 private:
  // Splits on dots and reads each part with strtol, so non-numeric parts count as 0 and a trailing
  // dot adds a 0 part. The parts then compare lexicographically, with a shorter prefix sorting
  // first.
  static bool VersionLess(const std::string& a, const std::string& b) {
    auto parts = [](const std::string& v) {
      std::vector<long> out;
      size_t i = 0;
      while (i <= v.size()) {
        size_t j = v.find('.', i);
        if (j == std::string::npos) j = v.size();
        out.push_back(std::strtol(v.substr(i, j - i).c_str(), nullptr, 10));
        i = j + 1;
      }
      return out;
    };
    auto pa = parts(a), pb = parts(b);
    return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
  }

  bool ItemTaken(const std::string& reg, const std::string& item) {
    // tables_ includes the built-in tables, so their names are taken from the start.
    if (reg == "table" && tables_.count(item)) return true;
    if ((reg == "logger" || reg == "config") && item == "filesystem") return true;
    if (reg == "distributed" && item == "tls") return true;
    for (const auto& [uuid, ext] : extensions_) {
      auto r = ext.registry.find(reg);
      if (r != ext.registry.end() && r->second.count(item)) return true;
    }
    return false;
  }

  // In sequential mode (first_uuid > 0) this hands out the next free number: if next is 5 and 5 is
  // live, it returns 6 and leaves next at 7. Otherwise it draws random values in 1..65535 until
  // one is not in use.
  int64_t NewUuidLocked() {
    if (next_uuid_ > 0) {
      while (extensions_.count(next_uuid_)) ++next_uuid_;
      return next_uuid_++;
    }
    std::uniform_int_distribution<int64_t> d(1, 65535);
    while (true) {
      int64_t u = d(rng_);
      if (!extensions_.count(u)) return u;
    }
  }

  // Does nothing for an unknown uuid, so when the Watcher and Deregister both try to remove the
  // same extension, only one "removed" event is emitted.
  void RemoveLocked(int64_t uuid, const std::string& why) {
    auto it = extensions_.find(uuid);
    if (it == extensions_.end()) return;
    // Drops every table the extension registered before the generation bump, so rebuilt
    // connections no longer attach them.
    for (auto t = tables_.begin(); t != tables_.end();) {
      if (t->second->owner == uuid) {
        t = tables_.erase(t);
      } else {
        ++t;
      }
    }
    ++generation_;
    Emit(ojson{{"event", "removed"}, {"name", it->second.info.name}, {"uuid", uuid}, {"why", why}});
    StatusLogLocked(1, "Extension removed: " + it->second.info.name + " (" + why + ")");
    // Erased last, because the event and log above read the name through the iterator.
    extensions_.erase(it);
  }

  // Fields are s severity, f file, i line (always 0), m message, h host identifier, c calendar
  // time and u unix time. This file uses severity 0 for registrations, 1 for removals and 2 for
  // failed scheduled queries.
  void StatusLogLocked(int severity, const std::string& message) {
    int64_t now = Now();
    status_logs_.push_back(ojson{{"s", severity},
                                 {"f", "standin.cc"},
                                 {"i", 0},
                                 {"m", message},
                                 {"h", opts_.host_identifier},
                                 {"c", CalendarTime(now)},
                                 {"u", now}});
  }

  void AddLocalTables();

  Options opts_;
  int64_t start_time_ = 0;
  std::mutex mu_;  // guards everything below
  std::map<int64_t, Extension> extensions_;
  std::map<std::string, std::shared_ptr<TableDef>> tables_;
  // Starts at 1 while each ThreadDb starts at 0, so the first query on every thread builds its
  // connection.
  uint64_t generation_ = 1;
  // 0 selects random uuids; set from first_uuid.
  int64_t next_uuid_ = 0;
  std::mt19937_64 rng_{std::random_device{}()};
  // Records waiting for RelayStatus; the buffer grows until they are taken.
  std::vector<ojson> status_logs_;
};

// Adds the built-in tables, which have in-process generators and owner 0.
void Daemon::AddLocalTables() {
  auto time_table = std::make_shared<TableDef>();
  time_table->name = "time";
  for (const char* c : {"weekday", "timezone", "local_timezone", "datetime", "iso_8601"}) {
    time_table->columns.push_back({c, "TEXT", 0});
  }
  for (const char* c : {"year", "month", "day", "hour", "minutes", "seconds"}) {
    time_table->columns.push_back({c, "INTEGER", 0});
  }
  time_table->columns.push_back({"unix_time", "BIGINT", 0});
  // Produces one row computed from Now() in UTC, so both timezone columns are always "UTC" and the
  // row is fixed when fixed_time is set. datetime and iso_8601 carry the same text, for example
  // "1970-01-01T00:00:00Z".
  time_table->local = [this](const ojson&) {
    std::time_t t = static_cast<std::time_t>(Now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    Row r;
    std::strftime(buf, sizeof(buf), "%A", &tm);
    r["weekday"] = buf;
    r["timezone"] = "UTC";
    r["local_timezone"] = "UTC";
    std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    r["datetime"] = buf;
    r["iso_8601"] = buf;
    r["year"] = std::to_string(tm.tm_year + 1900);
    r["month"] = std::to_string(tm.tm_mon + 1);
    r["day"] = std::to_string(tm.tm_mday);
    r["hour"] = std::to_string(tm.tm_hour);
    r["minutes"] = std::to_string(tm.tm_min);
    r["seconds"] = std::to_string(tm.tm_sec);
    r["unix_time"] = std::to_string(static_cast<int64_t>(t));
    return Rows{r};
  };
  tables_["time"] = time_table;

  auto info = std::make_shared<TableDef>();
  info->name = "osquery_info";
  for (const char* c : {"uuid", "instance_id", "version", "config_hash", "build_platform",
                        "build_distro", "extensions"}) {
    info->columns.push_back({c, "TEXT", 0});
  }
  info->columns.push_back({"pid", "INTEGER", 0});
  info->columns.push_back({"config_valid", "INTEGER", 0});
  info->columns.push_back({"start_time", "INTEGER", 0});
  info->columns.push_back({"watcher", "INTEGER", 0});
  // Returns fixed identifiers and platform text. start_time is the Daemon's construction time from
  // Now(), and watcher is "-1".
  info->local = [this](const ojson&) {
    Row r;
    r["pid"] = std::to_string(::getpid());
    r["uuid"] = "00000000-0000-0000-0000-000000000000";
    r["instance_id"] = "00000000-0000-0000-0000-000000000001";
    r["version"] = kVersion;
    r["config_hash"] = "";
    r["config_valid"] = "1";
    r["extensions"] = "active";
    r["build_platform"] = "linux";
    r["build_distro"] = "standin";
    r["start_time"] = std::to_string(start_time_);
    r["watcher"] = "-1";
    return Rows{r};
  };
  tables_["osquery_info"] = info;

  auto exts = std::make_shared<TableDef>();
  exts->name = "osquery_extensions";
  exts->columns = {{"uuid", "BIGINT", 0},      {"name", "TEXT", 0}, {"version", "TEXT", 0},
                   {"sdk_version", "TEXT", 0}, {"path", "TEXT", 0}, {"type", "TEXT", 0}};
  exts->local = [this](const ojson&) {
    Rows rows;
    rows.push_back(Row{{"uuid", "0"},
                       {"name", "core"},
                       {"version", kVersion},
                       {"sdk_version", "0.0.0"},
                       {"path", opts_.socket},
                       {"type", "core"}});
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [uuid, ext] : extensions_) {
      rows.push_back(Row{{"uuid", std::to_string(uuid)},
                         {"name", ext.info.name},
                         {"version", ext.info.version},
                         {"sdk_version", ext.info.min_sdk_version},
                         {"path", ext.socket},
                         {"type", "extension"}});
    }
    return rows;
  };
  tables_["osquery_extensions"] = exts;
}

// ---------------------------------------------------------------------------
// SQLite virtual tables.

struct DbState {
  // The table map passed to SQLite as the module's aux pointer. Each ThreadDb owns one and keeps
  // it alive for as long as its connection exists.
  std::map<std::string, std::shared_ptr<TableDef>> tables;
};

// base must stay the first member: SQLite hands back &base, and the callbacks cast it back to
// VTab.
struct VTab {
  sqlite3_vtab base;
  std::shared_ptr<TableDef> def;
};

// base must stay the first member for the same cast back from sqlite3_vtab_cursor.
struct Cursor {
  sqlite3_vtab_cursor base;
  // Rows fetched by the last VtFilter. pos indexes the current row and also serves as the rowid.
  Rows rows;
  size_t pos = 0;
};

// Wraps the text in double quotes and doubles each embedded quote, so a"b becomes "a""b". Used for
// table and column names, which may hold any characters.
std::string QuoteIdent(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

int VtConnect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out,
              char** err) {
  auto* state = static_cast<DbState*>(aux);
  // argv[2] is the name of the virtual table being created, which DbForThread makes equal to the
  // registry name.
  if (argc < 3) return SQLITE_ERROR;
  auto it = state->tables.find(argv[2]);
  if (it == state->tables.end()) {
    *err = sqlite3_mprintf("no such extension table: %s", argv[2]);
    return SQLITE_ERROR;
  }
  // SQLite ignores the table name in this declaration; only the column list matters.
  std::string ddl = "CREATE TABLE x(";
  bool first = true;
  for (const auto& c : it->second->columns) {
    if (!first) ddl += ", ";
    first = false;
    // UNKNOWN columns are declared TEXT so the declaration is valid SQL; VtColumn still returns
    // their values as text.
    ddl += QuoteIdent(c.name) + " " + (c.type == "UNKNOWN" ? std::string("TEXT") : c.type);
    if (c.options & kHidden) ddl += " HIDDEN";
  }
  ddl += ")";
  int rc = sqlite3_declare_vtab(db, ddl.c_str());
  if (rc != SQLITE_OK) return rc;
  // Freed by VtDisconnect. The shared_ptr keeps the TableDef alive for as long as this table is
  // attached.
  auto* vt = new VTab();
  std::memset(&vt->base, 0, sizeof(vt->base));
  vt->def = it->second;
  *out = &vt->base;
  return SQLITE_OK;
}

int VtDisconnect(sqlite3_vtab* vt) {
  delete reinterpret_cast<VTab*>(vt);
  return SQLITE_OK;
}

// Decides which constraints are passed to the extension. kOptimized or kHidden alone leave a
// column unindexed. Equality and pattern operators are forwarded for any indexed column, but
// ordering comparisons only for non-TEXT columns, so "name > 'm'" on a TEXT column is left to
// SQLite.
bool Forwarded(const ColumnDef& c, unsigned char op) {
  // Columns without options count as indexed (extensions_default_index).
  const bool indexed = c.options == 0 || (c.options & (kIndex | kRequired | kAdditional)) != 0;
  if (!indexed) return false;
  switch (op) {
    case SQLITE_INDEX_CONSTRAINT_EQ:
    case SQLITE_INDEX_CONSTRAINT_MATCH:
    case SQLITE_INDEX_CONSTRAINT_LIKE:
    case SQLITE_INDEX_CONSTRAINT_GLOB:
    case SQLITE_INDEX_CONSTRAINT_REGEXP:
    case SQLITE_INDEX_CONSTRAINT_NE:
      return true;
    case SQLITE_INDEX_CONSTRAINT_GT:
    case SQLITE_INDEX_CONSTRAINT_LE:
    case SQLITE_INDEX_CONSTRAINT_LT:
    case SQLITE_INDEX_CONSTRAINT_GE:
      return c.type != "TEXT";
    default:
      return false;
  }
}

// VtFilter receives only the constraint values, so this marks each forwardable constraint for it
// and records in idxStr which column and operator each value belongs to.
int VtBestIndex(sqlite3_vtab* tab, sqlite3_index_info* info) {
  auto* vt = reinterpret_cast<VTab*>(tab);
  const auto& cols = vt->def->columns;
  // idxStr: "<colUsed>;<col>:<op>,<col>:<op>..." in argv order.
  std::string plan = std::to_string(static_cast<unsigned long long>(info->colUsed)) + ";";
  int argv = 0;
  // For example, colUsed 5 (columns 0 and 2) with an equality on column 1 gives "5;1:2," and
  // argvIndex 1 for that constraint, since SQLITE_INDEX_CONSTRAINT_EQ is 2.
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    // Rowid constraints (iColumn -1) and unusable constraints are skipped.
    if (!c.usable || c.iColumn < 0 || c.iColumn >= static_cast<int>(cols.size())) continue;
    if (!Forwarded(cols[c.iColumn], c.op)) continue;
    info->aConstraintUsage[i].argvIndex = ++argv;
    info->aConstraintUsage[i].omit = 0;  // SQLite checks every returned row again
    plan += std::to_string(c.iColumn) + ":" + std::to_string(c.op) + ",";
  }
  info->idxStr = sqlite3_mprintf("%s", plan.c_str());
  // idxStr is allocated with sqlite3_mprintf, so SQLite can release it with sqlite3_free.
  info->needToFreeIdxStr = 1;
  // More forwarded constraints make a plan cheaper: none costs 1000000 and two cost about 333333.
  // This steers SQLite toward plans that pass constraints to the extension.
  info->estimatedCost = 1000000.0 / (1 + argv);
  return SQLITE_OK;
}

int VtOpen(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* c = new Cursor();
  std::memset(&c->base, 0, sizeof(c->base));
  *out = &c->base;
  return SQLITE_OK;
}

int VtClose(sqlite3_vtab_cursor* cur) {
  delete reinterpret_cast<Cursor*>(cur);
  return SQLITE_OK;
}

// Decodes the plan built by VtBestIndex and pairs each plan item with the next argv value, in
// order, to build osquery's query context. A null idx_str reads as "0;", which means no
// constraints and no used columns.
ojson BuildContext(const TableDef& def, const char* idx_str, int argc, sqlite3_value** argv) {
  std::string plan = idx_str ? idx_str : "0;";
  size_t semi = plan.find(';');
  uint64_t col_used = std::strtoull(plan.substr(0, semi).c_str(), nullptr, 10);
  std::map<std::string, ojson> lists;
  // Every column gets a list, so unconstrained columns also appear in the context, with empty
  // lists.
  for (const auto& c : def.columns) lists[c.name] = ojson::array();
  size_t pos = semi + 1;
  int arg = 0;
  while (pos < plan.size() && arg < argc) {
    size_t comma = plan.find(',', pos);
    std::string item = plan.substr(pos, comma - pos);
    pos = comma + 1;
    size_t colon = item.find(':');
    int col = std::atoi(item.substr(0, colon).c_str());
    int op = std::atoi(item.substr(colon + 1).c_str());
    sqlite3_value* v = argv[arg++];
    // NULL and empty-text values are dropped, so WHERE path = '' forwards nothing for path.
    if (sqlite3_value_type(v) == SQLITE_NULL) continue;
    const unsigned char* text = sqlite3_value_text(v);
    std::string expr = text ? reinterpret_cast<const char*>(text) : "";
    if (expr.empty()) continue;
    lists[def.columns[col].name].push_back(ojson{{"op", op}, {"expr", expr}});
  }
  // For example, columns path (TEXT) and size (BIGINT) with WHERE size > 10 give
  // [{"name":"path","list":[],"affinity":"TEXT"},{"name":"size","list":[{"op":4,"expr":"10"}],"affinity":"BIGINT"}].
  ojson constraints = ojson::array();
  std::map<std::string, std::string> types;
  for (const auto& c : def.columns) types[c.name] = c.type;
  for (auto& [name, list] : lists) {  // std::map: sorted by name
    constraints.push_back(ojson{{"name", name}, {"list", list}, {"affinity", types[name]}});
  }
  ojson used = ojson::array();
  uint64_t bitset = 0;
  for (size_t i = 0; i < def.columns.size(); ++i) {
    // SQLite's colUsed uses bit 63 for every column from index 63 up. When that bit is set, all
    // such columns count as used, and they are reported back on bit 63.
    const bool is_used = i < 63 ? (col_used >> i) & 1 : (col_used >> 63) & 1;
    if (is_used) {
      used.push_back(def.columns[i].name);
      bitset |= i < 63 ? (uint64_t{1} << i) : (uint64_t{1} << 63);
    }
  }
  return ojson{{"constraints", constraints}, {"colsUsed", used}, {"colsUsedBitset", bitset}};
}

// Fetches fresh rows on every call. Local tables run their generator; other tables call the
// owner's "generate" with the context serialized as JSON text. On failure, the extension's message
// replaces any earlier vtab error and the statement fails.
int VtFilter(sqlite3_vtab_cursor* cur, int, const char* idx_str, int argc, sqlite3_value** argv) {
  auto* c = reinterpret_cast<Cursor*>(cur);
  auto* vt = reinterpret_cast<VTab*>(cur->pVtab);
  const TableDef& def = *vt->def;
  ojson context = BuildContext(def, idx_str, argc, argv);
  c->rows.clear();
  c->pos = 0;
  if (def.local) {
    c->rows = def.local(context);
    return SQLITE_OK;
  }
  gen::ExtensionResponse resp = g_daemon->CallExtension(
      def.owner, "table", def.name, Row{{"action", "generate"}, {"context", context.dump()}});
  if (resp.status.code != 0) {
    sqlite3_free(cur->pVtab->zErrMsg);
    cur->pVtab->zErrMsg = sqlite3_mprintf("%s", resp.status.message.c_str());
    return SQLITE_ERROR;
  }
  // Rows are maps from column name to text; VtColumn converts each value by its column type.
  c->rows = std::move(resp.response);
  return SQLITE_OK;
}

int VtNext(sqlite3_vtab_cursor* cur) {
  ++reinterpret_cast<Cursor*>(cur)->pos;
  return SQLITE_OK;
}

int VtEof(sqlite3_vtab_cursor* cur) {
  auto* c = reinterpret_cast<Cursor*>(cur);
  // An empty row set ends the scan immediately.
  return c->pos >= c->rows.size();
}

// osqueryd's conversions of the text values an extension returns.
int VtColumn(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int col) {
  auto* c = reinterpret_cast<Cursor*>(cur);
  auto* vt = reinterpret_cast<VTab*>(cur->pVtab);
  // col indexes the declared columns, which follow def->columns order.
  const ColumnDef& def = vt->def->columns[col];
  const Row& row = c->rows[c->pos];
  auto it = row.find(def.name);
  // A row lacking the column yields NULL.
  if (it == row.end()) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  const std::string& v = it->second;
  if (def.type == "TEXT" || def.type == "BLOB" || def.type == "UNKNOWN") {
    sqlite3_result_text(ctx, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return SQLITE_OK;
  }
  // Numeric columns map empty text to NULL rather than 0.
  if (v.empty()) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  char* end = nullptr;
  errno = 0;
  if (def.type == "DOUBLE") {
    double d = std::strtod(v.c_str(), &end);
    // The whole text must parse: "1.5" gives 1.5, while "1.5x" or " " gives NULL.
    if (end == v.c_str() || *end != '\0') {
      sqlite3_result_null(ctx);
    } else {
      sqlite3_result_double(ctx, d);
    }
    return SQLITE_OK;
  }
  // Base 0 accepts hex and octal prefixes, so "0x10" is 16 and "010" is 8. Trailing text or an
  // out-of-range value gives NULL.
  long long n = std::strtoll(v.c_str(), &end, 0);
  if (end == v.c_str() || *end != '\0' || errno == ERANGE) {
    sqlite3_result_null(ctx);
  } else if (def.type == "INTEGER") {
    // INTEGER columns keep only 32 bits through int32_t, so 4294967297 becomes 1. BIGINT and
    // UNSIGNED BIGINT values are passed as 64-bit.
    sqlite3_result_int(ctx, static_cast<int>(static_cast<int32_t>(n)));
  } else {
    sqlite3_result_int64(ctx, n);
  }
  return SQLITE_OK;
}

// The row position serves as rowid, so a rowid is meaningful only within one scan.
int VtRowid(sqlite3_vtab_cursor* cur, sqlite3_int64* rowid) {
  *rowid = static_cast<sqlite3_int64>(reinterpret_cast<Cursor*>(cur)->pos);
  return SQLITE_OK;
}

// One function serves both create and connect, because each table only mirrors a TableDef and has
// no storage to create or destroy. xUpdate is left null, so the tables are read-only.
sqlite3_module MakeModule() {
  sqlite3_module m{};
  m.iVersion = 0;
  m.xCreate = VtConnect;
  m.xConnect = VtConnect;
  m.xBestIndex = VtBestIndex;
  m.xDisconnect = VtDisconnect;
  m.xDestroy = VtDisconnect;
  m.xOpen = VtOpen;
  m.xClose = VtClose;
  m.xFilter = VtFilter;
  m.xNext = VtNext;
  m.xEof = VtEof;
  m.xColumn = VtColumn;
  m.xRowid = VtRowid;
  return m;
}
const sqlite3_module kModule = MakeModule();

// One SQLite connection per serving thread, rebuilt when the tables change.
struct ThreadDb {
  sqlite3* db = nullptr;
  uint64_t generation = 0;
  std::unique_ptr<DbState> state;
  // Runs at thread exit, closing that thread's connection.
  ~ThreadDb() {
    if (db) sqlite3_close(db);
  }
};

// Reuses the thread's connection while the generation is unchanged; otherwise it closes the
// connection and builds a new one. Tables() is read once, so the table map and the generation
// always match each other.
sqlite3* DbForThread(std::string* err) {
  thread_local ThreadDb tdb;
  auto [tables, generation] = g_daemon->Tables();
  if (tdb.db && tdb.generation == generation) return tdb.db;
  // The old connection is closed before its DbState is replaced, because its module still points
  // at that state.
  if (tdb.db) sqlite3_close(tdb.db);
  tdb.db = nullptr;
  tdb.state = std::make_unique<DbState>();
  tdb.state->tables = tables;
  sqlite3* db = nullptr;
  // NOMUTEX is enough because a connection never leaves the thread that made it.
  if (sqlite3_open_v2(":memory:", &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    *err = "cannot open SQLite";
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_create_module(db, "extension", &kModule, tdb.state.get());
  for (const auto& [name, def] : tables) {
    // Each table is attached under its registry name. A table that fails to attach is reported and
    // skipped, while the others stay usable.
    std::string sql = "CREATE VIRTUAL TABLE " + QuoteIdent(name) + " USING extension()";
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      Emit(
          ojson{{"event", "error"},
                {"message", std::string("cannot attach table ") + name + ": " + (msg ? msg : "")}});
      sqlite3_free(msg);
    }
  }
  // Recorded only on success. After an open failure tdb.db stays null, so the next call tries
  // again.
  tdb.db = db;
  tdb.generation = generation;
  return db;
}

// Code 0 and "OK" on success; every value in rows is held as text.
struct QueryResult {
  int code = 0;
  std::string message = "OK";
  Rows rows;
  std::vector<std::pair<std::string, std::string>> columns;  // name, type
};

// Expressions and other computed columns have no declared type and are reported as UNKNOWN.
std::string TypeName(const char* decl) {
  if (decl == nullptr) return "UNKNOWN";
  return NormaliseType(decl);
}

// Runs only the first statement in sql on this thread's connection; any text after it is ignored.
// With columns_only, the statement is prepared and its result columns described without stepping,
// for getQueryColumns.
QueryResult RunSql(const std::string& sql, bool columns_only = false) {
  QueryResult r;
  std::string err;
  sqlite3* db = DbForThread(&err);
  if (!db) {
    r.code = 1;
    r.message = err;
    return r;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    r.code = 1;
    r.message = sqlite3_errmsg(db);
    return r;
  }
  // Blank text or a lone comment leaves stmt null; this returns success with no columns and no
  // rows.
  if (stmt == nullptr) return r;  // empty statement
  const int n = sqlite3_column_count(stmt);
  for (int i = 0; i < n; ++i) {
    r.columns.emplace_back(sqlite3_column_name(stmt, i),
                           TypeName(sqlite3_column_decltype(stmt, i)));
  }
  if (!columns_only) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      Row row;
      for (int i = 0; i < n; ++i) {
        const unsigned char* t = sqlite3_column_text(stmt, i);
        // NULL becomes empty text, so callers cannot tell NULL from ''.
        row[sqlite3_column_name(stmt, i)] = t ? reinterpret_cast<const char*>(t) : "";
      }
      r.rows.push_back(std::move(row));
    }
    // An error after some rows discards them, so callers see either all rows or none.
    if (rc != SQLITE_DONE) {
      r.code = 1;
      r.message = sqlite3_errmsg(db);
      r.rows.clear();
    }
  }
  sqlite3_finalize(stmt);
  return r;
}

// ---------------------------------------------------------------------------
// The manager service.

class ManagerHandler : public gen::ExtensionManagerIf {
 public:
  // Serves manager calls from extensions and clients. Each connection gets its own handler, and
  // all handlers share the Daemon.
  explicit ManagerHandler(Daemon& d) : d_(d) {}
  void ping(gen::ExtensionStatus& out) override {
    out.code = 0;
    out.message = "pong";
    out.uuid = 0;
  }
  void call(gen::ExtensionResponse& out, const std::string& registry, const std::string& item,
            const gen::ExtensionPluginRequest& request) override {
    // Option lookups through the config registry are answered here from OptionList, even when no
    // extension offers a config plugin. An unknown name gets an empty value rather than an error.
    if (registry == "config" && request.count("action") && request.at("action") == "option") {
      auto opts = d_.OptionList();
      const std::string name = request.count("name") ? request.at("name") : "";
      out.status.code = 0;
      out.status.message = "OK";
      out.response.push_back(
          Row{{"name", name}, {"value", opts.count(name) ? opts[name].value : ""}});
      return;
    }
    // Other calls are routed to the extension that offers registry/item. The built-in plugin names
    // have no owner, so calls to them are refused.
    auto owner = d_.OwnerOf(registry, item);
    if (!owner) {
      out.status.code = 1;
      out.status.message = "Unknown registry item: " + registry + "/" + item;
      return;
    }
    out = d_.CallExtension(*owner, registry, item, request);
    // Failed calls return no rows.
    if (out.status.code != 0) out.response.clear();
  }
  void shutdown() override {}
  void extensions(gen::InternalExtensionList& out) override { out = d_.ExtensionList(); }
  void options(gen::InternalOptionList& out) override { out = d_.OptionList(); }
  void registerExtension(gen::ExtensionStatus& out, const gen::InternalExtensionInfo& info,
                         const gen::ExtensionRegistry& registry) override {
    out = d_.Register(info, registry);
  }
  void deregisterExtension(gen::ExtensionStatus& out, int64_t uuid) override {
    out = d_.Deregister(uuid);
  }
  void query(gen::ExtensionResponse& out, const std::string& sql) override {
    QueryResult r = RunSql(sql);
    out.status.code = r.code;
    out.status.message = r.message;
    out.status.uuid = 0;
    out.response = std::move(r.rows);
  }
  void getQueryColumns(gen::ExtensionResponse& out, const std::string& sql) override {
    QueryResult r = RunSql(sql, /*columns_only=*/true);
    out.status.code = r.code;
    out.status.message = r.message;
    out.status.uuid = 0;
    if (r.code == 0) {
      // Each column is returned as its own one-entry row mapping name to type, so SELECT 1 AS n
      // gives [{"n":"UNKNOWN"}].
      for (const auto& [name, type] : r.columns) out.response.push_back(Row{{name, type}});
    }
  }

 private:
  Daemon& d_;
};

// A threaded server on the manager socket: one thread per connection.
class ManagerServer {
 public:
  explicit ManagerServer(Daemon& d) : d_(d) {}

  // Binds and listens before returning, so clients can connect as soon as "listening" is emitted.
  // The path must fit in sun_path together with its terminating NUL, which is why the check uses
  // >=.
  bool Start(const std::string& path, std::string* err) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
      *err = "socket path too long";
      return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    ::unlink(path.c_str());
    // The unlink just above removes any stale socket file from an earlier run, since bind fails on
    // a path that already exists.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 128) != 0) {
      *err = std::string("cannot listen on ") + path + ": " + std::strerror(errno);
      return false;
    }
    // The pipe lets Stop wake the acceptor's poll without closing fd_ underneath it.
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      *err = "pipe failed";
      return false;
    }
    acceptor_ = std::thread([this] { Accept(); });
    return true;
  }

  // The order matters. The acceptor is woken and joined first so no new connection threads appear.
  // Live connections are then shut down so their blocked reads return and their threads can be
  // joined. The listening socket is closed last.
  void Stop() {
    if (wake_[1] >= 0) {
      char b = 1;
      (void)!::write(wake_[1], &b, 1);
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::list<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Uses shutdown rather than close because each fd stays owned by its serving thread, which
      // removes it from conns_ under mu_ before closing it. This loop therefore never touches a
      // closed or reused descriptor.
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void Accept() {
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // Blocks with no timeout. EINTR retries; any other poll error ends accepting.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake byte takes precedence over pending connections.
      if (fds[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Failed accepts are ignored and polling resumes.
      if (c < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      conns_.insert(c);
      threads_.emplace_back([this, c] { Serve(c); });
    }
  }

  // Serves one connection until the client closes it or an exception ends it. A blocking read or
  // write that exceeds call_timeout_s throws, which also ends the connection.
  void Serve(int fd) {
    auto sock = std::make_shared<TSocket>(fd);
    sock->setRecvTimeout(Millis(d_.opts().call_timeout_s));
    sock->setSendTimeout(Millis(d_.opts().call_timeout_s));
    auto transport = std::make_shared<TBufferedTransport>(sock);
    auto proto = std::make_shared<TBinaryProtocol>(transport);
    gen::ExtensionManagerProcessor processor(std::make_shared<ManagerHandler>(d_));
    try {
      while (processor.process(proto, proto, nullptr)) {
      }
    } catch (const std::exception&) {
    }
    // The fd is erased under mu_ before the close, so Stop cannot shut down this descriptor after
    // it has been closed.
    std::lock_guard<std::mutex> lock(mu_);
    conns_.erase(fd);
    try {
      transport->close();
    } catch (const std::exception&) {
    }
  }

  Daemon& d_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mu_;  // guards conns_, threads_
  std::set<int> conns_;
  std::list<std::thread> threads_;
};

// ---------------------------------------------------------------------------
// Health checks, as osqueryd's extension watcher does them.

class Watcher {
 public:
  // The thread starts at once and runs its first check immediately.
  explicit Watcher(Daemon& d) : d_(d) {
    thread_ = std::thread([this] { Loop(); });
  }
  // stop_ is set under mu_ before notifying, so the loop cannot miss the wake-up between its check
  // and its wait. Joining ensures no check runs after the Watcher is gone.
  ~Watcher() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  // Checks run without mu_ held, so the destructor can set stop_ meanwhile. The wait then returns
  // at once, so stopping takes at most one round of checks rather than a full interval.
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      lock.unlock();
      CheckAll();
      lock.lock();
      cv_.wait_for(lock, std::chrono::milliseconds(Millis(d_.opts().interval_s)),
                   [this] { return stop_; });
    }
  }

  // Works on snapshots: the uuid list and each record are copies, and Find skips extensions
  // removed since.
  void CheckAll() {
    for (int64_t uuid : d_.Uuids()) {
      auto ext = d_.Find(uuid);
      if (!ext) continue;
      if (!ext->checked) {
        // The first check waits up to the timeout for the socket.
        struct stat st {};
        // While the socket is missing, the extension is left alone until timeout_s has passed
        // since registration, then removed. With a timeout of 3, a socket that appears after 2 s
        // is still accepted.
        if (::stat(ext->socket.c_str(), &st) != 0) {
          auto waited = std::chrono::steady_clock::now() - ext->registered_at;
          if (waited < std::chrono::milliseconds(Millis(d_.opts().timeout_s))) continue;
          d_.Remove(uuid, "socket did not appear");
          continue;
        }
        // The first ping allows 10 s. Success marks the extension checked and emits "healthy";
        // failure removes it at once.
        if (d_.PingExtension(ext->socket, 10)) {
          d_.MarkChecked(uuid);
        } else {
          d_.Remove(uuid, "ping failed");
        }
        continue;
      }
      // After the first check, a missing or unwritable socket or any failed ping removes the
      // extension.
      if (::access(ext->socket.c_str(), W_OK) != 0 || !d_.PingExtension(ext->socket, 10)) {
        d_.Remove(uuid, "health check failed");
      }
    }
  }

  Daemon& d_;
  std::mutex mu_;  // guards stop_
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Config, schedule, logger and distributed.

struct ScheduledQuery {
  std::string name;
  std::string sql;
  // Measured in schedule ticks. The default is 3600 unless the config gives one, and a value of 0
  // or less never runs.
  int interval = 3600;
  // When true, each run sends one log with all rows instead of per-row differences.
  bool snapshot = false;
  // Whether rows that disappeared are logged as "removed"; on unless the config turns it off.
  bool removed = true;
  std::vector<std::string> discovery;  // the pack's discovery queries
};

// Single-threaded driver used only from Run. It keeps per-query state between ticks: the previous
// rows, the counters and any unsent distributed batch.
class Scheduler {
 public:
  explicit Scheduler(Daemon& d) : d_(d) {}

  // Fetches the config by sending "genConfig" to the extension offering config_plugin. The first
  // response row maps each source name to JSON text. Each source is parsed on its own, and an
  // unparsable source is reported and skipped without failing the load. Returns false only when no
  // plugin answers or the call fails or returns no rows.
  bool LoadConfig() {
    auto owner = d_.OwnerOf("config", d_.opts().config_plugin);
    if (!owner) {
      Emit(ojson{{"event", "error"},
                 {"message", "Cannot activate " + d_.opts().config_plugin + " config plugin"}});
      return false;
    }
    auto resp =
        d_.CallExtension(*owner, "config", d_.opts().config_plugin, Row{{"action", "genConfig"}});
    if (resp.status.code != 0 || resp.response.empty()) {
      Emit(ojson{
          {"event", "config"}, {"status", resp.status.code}, {"message", resp.status.message}});
      return false;
    }
    ojson sources = ojson::array();
    // Sources are read in sorted name order. Queries from all sources accumulate in queries_, so
    // the same name in two sources yields two entries.
    for (const auto& [source, text] : resp.response[0]) {
      sources.push_back(source);
      json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
      if (doc.is_discarded() || !doc.is_object()) {
        Emit(ojson{{"event", "error"}, {"message", "Error parsing the config JSON of " + source}});
        continue;
      }
      if (doc.contains("schedule") && doc["schedule"].is_object()) {
        for (const auto& [name, q] : doc["schedule"].items()) AddQuery(name, q, {});
      }
      if (doc.contains("packs") && doc["packs"].is_object()) {
        for (const auto& [pack, value] : doc["packs"].items()) {
          json p = value;
          // A pack given as a string is resolved through genPack; if that fails, the pack is
          // skipped.
          if (value.is_string()) p = GenPack(*owner, pack, value.get<std::string>());
          if (!p.is_object()) continue;
          std::vector<std::string> discovery;
          if (p.contains("discovery") && p["discovery"].is_array()) {
            for (const auto& s : p["discovery"]) {
              if (s.is_string()) discovery.push_back(s.get<std::string>());
            }
          }
          if (p.contains("queries") && p["queries"].is_object()) {
            for (const auto& [name, q] : p["queries"].items()) {
              // Pack queries are renamed, so pack "net" query "ports" becomes "pack_net_ports",
              // and each carries the pack's discovery queries.
              AddQuery("pack_" + pack + "_" + name, q, discovery);
            }
          }
        }
      }
      if (doc.contains("decorators") && doc["decorators"].is_object()) {
        // "load" decorators run once after all sources are read; "always" decorators run for every
        // scheduled result. Other kinds are ignored.
        for (const char* kind : {"load", "always"}) {
          if (!doc["decorators"].contains(kind) || !doc["decorators"][kind].is_array()) continue;
          for (const auto& s : doc["decorators"][kind]) {
            if (!s.is_string()) continue;
            (std::string(kind) == "load" ? load_decorators_ : always_decorators_)
                .push_back(s.get<std::string>());
          }
        }
      }
    }
    // Later decorators overwrite keys set by earlier ones.
    for (const auto& sql : load_decorators_) Decorate(sql, &decorations_);
    ojson names = ojson::array();
    for (const auto& q : queries_) names.push_back(q.name);
    Emit(ojson{{"event", "config"}, {"status", 0}, {"sources", sources}, {"queries", names}});
    return true;
  }

  // Records the logger plugin's owner so SendLog and RelayStatus have a target; without one, all
  // logging is skipped. The result of the "init" call is ignored.
  void InitLogger() {
    auto owner = d_.OwnerOf("logger", d_.opts().logger_plugin);
    if (!owner) {
      Emit(ojson{{"event", "error"},
                 {"message", "Cannot activate " + d_.opts().logger_plugin + " logger plugin"}});
      return;
    }
    logger_ = owner;
    d_.CallExtension(*owner, "logger", d_.opts().logger_plugin, Row{{"init", "osqueryd"}});
    auto f =
        d_.CallExtension(*owner, "logger", d_.opts().logger_plugin, Row{{"action", "features"}});
    // The features are read from the status code, not from the rows. RelayStatus forwards status
    // logs only when bit 0 is set.
    features_ = f.status.code;
    Emit(ojson{{"event", "logger"}, {"features", features_}});
  }

  // One simulated second of the schedule.
  void Tick(int t) {
    // t counts from 1, and a query runs when t is a multiple of its interval, so interval 10 runs
    // at t 10, 20, 30. Distributed rounds and status relays follow the same rule with their own
    // intervals, after that tick's queries.
    for (auto& q : queries_) {
      if (q.interval <= 0 || t % q.interval != 0) continue;
      RunScheduled(q);
    }
    if (!d_.opts().distributed_plugin.empty() && d_.opts().distributed_interval > 0 &&
        t % d_.opts().distributed_interval == 0) {
      Distributed();
    }
    if (d_.opts().status_interval > 0 && t % d_.opts().status_interval == 0) RelayStatus();
  }

  void RelayStatus() {
    auto logs = d_.TakeStatusLogs();
    // Logs are taken even when they cannot be sent, so without a logger that accepts status logs
    // they are discarded rather than kept.
    if (!logger_ || (features_ & 1) == 0 || logs.empty()) return;
    ojson arr = ojson::array();
    for (auto& l : logs) arr.push_back(l);
    // All pending logs go in one call, as a JSON array under "log".
    d_.CallExtension(*logger_, "logger", d_.opts().logger_plugin,
                     Row{{"status", "true"}, {"log", arr.dump()}});
  }

  // One round of distributed queries.
  void Distributed() {
    // One round of distributed work has two phases: fetch queries with "getQueries", run them into
    // a results document, then send that document with "writeResults".
    auto owner = d_.OwnerOf("distributed", d_.opts().distributed_plugin);
    if (!owner) return;
    const std::string& name = d_.opts().distributed_plugin;
    // A batch left unsent by a failed write is sent again first, and no new queries are fetched
    // until it is delivered.
    if (pending_results_.empty()) {
      auto resp = d_.CallExtension(*owner, "distributed", name, Row{{"action", "getQueries"}});
      // The answer's first row must carry "results": a JSON object with "queries" and an optional
      // "discovery", each mapping ids to SQL.
      if (resp.status.code != 0 || resp.response.empty() || !resp.response[0].count("results")) {
        Emit(ojson{{"event", "distributed"},
                   {"status", resp.status.code},
                   {"message", resp.status.message}});
        return;
      }
      json doc = json::parse(resp.response[0].at("results"), nullptr, false);
      if (doc.is_discarded() || !doc.is_object()) {
        Emit(ojson{
            {"event", "distributed"}, {"status", 1}, {"message", "invalid getQueries document"}});
        return;
      }
      std::map<std::string, std::string> queries, discovery;
      if (doc.contains("queries") && doc["queries"].is_object()) {
        for (const auto& [id, sql] : doc["queries"].items()) {
          // Entries with an empty id, or with SQL that is empty or not a string, are dropped.
          if (!id.empty() && sql.is_string() && !sql.get<std::string>().empty()) {
            queries[id] = sql.get<std::string>();
          }
        }
      }
      if (doc.contains("discovery") && doc["discovery"].is_object()) {
        for (const auto& [id, sql] : doc["discovery"].items()) {
          if (sql.is_string()) discovery[id] = sql.get<std::string>();
        }
      }
      std::set<std::string> skip;
      // Discovery queries run only for ids that also appear in queries. A discovery query that
      // returns no rows skips its query.
      for (const auto& [id, sql] : discovery) {
        if (!queries.count(id)) continue;
        QueryResult r = RunSql(sql);
        if (r.code != 0) {
          Emit(ojson{{"event", "distributed"},
                     {"status", 1},
                     {"message", "discovery query failed: " + r.message}});
          return;  // a discovery error rejects the whole batch
        }
        if (r.rows.empty()) skip.insert(id);
      }
      // The results document has osquery's writeResults shape. The stats are all zero because
      // nothing is measured.
      ojson results = {{"queries", ojson::object()},
                       {"statuses", ojson::object()},
                       {"messages", ojson::object()},
                       {"stats", ojson::object()}};
      int ran = 0;
      for (const auto& [id, sql] : queries) {
        if (skip.count(id)) continue;
        ++ran;
        QueryResult r = RunSql(sql);
        ojson rows = ojson::array();
        for (const auto& row : r.rows) rows.push_back(row);
        results["queries"][id] = rows;
        results["statuses"][id] = r.code;
        // A failed query is still reported, with its status code, its message and no rows, since
        // RunSql clears them on error.
        results["messages"][id] = r.code == 0 ? "" : r.message;
        results["stats"][id] =
            ojson{{"wall_time_ms", 0}, {"user_time", 0}, {"system_time", 0}, {"memory", 0}};
      }
      // When every query was skipped or none arrived, nothing is written back.
      if (ran == 0) {
        Emit(ojson{{"event", "distributed"}, {"status", 0}, {"queries", 0}});
        return;
      }
      pending_results_ = results.dump();
    }
    auto w = d_.CallExtension(*owner, "distributed", name,
                              Row{{"action", "writeResults"}, {"results", pending_results_}});
    Emit(ojson{{"event", "distributed"}, {"status", w.status.code}, {"message", w.status.message}});
    if (w.status.code == 0) pending_results_.clear();  // otherwise resent next round
  }

 private:
  // Ignores entries that are not objects or lack a string "query". interval may be a number or
  // text: "60" gives 60, while "abc" gives 0, which never runs.
  void AddQuery(const std::string& name, const json& q, const std::vector<std::string>& discovery) {
    if (!q.is_object() || !q.contains("query") || !q["query"].is_string()) return;
    ScheduledQuery s;
    s.name = name;
    s.sql = q["query"].get<std::string>();
    if (q.contains("interval")) {
      if (q["interval"].is_number()) s.interval = q["interval"].get<int>();
      if (q["interval"].is_string())
        s.interval = std::atoi(q["interval"].get<std::string>().c_str());
    }
    if (q.contains("snapshot")) s.snapshot = ConfigBool(q["snapshot"], s.snapshot);
    if (q.contains("removed")) s.removed = ConfigBool(q["removed"], s.removed);
    s.discovery = discovery;
    queries_.push_back(std::move(s));
  }

  // Asks the config plugin to expand pack `name` and expects the first row to map that name to
  // pack JSON text. On failure it returns a null value, and unparsable text gives a discarded
  // value; neither is an object, so LoadConfig skips the pack.
  json GenPack(int64_t owner, const std::string& name, const std::string& value) {
    auto resp = d_.CallExtension(owner, "config", d_.opts().config_plugin,
                                 Row{{"action", "genPack"}, {"name", name}, {"value", value}});
    if (resp.status.code != 0 || resp.response.empty() || !resp.response[0].count(name)) {
      Emit(ojson{{"event", "error"}, {"message", "Invalid plugin response"}});
      return json();
    }
    return json::parse(resp.response[0].at(name), nullptr, false);
  }

  // Only the first result row is used, and its columns are merged into `into`, overwriting
  // existing keys. Failing or empty queries add nothing.
  void Decorate(const std::string& sql, std::map<std::string, std::string>* into) {
    QueryResult r = RunSql(sql);
    if (r.code != 0 || r.rows.empty()) return;
    for (const auto& [k, v] : r.rows[0]) (*into)[k] = v;
  }

  // Every discovery query must succeed and return a row; otherwise the run is skipped without
  // touching the counter or the previous rows.
  void RunScheduled(ScheduledQuery& q) {
    for (const auto& sql : q.discovery) {
      QueryResult r = RunSql(sql);
      if (r.code != 0 || r.rows.empty()) {
        Emit(ojson{{"event", "scheduled"}, {"name", q.name}, {"skipped", "discovery"}});
        return;
      }
    }
    QueryResult r = RunSql(q.sql);
    // The counter lives in counters_ under the query name, starts at 0 and grows only after a
    // result has been logged.
    int& counter = counters_[q.name];
    Emit(ojson{{"event", "scheduled"},
               {"name", q.name},
               {"status", r.code},
               {"message", r.message},
               {"rows", r.rows.size()}});
    // Failures go to the status logs at severity 2, not to the result log, and leave the counter
    // unchanged.
    if (r.code != 0) {
      d_.StatusLog(2, "Error executing scheduled query " + q.name + ": " + r.message);
      return;
    }
    // Copies the load decorations so that "always" decorators add to this run only.
    auto decorations = decorations_;
    for (const auto& sql : always_decorators_) Decorate(sql, &decorations);
    const int64_t now = d_.Now();
    ojson header = {{"name", q.name},
                    {"hostIdentifier", d_.opts().host_identifier},
                    {"calendarTime", d_.CalendarTime(now)},
                    {"unixTime", now},
                    {"epoch", 0},
                    {"counter", counter},
                    {"numerics", false}};
    ojson decor = ojson::object();
    for (const auto& [k, v] : decorations) decor[k] = v;
    header["decorations"] = decor;
    if (q.snapshot) {
      ojson rows = ojson::array();
      for (const auto& row : r.rows) rows.push_back(row);
      ojson doc = {{"snapshot", rows}, {"action", "snapshot"}};
      // The header keys are added after "snapshot" and "action", so they follow those two in the
      // document.
      for (const auto& [k, v] : header.items()) doc[k] = v;
      SendLog("snapshot", doc.dump());
      ++counter;
      return;
    }
    // Differential mode compares row sets between runs. Each row becomes its JSON text;
    // nlohmann::json sorts object keys, so equal rows give equal text. The first run has no
    // previous rows, so every row is reported as "added".
    std::multiset<std::string> now_rows, old_rows = previous_[q.name];
    std::map<std::string, Row> by_text;
    for (const auto& row : r.rows) {
      std::string t = json(row).dump();
      now_rows.insert(t);
      by_text[t] = row;
    }
    // Parsing the text back into a json object keeps its keys sorted, so columns appear in name
    // order. Each changed row is logged separately under "string" with category "event".
    auto emit = [&](const std::string& text, const char* action) {
      ojson doc = header;
      json row = json::parse(text);
      ojson cols = ojson::object();
      for (const auto& [k, v] : row.items()) cols[k] = v;
      doc["columns"] = cols;
      doc["action"] = action;
      SendLog("string", doc.dump(), {{"category", "event"}});
    };
    std::multiset<std::string> added, removed;
    // The multiset differences count duplicates: old {A, A, B} and new {A, C} give added {C} and
    // removed {A, B}.
    std::set_difference(now_rows.begin(), now_rows.end(), old_rows.begin(), old_rows.end(),
                        std::inserter(added, added.end()));
    std::set_difference(old_rows.begin(), old_rows.end(), now_rows.begin(), now_rows.end(),
                        std::inserter(removed, removed.end()));
    for (const auto& t : added) emit(t, "added");
    if (q.removed) {
      for (const auto& t : removed) emit(t, "removed");
    }
    // Stored even when removed rows are not logged, so the next run compares against this one.
    previous_[q.name] = now_rows;
    ++counter;
  }

  // extra carries the other request fields, and the log text goes under `key` ("snapshot" or
  // "string"). Without a logger the log is dropped.
  void SendLog(const std::string& key, const std::string& text, Row extra = {}) {
    if (!logger_) return;
    extra[key] = text;
    d_.CallExtension(*logger_, "logger", d_.opts().logger_plugin, extra);
  }

  Daemon& d_;
  std::vector<ScheduledQuery> queries_;
  std::vector<std::string> load_decorators_, always_decorators_;
  // Results of the load decorators, reused as the base for every run.
  std::map<std::string, std::string> decorations_;
  // The last result rows of each query, as JSON texts.
  std::map<std::string, std::multiset<std::string>> previous_;
  std::map<std::string, int> counters_;
  // Owner uuid of the logger plugin, set by InitLogger.
  std::optional<int64_t> logger_;
  int features_ = 0;
  // Serialized batch waiting for a successful writeResults; empty when there is none.
  std::string pending_results_;
};

// Deletes the manager socket and every "<manager>.*" file.
void RemoveSockets(const std::string& path) {
  ::unlink(path.c_str());
  // Glob metacharacters in the path are escaped, so only names of the form "<path>.<anything>"
  // match. For example, "/tmp/a[1].sock" becomes the pattern "/tmp/a\[1\].sock.*".
  glob_t g{};
  std::string pattern;
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += ".*";
  // glob returns nonzero when nothing matches; globfree runs in either case.
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) ::unlink(g.gl_pathv[i]);
  }
  globfree(&g);
}

}  // namespace

// Returns 0 on success. It returns 1 when the socket cannot be opened, a one-off query fails or
// the parent is already gone, 2 when a required extension never becomes ready, and 3 when the
// config cannot be loaded. A signal ends the run early with the status reached so far.
int Run(const Options& options) {
  ::apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  Daemon daemon(options);
  // Set before the server starts, because SQLite callbacks on serving threads go through g_daemon.
  g_daemon = &daemon;

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Blocking SIGINT and SIGTERM before any thread starts means every thread inherits the mask. The
  // signals then stay pending until sigtimedwait in this thread takes them.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // With SIGPIPE ignored, writes to a peer that has gone away fail with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  if (options.die_with_parent) {
    // A test that crashes must not leave its stand-in behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1) return 1;
  }

  ManagerServer server(daemon);
  std::string err;
  if (!server.Start(options.socket, &err)) {
    Emit(ojson{{"event", "error"}, {"message", err}});
    return 1;
  }
  Emit(ojson{{"event", "listening"}, {"socket", options.socket}, {"pid", ::getpid()}});
  int status = 0;
  {
    // Health checks run only inside this block; the Watcher is stopped and joined before any
    // shutdown calls are sent.
    Watcher watcher(daemon);
    // Waits up to ms for one of the blocked signals and returns true if one arrived; 1500 gives {1
    // s, 500000000 ns}.
    auto stopped = [&](int ms) {
      timespec ts{ms / 1000, (ms % 1000) * 1000000L};
      return sigtimedwait(&sigs, nullptr, &ts) > 0;
    };

    // Wait for the required extensions to register and answer a ping.
    bool interrupted = false;
    // Required extensions are awaited in order, each with its own timeout_s deadline, polling
    // every 20 ms. A name counts as ready once it is registered and answers a 1-second ping. A
    // signal aborts the wait, and a timeout sets status 2 and stops at that name.
    for (const auto& name : options.require) {
      auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(Millis(options.timeout_s));
      bool ok = false;
      while (!ok && std::chrono::steady_clock::now() < deadline) {
        if (auto uuid = daemon.UuidOf(name)) {
          auto ext = daemon.Find(*uuid);
          ok = ext && daemon.PingExtension(ext->socket, 1);
        }
        if (!ok && stopped(20)) {
          interrupted = true;
          break;
        }
      }
      if (interrupted) break;
      if (!ok) {
        Emit(ojson{{"event", "error"},
                   {"message", "Required extension not found or not loaded: " + name}});
        status = 2;
        break;
      }
      Emit(ojson{{"event", "ready"}, {"name", name}});
    }

    if (status == 0 && !interrupted) {
      Scheduler scheduler(daemon);
      // A config failure sets status 3, but logger setup, queries and the schedule still run.
      if (!options.config_plugin.empty() && !scheduler.LoadConfig()) status = 3;
      if (!options.logger_plugin.empty()) scheduler.InitLogger();
      // Each one-off query is reported with all its rows. A failure sets status 1 unless an
      // earlier failure already set a status.
      for (const auto& sql : options.queries) {
        QueryResult r = RunSql(sql);
        ojson rows = ojson::array();
        for (const auto& row : r.rows) rows.push_back(row);
        Emit(ojson{{"event", "query"},
                   {"sql", sql},
                   {"status", r.code},
                   {"message", r.message},
                   {"rows", rows}});
        if (r.code != 0 && status == 0) status = 1;
      }
      // Each tick may be paced by tick_ms. A signal during the pause ends the schedule after the
      // current tick.
      for (int t = 1; t <= options.schedule_ticks && !interrupted; ++t) {
        scheduler.Tick(t);
        if (options.tick_ms > 0 && stopped(options.tick_ms)) interrupted = true;
      }
      // With no ticks, a configured distributed plugin still gets one round.
      if (options.schedule_ticks == 0 && !options.distributed_plugin.empty())
        scheduler.Distributed();
      // A final relay flushes the status logs queued since the last tick.
      scheduler.RelayStatus();
      Emit(ojson{{"event", "done"}, {"status", status}});
      if (options.serve && !interrupted) {
        auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<int64_t>(options.run_for_s * 1000));
        while (!stopped(100)) {
          if (options.run_for_s > 0 && std::chrono::steady_clock::now() >= end) break;
        }
      }
    }
  }
  // Shutdown requests go only to extensions still registered, and they are sent while the manager
  // server is still running.
  if (!options.no_shutdown_calls) {
    for (int64_t uuid : daemon.Uuids()) daemon.SendShutdown(uuid);
  }
  server.Stop();
  // Deletes the manager socket and any remaining "<socket>.*" extension sockets.
  RemoveSockets(options.socket);
  Emit(ojson{{"event", "exit"}, {"status", status}});
  // Cleared before the Daemon goes out of scope.
  g_daemon = nullptr;
  return status;
}

}  // namespace vireth::tools::osqueryd
