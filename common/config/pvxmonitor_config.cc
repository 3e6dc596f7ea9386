/*
 * Builds the settings record for the native event monitor and the explicit-monitor process list
 * from HOCON texts compiled in per platform, and renders the monitor record as compact JSON.
 * GetPvxMonitorConfig parses the platform's text and passes the document to
 * GetPvxMonitorConfigWithInputConf, which reads every key through one SectionReader and checks its
 * first error once. It then replaces the memory figure with a share of the agent's memory limit,
 * sets the Windows service name and validates. GetPvxMonitorConfigAsString recomputes the share at
 * call time, so the JSON follows the limit recorded when it is asked for.
 */
#include "common/config/pvxmonitor_config.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "common/build/build.h"
#include "common/config/reader.h"

namespace vireth::common::config {

using utils::Error;
using utils::Result;
using utils::Status;

namespace {

// The Linux settings: the commands whose process events the monitor leaves
// out are the host's own housekeeping and the agent's own tools.
constexpr std::string_view kLinuxPvxMonitorText = R"(pvxmonitor {
  cpuUsage = 20
  memoryUsageInKB = 4096
  timeToKeepInMinutes = 15
  logFilename = "/var/log/mon.log"
  seqFilepath = "/var/log/seq.txt"
  processHashMaxSizeInMB = 0
  fileHashMaxSizeInMB = 0
  enableProcessMonitoring = true
  enableSocketMonitoring = true
  enableFileMonitoring = true
  processExclude = [
    "/usr/bin/osqueryd", # the query daemon the agent serves
    "/usr/bin/vrk-agent", # the agent itself
    "/opt/vrk-agent/bin/vrk-agent",
    "/usr/sbin/auditd", # audit
    "/sbin/auditctl",
    "/usr/sbin/audispd",
    "/usr/sbin/ausearch",
    "/usr/sbin/aureport",
    "/usr/sbin/rsyslogd", # logging
    "/usr/sbin/syslog-ng",
    "/usr/lib/systemd/systemd-journald",
    "/usr/sbin/logrotate /etc/logrotate.conf",
    "/usr/bin/journalctl",
    "/usr/sbin/chronyd", # time keeping
    "/usr/bin/chronyc",
    "/usr/sbin/ntpd",
    "/usr/sbin/ntpdate",
    "/usr/bin/ntpq -pn",
    "/usr/bin/clamscan", # malware scanning
    "/usr/bin/clamdscan",
    "/usr/sbin/clamd",
    "/usr/bin/freshclam",
    "/usr/sbin/aide --check",
    "/usr/bin/oscap",
    "/usr/bin/yum", # package updates
    "/usr/bin/dnf",
    "/usr/bin/rpm -qa",
    "/usr/bin/rpm -q",
    "/usr/bin/dpkg-query",
    "/usr/bin/apt-get",
    "/usr/bin/unattended-upgrade",
    "/usr/libexec/packagekitd",
    "/usr/bin/needs-restarting",
    "/usr/sbin/crond", # scheduling and maintenance
    "/usr/sbin/anacron",
    "/usr/bin/run-parts",
    "/usr/sbin/tmpwatch",
    "/usr/bin/updatedb",
    "/usr/sbin/sadc",
    "/usr/lib64/sa/sadc",
    "/usr/lib64/sa/sa1",
    "/usr/lib64/sa/sa2",
    "/usr/bin/sar",
    "/usr/bin/iostat",
    "/usr/bin/vmstat", # monitoring
    "/usr/bin/collectd",
    "/usr/sbin/collectd",
    "/usr/bin/node_exporter",
    "/usr/bin/telegraf",
    "/usr/sbin/snmpd",
    "/usr/sbin/smartd",
    "/usr/sbin/irqbalance",
    "/usr/sbin/tuned",
    "/usr/sbin/sshd -D", # the listener, not the sessions it starts
    "/usr/bin/systemctl show", # systemd helpers
    "/usr/bin/systemctl is-active",
    "/usr/bin/systemctl status",
    "/usr/lib/systemd/systemd-logind",
    "/usr/lib/systemd/systemd-udevd",
    "/usr/lib/systemd/systemd-timedated",
    "/usr/lib/systemd/systemd-hostnamed",
    "/usr/lib/systemd/systemd-resolved",
    "/usr/lib/systemd/systemd-networkd",
    "/usr/lib/systemd/systemd-tmpfiles --clean",
    "/usr/bin/systemd-tmpfiles --clean",
    "/usr/bin/systemd-detect-virt",
    "/usr/bin/hostnamectl",
    "/usr/bin/timedatectl",
    "/usr/bin/cat", # coreutils
    "/usr/bin/ls",
    "/usr/bin/head",
    "/usr/bin/tail",
    "/usr/bin/wc",
    "/usr/bin/sort",
    "/usr/bin/uniq",
    "/usr/bin/cut",
    "/usr/bin/tr",
    "/usr/bin/date",
    "/usr/bin/sleep",
    "/usr/bin/stat",
    "/usr/bin/df -P",
    "/usr/bin/du",
    "/usr/bin/id",
    "/usr/bin/uname",
    "/usr/bin/basename",
    "/usr/bin/dirname",
    "/usr/bin/readlink",
    "/usr/bin/mktemp",
    "/usr/bin/env",
    "/usr/bin/nproc",
    "/usr/bin/grep", # text tools
    "/usr/bin/egrep",
    "/usr/bin/sed",
    "/usr/bin/awk",
    "/usr/bin/gawk",
    "/usr/bin/which",
    "/usr/bin/lsblk",
    "/usr/sbin/lsof",
    "/usr/bin/ps",
    "/usr/bin/pgrep",
    "/usr/bin/free",
    "/usr/bin/uptime",
    "/usr/bin/last",
    "/usr/bin/lastb",
    "/usr/bin/lastlog",
    "/usr/sbin/sestatus",
    "/usr/bin/chkconfig --list",
  ]
  socketExclude = []
  fileExclude = []
}
)";

