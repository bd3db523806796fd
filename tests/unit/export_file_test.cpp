#include "export_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "commands.hpp"
#include "fake_app.hpp"
#include "log_capture.hpp"
#include "platform/download_dir.hpp"
#include "settings.hpp"

namespace talvane {
namespace {

namespace fs = std::filesystem;
using shell::Json;

// A fresh folder under the temporary folder, removed again at the end.
struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& name) {
    path = fs::temp_directory_path() / ("talvane-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ExportName, OnlyPlainCsvNamesPass) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a.csv", true},
      {"maivaltozasok_export_2025-03-14_08-05-09.csv", true},
      {"CHANGES.CSV", true},
      {"x.Csv", true},
      {"a..b.csv", true},
      {std::string(96, 'a') + ".csv", true},   // 100 characters
      {std::string(97, 'a') + ".csv", false},  // 101
      {"", false},
      {".csv", false},
      {".hidden.csv", false},
      {"..", false},
      {"..csv", false},
      {"../x.csv", false},
      {"a/b.csv", false},
      {"/etc/x.csv", false},
      {"a\\b.csv", false},
      {std::string("a\0b.csv", 7), false},
      {"a.csv" + std::string(1, '\0'), false},
      {"ünnep.csv", false},
      {"a\xC2\xA0.csv", false},
      {"a b.csv", false},
      {"a\n.csv", false},
      {"a.csv ", false},
      {"a.txt", false},
      {"a.csv.sh", false},
      {"acsv", false},
      {"a.cs", false},
      {"csv", false},
  };
  for (const Case& c : cases) {
    Status checked = check_export_name(c.name);
    EXPECT_EQ(bool(checked), c.ok) << Json(c.name).dump(-1, ' ', true) << ": " << checked.error;
  }
}

TEST(ExportFile, NeverOverwritesAndNumbersTheName) {
  TempDir dir("export-names");
  std::ofstream(dir.path / "x.csv") << "first";
  std::ofstream(dir.path / "x (1).csv") << "second";

  auto saved = save_export_file(dir.path, "x.csv", "third;\xC3\xA9\r\n");
  ASSERT_TRUE(saved) << saved.error;
  EXPECT_EQ(*saved, dir.path / "x (2).csv");
  EXPECT_EQ(read_file(*saved), "third;\xC3\xA9\r\n");
  EXPECT_EQ(read_file(dir.path / "x.csv"), "first");
  EXPECT_EQ(read_file(dir.path / "x (1).csv"), "second");
  EXPECT_EQ(fs::status(*saved).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The extension keeps its case; a free name is used as it is.
  ASSERT_TRUE(save_export_file(dir.path, "Y.CSV", "a"));
  auto again = save_export_file(dir.path, "Y.CSV", "b");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->filename(), "Y (1).CSV");

  // A link planted under the name is never followed, and its target is untouched.
  std::ofstream(dir.path / "target") << "keep";
  fs::create_symlink(dir.path / "target", dir.path / "z.csv");
  auto beside = save_export_file(dir.path, "z.csv", "new");
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->filename(), "z (1).csv");
  EXPECT_EQ(read_file(dir.path / "target"), "keep");

  // The numbered names run out: refused, nothing written.
  TempDir full("export-full");
  std::ofstream(full.path / "n.csv");
  for (int i = 1; i <= kExportNumberedNames; ++i)
    std::ofstream(full.path / ("n (" + std::to_string(i) + ").csv"));
  auto none = save_export_file(full.path, "n.csv", "x");
  EXPECT_FALSE(none);
  EXPECT_EQ(none.code, ExportError::not_saved);
  EXPECT_EQ(names_in(full.path).size(), size_t(kExportNumberedNames + 1));
}

TEST(ExportFile, MakesAMissingFolderPrivate) {
  TempDir dir("export-folder");
  fs::path folder = dir.path / "a" / "b";
  auto saved = save_export_file(folder, "x.csv", "1");
  ASSERT_TRUE(saved) << saved.error;
  EXPECT_EQ(*saved, folder / "x.csv");
  for (const fs::path& made : {dir.path / "a", folder})
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
}

