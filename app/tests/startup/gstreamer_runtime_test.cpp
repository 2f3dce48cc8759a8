// Which GStreamer variables the start sets for each layout of the `gst` folder beside the executable,
// and the one line it writes when something is missing.
#include "startup/gstreamer_runtime.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/scratch_dir.h"

namespace velkor::app {
namespace {

namespace fs = std::filesystem;

// Keeps an unset variable (nullopt) apart from one set to an empty string, so a check against
// nullopt proves that the variable was left alone.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

enum class Entry { kNone, kFolder, kFile };

// A folder is created at the path itself, a file only after its parent folders, since ofstream
// creates no directories. The file gets no execute permission, yet the "everything present" case
// expects it to be accepted as the scanner.
void make(const fs::path& path, Entry entry) {
  if (entry == Entry::kNone) return;
  fs::create_directories(entry == Entry::kFolder ? path : path.parent_path());
  if (entry == Entry::kFile) std::ofstream(path) << "#!/bin/sh\n";
}

// The plug-in folder decides first: without it nothing is set and only its own line is written,
// even when the scanner file exists, as in the second case. With the folder but no scanner file,
// both path variables are still set and the line names the scanner instead.
TEST(GstreamerRuntime, SetsTheVariablesTheLayoutAllows) {
  struct Case {
    std::string name;
    Entry plugins;  // gst/lib/gstreamer-1.0
    Entry scanner;  // gst/libexec/gstreamer-1.0/gst-plugin-scanner
    bool paths_set;
    bool scanner_set;
    std::string output;  // with {dir} for the executable's folder
  };
  const std::vector<Case> cases = {
      {"no gst folder", Entry::kNone, Entry::kNone, false, false,
       "bundled GStreamer plugin directory not found at {dir}/gst/lib/gstreamer-1.0; leaving GStreamer "
       "discovery unchanged\n"},
      {"a file where the plug-in folder belongs", Entry::kFile, Entry::kFile, false, false,
       "bundled GStreamer plugin directory not found at {dir}/gst/lib/gstreamer-1.0; leaving GStreamer "
       "discovery unchanged\n"},
      {"plug-in folder, no scanner", Entry::kFolder, Entry::kNone, true, false,
       "bundled gst-plugin-scanner not found at {dir}/gst/libexec/gstreamer-1.0/gst-plugin-scanner; falling "
       "back "
       "to in-process plugin scanning\n"},
      {"a folder where the scanner belongs", Entry::kFolder, Entry::kFolder, true, false,
       "bundled gst-plugin-scanner not found at {dir}/gst/libexec/gstreamer-1.0/gst-plugin-scanner; falling "
       "back "
       "to in-process plugin scanning\n"},
      {"everything present", Entry::kFolder, Entry::kFile, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has to start with the three variables unset, or a value from the surrounding
    // environment would fail the cases that expect nullopt.
    testing::ScopedEnv path("GST_PLUGIN_PATH", std::nullopt);
    testing::ScopedEnv system_path("GST_PLUGIN_SYSTEM_PATH", std::nullopt);
    testing::ScopedEnv scanner("GST_PLUGIN_SCANNER", std::nullopt);
    testing::ScratchDir dir("gst");
    const fs::path plugins = dir / "gst" / "lib" / "gstreamer-1.0";
    const fs::path scanner_file = dir / "gst" / "libexec" / "gstreamer-1.0" / "gst-plugin-scanner";
    make(plugins, c.plugins);
    make(scanner_file, c.scanner);

    std::ostringstream errors;
    configure_gstreamer_runtime(dir.path(), errors);

    std::string expected = c.output;
    // The folder differs on each run, so it is filled in here; 5 is the length of "{dir}". The
    // last case expects no output, has no placeholder and skips this.
    if (auto at = expected.find("{dir}"); at != std::string::npos)
      expected.replace(at, 5, dir.path().string());
    EXPECT_EQ(errors.str(), expected);
    // Both path variables must hold the same folder: GStreamer searches its default system folders
    // only while GST_PLUGIN_SYSTEM_PATH is unset.
    const auto plugins_value = c.paths_set ? std::optional(plugins.string()) : std::nullopt;
    EXPECT_EQ(env("GST_PLUGIN_PATH"), plugins_value);
    EXPECT_EQ(env("GST_PLUGIN_SYSTEM_PATH"), plugins_value);
    EXPECT_EQ(env("GST_PLUGIN_SCANNER"), c.scanner_set ? std::optional(scanner_file.string()) : std::nullopt);
  }
}

TEST(GstreamerRuntime, UnknownExecutableFolderSetsNothing) {
  testing::ScopedEnv path("GST_PLUGIN_PATH", std::nullopt);
  testing::ScopedEnv system_path("GST_PLUGIN_SYSTEM_PATH", std::nullopt);
  testing::ScopedEnv scanner("GST_PLUGIN_SCANNER", std::nullopt);
  std::ostringstream errors;
  // The folder is passed as an expected holding an error, whose text must end the one line
  // written.
  configure_gstreamer_runtime(std::unexpected(std::string("executable directory")), errors);
  EXPECT_EQ(errors.str(), "failed to configure the bundled GStreamer runtime: executable directory\n");
  EXPECT_EQ(env("GST_PLUGIN_PATH"), std::nullopt);
  EXPECT_EQ(env("GST_PLUGIN_SYSTEM_PATH"), std::nullopt);
  EXPECT_EQ(env("GST_PLUGIN_SCANNER"), std::nullopt);
}

}  // namespace
}  // namespace velkor::app