// The Windows text excludes no commands and names its log and sequence files without directories;
// its memoryUsageInKB, like the Linux one, is overwritten by the memory share when read.
constexpr std::string_view kWindowsPvxMonitorText = R"(pvxmonitor {
  cpuUsage = 20
  memoryUsageInKB = 200000
  timeToKeepInMinutes = 15
  logFilename = "pvxmonitor.log"
  seqFilepath = "pvxmonitorSequenceId.bin"
  processHashMaxSizeInMB = 0
  fileHashMaxSizeInMB = 0
  enableProcessMonitoring = true
  enableSocketMonitoring = true
  enableFileMonitoring = true
  processExclude = []
  socketExclude = []
  fileExclude = []
}
)";

// GetExplicitMonitorConfig turns this Linux list into {"sshd"}.
constexpr std::string_view kLinuxExplicitMonitorText = R"(explicitMonitor {
  processInclude = ["sshd"]
}
)";

// The empty Windows list yields an empty ProcessInclude rather than an error.
constexpr std::string_view kWindowsExplicitMonitorText = R"(explicitMonitor {
  processInclude = []
}
)";

// Only STABLE and UNSTABLE, compared after upper-casing, get their own lower-case name: "unstable"
// gives "vrk-agent-unstable", while "PROD" or "dev" give plain "vrk-agent". Every result contains
// "vrk-agent", so Validate accepts any name made here.
std::string WindowsServiceName(std::string_view suffix) {
  std::string upper = build::UpperSuffix(suffix);
  if (upper == "STABLE" || upper == "UNSTABLE") {
    std::string lower = upper;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return "vrk-agent-" + lower;
  }
  return "vrk-agent";
}

// Keeps the record's absent/empty distinction in the JSON: no list becomes null and an empty list
// becomes [].
nlohmann::ordered_json ListJson(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  return nlohmann::ordered_json(*list);
}

}  // namespace

// Dividing by 10240 is dividing by 1024 for KiB and by 10 for the tenth; integer division
// truncates, so 262144000 gives 25600, 20479 gives 1 and anything under 10240 gives 0. A zero
// limit means none is recorded and gives 30720.
int64_t MonitorMemoryShareKB(uint64_t memory_limit_bytes) {
  if (memory_limit_bytes == 0) return kDefaultMonitorMemoryKB;
  return static_cast<int64_t>(memory_limit_bytes / 10240);
}

std::string_view BuiltInPvxMonitorText(const Platform& platform) {
  return platform.windows() ? kWindowsPvxMonitorText : kLinuxPvxMonitorText;
}

std::string_view BuiltInExplicitMonitorText(const Platform& platform) {
  return platform.windows() ? kWindowsExplicitMonitorText : kLinuxExplicitMonitorText;
}

// Only an upper bound on CpuUsage is checked: 100 passes, 101 fails. On Windows a VrkSvcName
// lacking "vrk-agent", such as the empty name of a default-constructed record, is rejected;
// elsewhere the name is not checked.
Status PvxMonitorConfig::Validate(const Platform& platform) const {
  if (CpuUsage > 100) return Error("invalid cpuUsage value");
  if (platform.windows() && VrkSvcName.find("vrk-agent") == std::string::npos) {
    return Error("invalid VrkSvcName for Windows");
  }
  return utils::Ok();
}

