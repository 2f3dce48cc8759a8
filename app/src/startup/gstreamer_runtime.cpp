/*
 * Sets the GStreamer environment variables in two steps, the plug-in paths first and then the
 * scanner, each only after its target is found on disk. The overload without arguments works out
 * the running program's folder and passes it, or the reason it is unknown, to the one that does
 * the work.
 */
#include "startup/gstreamer_runtime.h"

#include <cstdlib>
#include <iostream>
#include <system_error>

#include "compute_core/software_update/update_install.h"

namespace velkor::app {
namespace {

namespace fs = std::filesystem;

// fs::status follows symbolic links, so a link to a directory counts as a directory. A missing or
// unreadable path gives false instead of throwing.
bool is_a(const fs::path& path, fs::file_type type) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && status.type() == type;
}

}  // namespace

void configure_gstreamer_runtime(const std::expected<fs::path, std::string>& executable_dir,
                                 std::ostream& errors) {
  if (!executable_dir) {
    errors << "failed to configure the bundled GStreamer runtime: " << executable_dir.error() << '\n';
    return;
  }
  const fs::path plugins = *executable_dir / "gst" / "lib" / "gstreamer-1.0";
  if (!is_a(plugins, fs::file_type::directory)) {
    errors << "bundled GStreamer plugin directory not found at " << plugins.string()
           << "; leaving GStreamer discovery unchanged\n";
    return;
  }
  // The system path too, so that no plug-in of another GStreamer installation is mixed in.
  ::setenv("GST_PLUGIN_PATH", plugins.c_str(), 1);
  ::setenv("GST_PLUGIN_SYSTEM_PATH", plugins.c_str(), 1);
  const fs::path scanner = *executable_dir / "gst" / "libexec" / "gstreamer-1.0" / "gst-plugin-scanner";
  // The plug-in paths set above stay in force when this check fails.
  if (!is_a(scanner, fs::file_type::regular)) {
    errors << "bundled gst-plugin-scanner not found at " << scanner.string()
           << "; falling back to in-process plugin scanning\n";
    return;
  }
  ::setenv("GST_PLUGIN_SCANNER", scanner.c_str(), 1);
}

void configure_gstreamer_runtime() {
  auto program = compute_core::running_program_path();
  std::expected<fs::path, std::string> folder =
      program ? std::expected<fs::path, std::string>(*program) : std::unexpected(program.error().text());
  // Tested before parent_path is taken: a bare file name would give an empty folder, and the
  // lookups would then be relative to the working directory.
  if (folder && !folder->has_parent_path()) folder = std::unexpected(std::string("executable directory"));
  if (folder) folder = folder->parent_path();
  configure_gstreamer_runtime(folder, std::cerr);
}

}  // namespace velkor::app
