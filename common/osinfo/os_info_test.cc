/*
 * Tests OS detection against files and a fake sysctl script placed in a fresh temporary directory,
 * so each case controls exactly which sources exist. The fixture builds an OsSources that points
 * at those paths and captures every log line. Each case then checks DetectOsInfo field by field
 * and against the summary line it logs last. Further tests cover a directory in place of
 * os-release, the logged sysctl failure, the caching OsDetector with its Windows fallback,
 * ParseVersion, and the process-wide helpers on the host running the tests.
 */
#include "common/osinfo/os_info.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"

namespace vireth::common::osinfo {
namespace {

class OsInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/osinfo_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes the directory together with every file the cases wrote into it, the sysctl script
  // included.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Sources inside the temp dir; a file is written when its text is given.
  OsSources Sources(const char* os_release, const char* centos, const char* sysctl_out,
                    int sysctl_status = 0) {
    OsSources s;
    s.os_release = dir_ + "/os-release";
    s.centos_release = dir_ + "/centos-release";
    if (os_release) std::ofstream(s.os_release) << os_release;
    if (centos) std::ofstream(s.centos_release) << centos;
    std::string tool = dir_ + "/sysctl";
    if (sysctl_out) {
      // The script exits 9 unless asked for kern.version, then prints the given text and exits
      // with the given status; the text sits inside single quotes, so it must not contain a single
      // quote itself.
      std::ofstream(tool) << "#!/bin/sh\n[ \"$1\" = kern.version ] || exit 9\nprintf '%s' '"
                          << sysctl_out << "'\nexit " << sysctl_status << "\n";
      // Without the execute bits the script could not be run as the tool.
      chmod(tool.c_str(), 0755);
    }
    // The first candidate never exists, so the sysctl cases pass only when detection goes on to
    // the script path; the failure log checked below names both.
    s.sysctl = {dir_ + "/no-sysctl", tool};
    // Each line is copied into a std::string because the string_view handed to the callback is not
    // kept.
    s.log = [this](std::string_view line) { logged_.emplace_back(line); };
    return s;
  }

  std::string dir_;
  std::vector<std::string> logged_;
};

TEST_F(OsInfoTest, DetectsFromEachSource) {
  struct Case {
    const char* name;
    const char* os_release;
    const char* centos;
    const char* sysctl;
    int sysctl_status;
    OSInfo want;
  };
  // Worked expectations: VERSION "22.04.3 LTS" keeps two parts, 22.04; an empty NAME becomes
  // linux; of two VERSION lines the last, 3.4.5, gives 3.4; a lone 9 gets minor 0; the sysctl
  // kernel version keeps all of 23.1.0; and os-release wins over centos-release when both exist.
  const Case cases[] = {
      {"ubuntu",
       "PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n"
       "VERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\nID=ubuntu\nID_LIKE=debian\n",
       nullptr,
       nullptr,
       0,
       {"Ubuntu", "22.04", "22", "04", "Ubuntu", "amd64", "ubuntu", "debian"}},
      {"rhel quoted, CRLF lines",
       "NAME=\"Red Hat Enterprise Linux\"\r\nVERSION=\"9\"\r\nID=\"rhel\"\r\n"
       "ID_LIKE=\"fedora\"\r\n",
       "CentOS Linux release 7.9.2009 (Core)\n",
       nullptr,
       0,
       {"Red Hat Enterprise Linux", "9", "9", "0", "Red Hat Enterprise Linux", "amd64", "rhel",
        "fedora"}},
      {"no version line",
       "NAME=Debian GNU/Linux\nID=debian\n",
       nullptr,
       nullptr,
       0,
       {"Debian GNU/Linux", "Unknown", "Unknown", "Unknown", "Debian GNU/Linux", "amd64", "debian",
        "Unknown"}},
      {"later line wins, empty name is linux",
       "NAME=\"\"\nVERSION=1.2\nVERSION=3.4.5\n",
       nullptr,
       nullptr,
       0,
       {"linux", "3.4", "3", "4", "linux", "amd64", "Unknown", "Unknown"}},
      {"centos",
       nullptr,
       "CentOS Linux release 7.9.2009 (Core)\n",
       nullptr,
       0,
       {"CentOS", "7.9", "7", "9", "CentOS", "amd64", "Unknown", "Unknown"}},
      {"centos with ids",
       nullptr,
       "CentOS Stream release 8\nID=centos\nID_LIKE=rhel fedora\n",
       nullptr,
       0,
       {"CentOS", "8", "8", "0", "CentOS", "amd64", "centos", "rhel fedora"}},
      {"sysctl",
       nullptr,
       nullptr,
       "kern.version: Darwin Kernel Version 23.1.0: Mon Oct  9 21:27:24 PDT 2023; root:xnu",
       0,
       {"Darwin", "23.1.0", "23", "1", "Darwin", "amd64", "Unknown", "Unknown"}},
      {"sysctl with too little",
       nullptr,
       nullptr,
       "kern.version: Darwin x y",
       0,
       {"linux", "Unknown", "Unknown", "Unknown", "linux", "amd64", "Unknown", "Unknown"}},
      {"failing sysctl",
       nullptr,
       nullptr,
       "oops",
       1,
       {"linux", "Unknown", "Unknown", "Unknown", "linux", "amd64", "Unknown", "Unknown"}},
      {"no sysctl at all",
       nullptr,
       nullptr,
       nullptr,
       0,
       {"linux", "Unknown", "Unknown", "Unknown", "linux", "amd64", "Unknown", "Unknown"}},
  };
  // Sources writes only the files a case gives, so the previous case's files are removed first or
  // they would leak into this one; clearing the log makes back() this case's summary line.
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ + "/os-release");
    std::filesystem::remove(dir_ + "/centos-release");
    std::filesystem::remove(dir_ + "/sysctl");
    logged_.clear();
    OSInfo got = DetectOsInfo(Sources(c.os_release, c.centos, c.sysctl, c.sysctl_status));
    EXPECT_EQ(got, c.want) << c.name << ": got " << got.os_name << "|" << got.os_version << "|"
                           << got.os_major << "|" << got.os_minor << "|" << got.os_id << "|"
                           << got.os_id_like;
    // The summary is the last line logged, with the arch fixed at amd64 and the platform equal to
    // the name.
    ASSERT_FALSE(logged_.empty());
    EXPECT_EQ(logged_.back(), "osName:" + c.want.os_name + ", osVersion:" + c.want.os_version +
                                  ", osMajor:" + c.want.os_major + ", osMinor:" + c.want.os_minor +
                                  ", osArch:amd64, osPlatform:" + c.want.os_platform);
  }
}