TEST(ExportFile, RefusesTooMuchContentAndBadNamesBeforeWriting) {
  TempDir dir("export-size");
  std::string limit(kExportContentMaxBytes, 'x');
  auto whole = save_export_file(dir.path, "big.csv", limit);
  ASSERT_TRUE(whole) << whole.error;
  EXPECT_EQ(fs::file_size(*whole), kExportContentMaxBytes);

  limit.push_back('x');
  auto over = save_export_file(dir.path, "bigger.csv", limit);
  EXPECT_FALSE(over);
  EXPECT_EQ(over.code, ExportError::too_large);
  EXPECT_NE(over.error.find("16 MiB"), std::string::npos) << over.error;

  auto bad = save_export_file(dir.path, "../escape.csv", "x");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.code, ExportError::invalid_name);
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"big.csv"});
  EXPECT_FALSE(fs::exists(dir.path.parent_path() / "escape.csv"));
}

TEST(ExportFile, UnwritableFoldersFailWithTheReason) {
  TempDir dir("export-unwritable");
  std::ofstream(dir.path / "file") << "not a folder";
  struct Case {
    fs::path folder;
    std::string error;  // a part of it
  };
  const std::vector<Case> cases = {
      {dir.path / "file" / "sub", "cannot create the download folder"},
      {dir.path / "file", "cannot open the download folder"},
      {"/proc/self", "cannot create /proc/self/x.csv"},  // even root cannot add a file there
      {"relative/folder", "not an absolute path"},
  };
  for (const Case& c : cases) {
    auto saved = save_export_file(c.folder, "x.csv", "data");
    ASSERT_FALSE(saved) << c.folder;
    EXPECT_EQ(saved.code, ExportError::not_saved);
    EXPECT_NE(saved.error.find(c.error), std::string::npos) << saved.error;
  }
  EXPECT_EQ(read_file(dir.path / "file"), "not a folder");
  EXPECT_FALSE(fs::exists("relative"));
}

TEST(ExportFile, AFailedWriteLeavesNoFile) {
  TempDir dir("export-partial");
  // A file-size limit makes the write fail half way, as a full disk would.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = save_export_file(dir.path, "partial.csv", std::string(64 * 1024, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.code, ExportError::not_saved);
  EXPECT_NE(saved.error.find("cannot write " + (dir.path / "partial.csv").string()),
            std::string::npos)
      << saved.error;
  EXPECT_TRUE(names_in(dir.path).empty());
}

