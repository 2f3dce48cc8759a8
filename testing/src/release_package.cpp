/*
 * Builds test release material in memory: a zip archive returned as bytes, and a shell script that
 * records its arguments. Neither function writes a file.
 */
#include "testing/release_package.h"

#include <zip.h>

#include <stdexcept>

namespace velkor::testing {

std::string zip_archive(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) throw std::runtime_error("cannot make a zip buffer");
  // Closing the archive gives up its reference to the buffer; this extra one keeps the buffer
  // readable afterwards.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("cannot open a zip buffer");
  for (const auto& [name, bytes] : entries) {
    // libzip neither copies nor frees these bytes and reads them in zip_close, so entries must
    // live until then. For a repeated name the last entry wins.
    zip_source_t* entry = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    if (entry == nullptr || zip_file_add(archive, name.c_str(), entry, ZIP_FL_OVERWRITE) < 0)
      throw std::runtime_error("cannot add to a zip");
  }
  if (zip_close(archive) != 0) throw std::runtime_error("cannot write a zip");
  zip_stat_t stat;
  zip_stat_init(&stat);
  std::string out;
  if (zip_source_stat(buffer, &stat) == 0 && zip_source_open(buffer) == 0) {
    out.resize(static_cast<std::size_t>(stat.size));
    const zip_int64_t read = zip_source_read(buffer, out.data(), out.size());
    zip_source_close(buffer);
    out.resize(read < 0 ? 0 : static_cast<std::size_t>(read));
  }
  zip_source_free(buffer);
  zip_error_fini(&error);
  if (out.empty()) throw std::runtime_error("cannot read a zip back");
  return out;
}

// Arguments "a b" and "c" give two lines. Each run replaces the record, and the path must contain
// no single quote.
std::string recording_script(const std::filesystem::path& record) {
  return "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() + "'\n";
}

}  // namespace velkor::testing