TEST_F(OsInfoTest, DirectoryCountsAsAbsent) {
  OsSources s = Sources(nullptr, "CentOS Linux release 7.9.2009 (Core)\n", nullptr);
  // A directory at the os-release path must not count as that source, so detection falls through
  // to centos-release.
  std::filesystem::create_directory(s.os_release);
  EXPECT_EQ(DetectOsInfo(s).os_name, "CentOS");
}

TEST_F(OsInfoTest, FailingSysctlIsLogged) {
  DetectOsInfo(Sources(nullptr, nullptr, "broken", 1));
  ASSERT_GE(logged_.size(), 2u);
  // The first log line names both sysctl candidates, the kern.version argument and the exit
  // status.
  EXPECT_EQ(logged_[0], "command [" + dir_ + "/no-sysctl " + dir_ +
                            "/sysctl] [kern.version] failed with error exit status 1 output: ");
}

TEST_F(OsInfoTest, DetectorCachesAndAnswers) {
  // AgentOsInfo joins name, version and arch with underscores, as in Ubuntu_22.04_amd64.
  OsDetector d(
      Sources("NAME=\"Ubuntu\"\nVERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\n", nullptr, nullptr));
  EXPECT_TRUE(d.IsLinux());
  EXPECT_FALSE(d.IsWindows());
  EXPECT_EQ(d.AgentOsInfo(), "Ubuntu_22.04_amd64");
  std::ofstream(dir_ + "/os-release") << "NAME=Windows\n";  // never read again
  EXPECT_EQ(d.Get().os_name, "Ubuntu");
  EXPECT_TRUE(d.IsLinux());

  std::filesystem::remove(dir_ + "/os-release");
  OsDetector w(Sources("NAME=Windows\nVERSION=10.0.1\n", nullptr, nullptr));
  // Clearing after construction still leaves four lines to count, so the Windows detection and its
  // fallback are logged by the calls that follow, not by the constructor.
  logged_.clear();
  EXPECT_EQ(w.Get().os_name, "Windows");
  EXPECT_TRUE(w.IsWindows());
  EXPECT_FALSE(w.IsLinux());
  ASSERT_EQ(logged_.size(), 4u);
  EXPECT_EQ(logged_[0], "os name Windows is windows, use fall back os version");
  EXPECT_EQ(logged_[1], "fall back os version: {Windows 10.0      }");
  EXPECT_EQ(logged_[2], "in Windows 10.0, windows name and version found with fallback");
  // The fallback yields name and version 10.0 but leaves major as Unknown.
  EXPECT_EQ(w.Get().os_major, "Unknown");
}

TEST(ParseVersionTest, Cases) {
  struct Case {
    const char* text;
    const char* major;
    const char* minor;
  };
  const Case cases[] = {
      {"22.04", "22", "04"}, {"9", "9", "0"}, {"v7.9.2009", "7", "9"}, {"x 1.2.3.4", "1", "2"}};
  for (const auto& c : cases) {
    auto v = ParseVersion(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(v->first, c.major);
    EXPECT_EQ(v->second, c.minor);
  }
  EXPECT_EQ(ParseVersion("Unknown").error().Text(), "Invalid version string format: Unknown");
}

TEST(ProcessDetectorTest, AnswersOnThisHost) {
  // These use the real host, so they hold only on a Linux amd64 machine.
  EXPECT_TRUE(IsLinux());
  EXPECT_FALSE(IsWindows());
  OSInfo info = GetOsNameVersion();
  EXPECT_EQ(info.os_arch, "amd64");
  EXPECT_EQ(GetAgentOsInfo(), info.os_name + "_" + info.os_version + "_amd64");
}

}  // namespace
}  // namespace vireth::common::osinfo
