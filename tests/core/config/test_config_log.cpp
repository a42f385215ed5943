// What the settings file's start-up, load and saves say in the program's log.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/log.h"
#include "support/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The log's text while `body` runs.
std::string logged(const std::function<void()>& body) {
  // The log is handed the descriptor number while the text is read back through the FILE, so both
  // share one file position. A tmpfile removes itself when closed, so nothing is left behind.
  std::FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error("no temporary file");
#ifdef _WIN32
  log::set_output(_fileno(file));
#else
  log::set_output(fileno(file));
#endif
  body();
  // Take the log off this descriptor before fclose ends it, or later log lines would go to a
  // closed or reused number.
  log::set_output(-1);
  // The log's writes left the shared position at the end of the file; without this step fread
  // would return nothing.
  std::rewind(file);
  std::string text;
  char buf[4096];
  // The buffer has no terminating zero, so the count from fread decides how much is appended. A
  // count of 0 ends the loop.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  std::fclose(file);
  return text;
}

TEST(ConfigLog, StartUpAndLoadSayWhatWasMovedReadOrKept) {
  // The expected lines are built by a function because they contain paths, and those are known
  // only once the case has its own home folder.
  struct Case {
    const char* what;
    std::function<void(const ConfigPaths&)> prepare;
    std::function<std::vector<std::string>(const ConfigPaths&)> lines;
  };
  const Case cases[] = {
      {"no file", [](const ConfigPaths&) {},
       [](const ConfigPaths& p) {
         return std::vector<std::string>{"settings: no file at " + p.config_file.string() +
                                         "; defaults in use"};
       }},
      {"a file", [](const ConfigPaths& p) { test::write_file(p.config_file, "{}"); },
       [](const ConfigPaths& p) {
         return std::vector<std::string>{"settings: read " + p.config_file.string()};
       }},
      {"the old file",
       [](const ConfigPaths& p) { test::write_file(p.old_config, R"({"autostart": true})"); },
       [](const ConfigPaths& p) {
         // Two lines in this order: after the move the settings are at the new path, so the load
         // names that path and not the old one.
         return std::vector<std::string>{"moved the old settings file " + p.old_config.string() +
                                             " to " + p.config_file.string(),
                                         "settings: read " + p.config_file.string()};
       }},
      {"an unusable file", [](const ConfigPaths& p) { test::write_file(p.config_file, "{nope"); },
       [](const ConfigPaths& p) {
         return std::vector<std::string>{
             "settings: " + p.config_file.string() + " is not valid JSON; kept as " +
             bad_file_path(p.config_file).string() + "; defaults in use"};
       }},
  };
  for (const Case& c : cases) {
    // A fresh home for each case, so a file written by one case cannot change what the next one
    // finds.
    test::TempDir home;
    const ConfigPaths paths = config_paths_for_home(home.path());
    fs::create_directories(paths.cfg_dir);
    c.prepare(paths);
    // Start-up runs before the load, as the old-file case needs: the load can read those settings
    // only after they have been moved.
    const std::string text = logged([&] {
      run_startup_actions(paths);
      (void)load_config(paths);
    });
    std::string expected;
    // The leading space belongs to the log line: the part cut off below ends just before it.
    for (const std::string& line : c.lines(paths)) expected += " korvane: " + line + "\n";
    // The stamps left out: each line's text after them, in order.
    std::string got;
    // Relies on a stamp of 23 characters and on a newline at the end of each line. With the
    // newline at 60, a line starting at 0 gives substr(23, 38), which is characters 23 to 60,
    // newline included.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      got += text.substr(at + 23, end + 1 - (at + 23));
      at = end + 1;
    }
    EXPECT_EQ(got, expected) << c.what;
  }
}

TEST(ConfigLog, ASaveSaysWhetherItWroteTheFile) {
  test::TempDir home;
  const ConfigPaths paths = config_paths_for_home(home.path());
  fs::create_directories(paths.cfg_dir);
  const std::string saved = logged([&] { save_config(Config{}, paths); });
  EXPECT_NE(saved.find(" korvane: settings saved to " + paths.config_file.string() + "\n"),
            std::string::npos)
      << saved;

  // A folder where the file should be: the save fails, and the log says why.
  fs::remove(paths.config_file);
  // The regular file left by the first save has to be gone first, or no folder could be made at
  // its path. The inner folder keeps the outer one from being empty.
  fs::create_directories(paths.config_file / "in-the-way");
  // The exception is caught inside the body, so logged() still reaches the steps that reset the
  // log and read the text.
  const std::string failed =
      logged([&] { EXPECT_THROW(save_config(Config{}, paths), std::runtime_error); });
  // The match stops after the colon, leaving the wording of the reason open.
  EXPECT_NE(failed.find(" korvane: settings not saved: " + paths.config_file.string() + ": "),
            std::string::npos)
      << failed;
  EXPECT_EQ(failed.find("settings saved"), std::string::npos) << failed;
}

}  // namespace
}  // namespace korvane
