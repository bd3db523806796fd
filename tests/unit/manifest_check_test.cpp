/*
 * Runs manifest_check on interface packages written into a fresh temporary store, and compares
 * three results: whether the package is usable, the lines logged to standard output, and the
 * messages passed to the report service. In these cases the package passes only when a
 * manifest.json at the archive root has a min_protocol.crab that is an integer equal to the
 * protocol. A wrong type, a value outside the 64-bit range or a missing key refuses without a log
 * line or a report. Unparsable JSON, a missing manifest and a broken archive each log one line and
 * send one report. Each check is run twice, to show it leaves no lasting effect and does not
 * rewrite the package.
 */
#include <gtest/gtest.h>

#include "package_fixtures.hpp"
#include "package_startup.hpp"
#include "log_capture.hpp"

namespace talvane {
namespace {

using namespace talvane::testing;

struct Outcome {
  bool usable;
  std::string log;
  std::vector<std::string> reports;
};

// A LogCapture lives only for the call, so the lines manifest_check logs are gathered instead of
// printed, and they are copied out before the previous sink comes back; anything logged to the
// error stream is dropped. protocol defaults to 2, which matches the "crab 2" manifests below.
Outcome check(const PackageStore& store, std::int64_t protocol = 2) {
  std::vector<std::string> reports;
  PackageServices services;
  services.report = [&](const std::string& m) { reports.push_back(m); };
  LogCapture captured;
  bool usable = manifest_check(protocol, store, services);
  return {usable, captured.out(), reports};
}

// The expected log texts end in a newline because LogCapture appends one after every logged line.
const std::string kCompatible =
    "[ZIPDIST] Current protocol version is compatible with the interface package.\n";
const std::string kMismatch = "[ZIPDIST] Protocol version does not match.\n";
const std::string kCorruptedLog =
    "[ANTITAMPER] Interface package is corrupted or has been tampered with.\n";
const std::string kMissingLog =
    "[ZIPDIST] manifest.json does not exist in the interface package.\n";
const std::string kInvalidLog =
    "[ZIPDIST] manifest.json is not valid JSON in the interface package.\n";
// Reports are separate, shorter messages passed to services.report, so a case can log a line
// without sending any report.
const std::vector<std::string> kCorrupted = {"[ANTITAMPER] Interface Package Corrupted"};
const std::vector<std::string> kMissing = {"[ANTITAMPER] Missing Manifest JSON"};
const std::vector<std::string> kInvalid = {"[ANTITAMPER] Invalid Manifest JSON"};

TEST(ManifestCheck, OutcomesForEveryKindOfPackage) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no package file
    bool usable;
    std::string log;
    std::vector<std::string> reports;
  };
  const std::string spa = "<!doctype html>";
  const std::vector<Case> cases = {
      {"no package file",
       std::nullopt,
       false,
       "[ZIPDIST] No update file found on the system.\n",
       {}},
      {"crab 2", manifest_package(R"({"min_protocol":{"crab":2}})"), true, kCompatible, {}},
      {"crab 1", manifest_package(R"({"min_protocol":{"crab":1}})"), false, kMismatch, {}},
      {"crab 3", manifest_package(R"({"min_protocol":{"crab":3}})"), false, kMismatch, {}},
      {"crab 2.0", manifest_package(R"({"min_protocol":{"crab":2.0}})"), false, "", {}},
      {"crab 2e0", manifest_package(R"({"min_protocol":{"crab":2e0}})"), false, "", {}},
      {"crab text", manifest_package(R"({"min_protocol":{"crab":"2"}})"), false, "", {}},
      {"crab null", manifest_package(R"({"min_protocol":{"crab":null}})"), false, "", {}},
      {"crab above i64",
       manifest_package(R"({"min_protocol":{"crab":9223372036854775808}})"),
       false,
       "",
       {}},
      {"crab below i64",
       manifest_package(R"({"min_protocol":{"crab":-9223372036854775809}})"),
       false,
       "",
       {}},
      {"crab i64 max",
       manifest_package(R"({"min_protocol":{"crab":9223372036854775807}})"),
       false,
       kMismatch,
       {}},
      {"min_protocol number", manifest_package(R"({"min_protocol":2})"), false, "", {}},
      {"min_protocol empty", manifest_package(R"({"min_protocol":{}})"), false, "", {}},
      {"min_protocol array", manifest_package(R"({"min_protocol":[2]})"), false, "", {}},
      {"no min_protocol", manifest_package(R"({"crab":2})"), false, "", {}},
      {"manifest is an array", manifest_package(R"([{"min_protocol":{"crab":2}}])"), false, "", {}},
      {"extra keys",
       manifest_package(R"({"name":"x","min_protocol":{"crab":2,"other":9}})"),
       true,
       kCompatible,
       {}},
      {"manifest null", manifest_package("null"), false, kInvalidLog, kInvalid},
      {"manifest cut off", manifest_package("{"), false, kInvalidLog, kInvalid},
      {"manifest not UTF-8", manifest_package("{\"min_protocol\":{\"crab\":2},\"x\":\"\xff\"}"),
       false, kInvalidLog, kInvalid},
      {"manifest only in spa",
       make_package({{"spa/manifest.json", R"({"min_protocol":{"crab":2}})"}}), false, kMissingLog,
       kMissing},
      {"manifest in other case",
       make_package({{"Manifest.json", R"({"min_protocol":{"crab":2}})"}}), false, kMissingLog,
       kMissing},
      {"archive without entries", make_package({}), false, kCorruptedLog, kCorrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case keeps one case's package from being seen by the next; when there
    // is no file, nothing is written and the store has no package at all.
    TempPackageStore data;
    if (c.file) write_bytes(data.package(), *c.file);
    Outcome first = check(data.store());
    EXPECT_EQ(first.usable, c.usable);
    EXPECT_EQ(first.log, c.log);
    EXPECT_EQ(first.reports, c.reports);
    // Again on the unchanged package: the same answer, lines and reports.
    Outcome second = check(data.store());
    EXPECT_EQ(second.usable, first.usable);
    EXPECT_EQ(second.log, first.log);
    EXPECT_EQ(second.reports, first.reports);
    // The package bytes are compared after both checks, which shows that neither check rewrote the
    // file.
    if (c.file) {
      EXPECT_EQ(read_bytes(data.package()), *c.file);  // never changed
    }
  }
}

// Three files that are not archives are used: an empty one, the first half of a valid package and
// plain text. The corrupted-package line is searched for rather than compared whole, so other
// lines may come with it, but exactly one report is expected.
TEST(ManifestCheck, UnreadablePackagesAreRefusedWithoutEndingTheProcess) {
  const std::string good =
      manifest_package(R"({"min_protocol":{"crab":2}})", {{"spa/index.html", "x"}});
  for (const std::string& bytes : {std::string(), good.substr(0, good.size() / 2),
                                   std::string("this is not a zip archive at all")}) {
    TempPackageStore data;
    write_bytes(data.package(), bytes);
    Outcome outcome = check(data.store());
    EXPECT_FALSE(outcome.usable);
    EXPECT_NE(outcome.log.find(kCorruptedLog), std::string::npos) << outcome.log;
    EXPECT_EQ(outcome.reports, kCorrupted);
  }
}

// Despite the name min_protocol, the value must equal the protocol: -7 passes with protocol -7,
// but 2 does not, although it is greater.
TEST(ManifestCheck, ComparesWithTheProtocolVersionForEquality) {
  TempPackageStore data;
  write_bytes(data.package(), manifest_package(R"({"min_protocol":{"crab":-7}})"));
  EXPECT_TRUE(check(data.store(), -7).usable);
  EXPECT_FALSE(check(data.store(), 2).usable);
}

}  // namespace
}  // namespace talvane