PvxMonitorConfigResult GetPvxMonitorConfigWithInputConf(const Document& doc,
                                                        const Platform& platform) {
  // One reader keeps the first wrong-kind value and returns defaults afterwards, so all keys are
  // read before a single check.
  SectionReader r(doc);
  PvxMonitorConfigResult out;
  PvxMonitorConfig& c = out.config;
  c.CpuUsage = r.Int("pvxmonitor.cpuUsage");
  c.MemoryUsageInKB = r.Int("pvxmonitor.memoryUsageInKB");
  c.TimeToKeepInMinutes = r.Int("pvxmonitor.timeToKeepInMinutes");
  c.LogFilename = r.String("pvxmonitor.logFilename");
  c.SeqFilepath = r.String("pvxmonitor.seqFilepath");
  c.ProcessHashMaxSizeInMB = r.Int("pvxmonitor.processHashMaxSizeInMB");
  c.FileHashMaxSizeInMB = r.Int("pvxmonitor.fileHashMaxSizeInMB");
  c.EnableProcessMonitoring = r.Bool("pvxmonitor.enableProcessMonitoring");
  c.EnableSocketMonitoring = r.Bool("pvxmonitor.enableSocketMonitoring");
  c.EnableFileMonitoring = r.Bool("pvxmonitor.enableFileMonitoring");
  c.ProcessExclude = r.List("pvxmonitor.processExclude");
  c.SocketExclude = r.List("pvxmonitor.socketExclude");
  c.FileExclude = r.List("pvxmonitor.fileExclude");
  // On a read error the partly filled record is returned with the error, skipping the memory
  // share, the service name and Validate.
  if (r.error()) {
    out.error = *r.error();
    return out;
  }
  // The document's memoryUsageInKB is read only for its kind check; the text's 4096 becomes 30720
  // when no limit is recorded.
  c.MemoryUsageInKB = MonitorMemoryShareKB(build::AgentMemoryLimit());
  // Off Windows VrkSvcName stays empty, which the JSON carries as "".
  if (platform.windows()) c.VrkSvcName = WindowsServiceName(platform.suffix);
  // A failed check still leaves the filled record in out.config beside the error.
  if (auto s = c.Validate(platform); !s.ok()) out.error = s.error();
  return out;
}

PvxMonitorConfigResult GetPvxMonitorConfig(const Platform& platform) {
  auto doc = ParseDocumentText(BuiltInPvxMonitorText(platform));
  // A text that does not parse gives a default record with the parse error.
  if (!doc.ok()) return PvxMonitorConfigResult{{}, doc.error()};
  return GetPvxMonitorConfigWithInputConf(**doc, platform);
}

Result<ExplicitMonitorConfig> GetExplicitMonitorConfig(const Platform& platform) {
  auto doc = ParseDocumentText(BuiltInExplicitMonitorText(platform));
  if (!doc.ok()) return doc.error();
  SectionReader r(**doc);
  ExplicitMonitorConfig c;
  // A missing list becomes an empty vector; only a value of the wrong kind is an error.
  c.ProcessInclude = r.List("explicitMonitor.processInclude").value_or(std::vector<std::string>{});
  if (r.error()) return *r.error();
  return c;
}

std::string ToJson(const PvxMonitorSettings& settings) {
  const PvxMonitorConfig& c = settings.PvxMonitor;
  // ordered_json keeps insertion order, so the 14 keys come out in exactly this order, which the
  // golden text in the tests depends on.
  nlohmann::ordered_json m;
  m["cpuUsage"] = c.CpuUsage;
  m["memoryUsageInKB"] = c.MemoryUsageInKB;
  m["timeToKeepInMinutes"] = c.TimeToKeepInMinutes;
  m["logFilename"] = c.LogFilename;
  m["seqFilepath"] = c.SeqFilepath;
  m["processHashMaxSizeInMB"] = c.ProcessHashMaxSizeInMB;
  m["fileHashMaxSizeInMB"] = c.FileHashMaxSizeInMB;
  m["enableProcessMonitoring"] = c.EnableProcessMonitoring;
  m["enableSocketMonitoring"] = c.EnableSocketMonitoring;
  m["enableFileMonitoring"] = c.EnableFileMonitoring;
  m["processExclude"] = ListJson(c.ProcessExclude);
  m["socketExclude"] = ListJson(c.SocketExclude);
  m["fileExclude"] = ListJson(c.FileExclude);
  m["vrkServiceName"] = c.VrkSvcName;
  // The indent of -1 writes the object with no whitespace, and ensure_ascii off leaves non-ASCII
  // text unescaped.
  nlohmann::ordered_json root;
  root["pvxmonitor"] = std::move(m);
  // Text that is not valid UTF-8 is replaced rather than failing, so the
  // monitor always gets a complete settings object.
  return root.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string PvxMonitorConfig::GetPvxMonitorConfigAsString() const {
  // Works on a copy, so the record's own MemoryUsageInKB stays what it was loaded with while the
  // JSON uses the limit recorded at this call.
  PvxMonitorSettings settings{*this};
  settings.PvxMonitor.MemoryUsageInKB = MonitorMemoryShareKB(build::AgentMemoryLimit());
  return ToJson(settings);
}

}  // namespace vireth::common::config