TEST(DownloadDir, ReadsXdgDownloadDirAsGLibDoes) {
  const fs::path home = "/home/kiosk";
  struct Case {
    std::string text;
    std::optional<fs::path> dir;
  };
  const std::vector<Case> cases = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Let\xC3\xB6lt\xC3\xA9sek\"", home / "Let\xC3\xB6lt\xC3\xA9sek"},
      {"  XDG_DOWNLOAD_DIR =\t\"$HOME/a b/\"\n", home / "a b"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home},  // xdg-user-dirs' "no such folder"
      {"XDG_DOWNLOAD_DIR=\"/srv/exports/\"\n", fs::path("/srv/exports")},
      {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/Downloads\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\n", std::nullopt},
      {"# XDG_DOWNLOAD_DIR=\"$HOME/x\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIRS=\"$HOME/x\"\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/first\"\nXDG_DOWNLOAD_DIR=\"$HOME/second\"\n", home / "second"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(xdg_download_dir(c.text, home), c.dir) << c.text;
}

TEST(DownloadDir, DefaultsToTheUserDirsFileElseDownloads) {
  TempDir home("download-home");
  fs::path config = home.path / ".config";
  EXPECT_EQ(download_dir_of(home.path, config), home.path / "Downloads");  // no file

  fs::create_directories(config);
  // As xdg-user-dirs-update writes it.
  std::ofstream(config / "user-dirs.dirs")
      << "# This file is written by xdg-user-dirs-update\n"
         "# If you want to change or add directories, just edit the line you're\n"
         "# interested in. All local changes will be retained on the next run.\n"
         "# Format is XDG_xxx_DIR=\"$HOME/yyy\", where yyy is a shell-escaped\n"
         "# homedir-relative path, or XDG_xxx_DIR=\"/yyy\", where /yyy is an\n"
         "# absolute path. No other format is supported.\n"
         "# \n"
         "XDG_DESKTOP_DIR=\"$HOME/Asztal\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/Let\xC3\xB6lt\xC3\xA9sek\"\n"
         "XDG_DOCUMENTS_DIR=\"$HOME/Dokumentumok\"\n";
  EXPECT_EQ(download_dir_of(home.path, config), home.path / "Let\xC3\xB6lt\xC3\xA9sek");

  std::ofstream(config / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Asztal\"\n";
  EXPECT_EQ(download_dir_of(home.path, config), home.path / "Downloads");
}

TEST(DownloadDir, TheSettingMustBeAnAbsolutePath) {
  for (const auto& [value, kept] : std::vector<std::pair<std::string, bool>>{
           {"/srv/exports", true}, {"exports", false}, {"~/exports", false}, {"", true}}) {
    SettingsSource source{[&](const std::string& name) -> std::optional<std::string> {
                            if (name == "TALVANE_DOWNLOAD_DIR") return value;
                            return std::nullopt;
                          },
                          std::nullopt};
    LoadedSettings loaded = load_settings(source);
    EXPECT_EQ(loaded.settings.download_dir, kept ? value : "") << value;
    EXPECT_EQ(loaded.warnings.size(), kept ? 0u : 1u) << value;
  }
}

// The command as the bridge reaches it.
struct ExportCommand {
  testing::FakeApp app;
  shell::CommandTable table;

  explicit ExportCommand(Result<fs::path> folder) {
    CommandDeps deps;
    deps.download_dir = std::move(folder);
    table = make_command_table(deps);
  }

  Result<Json> invoke(Json args) {
    std::promise<Result<Json>> answer;
    auto future = answer.get_future();
    shell::dispatch_bridge_message(app, table, "main",
                                   {{"kind", "invoke"}, {"command", "save_export"}, {"args", args}},
                                   [&](Result<Json> result) { answer.set_value(result); });
    return future.get();
  }
};

TEST(SaveExportCommand, SavesIntoTheDownloadFolderAndRefusesBadArguments) {
  TempDir dir("export-command");
  fs::path folder = dir.path / "Downloads";
  ExportCommand command(Result<fs::path>::success(folder));
  LogCapture log;

  Result<Json> first = command.invoke({{"name", "valtozasok.csv"}, {"content", "a;b\n"}});
  ASSERT_TRUE(first) << first.error;
  EXPECT_EQ(*first, (folder / "valtozasok.csv").string());
  Result<Json> second = command.invoke({{"name", "valtozasok.csv"}, {"content", "c;d\n"}});
  ASSERT_TRUE(second) << second.error;
  EXPECT_EQ(*second, (folder / "valtozasok (1).csv").string());
  EXPECT_EQ(read_file(folder / "valtozasok.csv"), "a;b\n");
  EXPECT_EQ(read_file(folder / "valtozasok (1).csv"), "c;d\n");
  EXPECT_NE(log.out().find("[EXPORT] Saved 4 bytes to " + (folder / "valtozasok.csv").string()),
            std::string::npos)
      << log.out();

  struct Case {
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"content", "x"}}, "invalid args \"name\" for command \"save_export\": missing"},
      {{{"name", 5}, {"content", "x"}},
       "invalid args \"name\" for command \"save_export\": expected a string"},
      {{{"name", "x.csv"}}, "invalid args \"content\" for command \"save_export\": missing"},
      {{{"name", "../x.csv"}, {"content", "x"}},
       "invalid args \"name\" for command \"save_export\": the name may hold only"},
      {{{"name", "x.exe"}, {"content", "x"}},
       "invalid args \"name\" for command \"save_export\": the name does not end in .csv"},
      {{{"name", "x.csv"}, {"content", std::string(kExportContentMaxBytes + 1, 'x')}},
       "invalid args \"content\" for command \"save_export\": the content is larger than 16 MiB"},
  };
  for (const Case& c : cases) {
    Result<Json> refused = command.invoke(c.args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error.rfind(c.error, 0), 0u) << refused.error;
  }
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"valtozasok (1).csv", "valtozasok.csv"}));
}

TEST(SaveExportCommand, SaysWhyItCouldNotSave) {
  LogCapture log;
  ExportCommand none(Result<fs::path>::failure("the user has no home folder for downloads"));
  Result<Json> refused = none.invoke({{"name", "x.csv"}, {"content", "x"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error, "cannot save the export: the user has no home folder for downloads");

  ExportCommand proc(Result<fs::path>::success("/proc/self"));
  refused = proc.invoke({{"name", "x.csv"}, {"content", "x"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error.rfind("cannot save the export: cannot create /proc/self/x.csv", 0), 0u)
      << refused.error;
  EXPECT_NE(log.out().find("[EXPORT] Cannot save: cannot create /proc/self/x.csv"),
            std::string::npos);
}

}  // namespace
}  // namespace talvane
