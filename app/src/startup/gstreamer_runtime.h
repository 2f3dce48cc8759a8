#pragma once

// Points GStreamer at a runtime shipped in `gst/` beside the executable, before anything loads
// GStreamer. Without that folder the system's GStreamer finds its plug-ins itself. Never fails: each
// problem is one line on the error stream.

#include <expected>
#include <filesystem>
#include <ostream>
#include <string>

namespace velkor::app {

// `executable_dir` is the folder of the running executable, or the reason it is not known. Sets
// GST_PLUGIN_PATH, GST_PLUGIN_SYSTEM_PATH and GST_PLUGIN_SCANNER in this process's environment.
void configure_gstreamer_runtime(const std::expected<std::filesystem::path, std::string>& executable_dir,
                                 std::ostream& errors);

// The same for this process: its executable's folder, standard error.
void configure_gstreamer_runtime();

}  // namespace velkor::app
