// How reading a release's texts fails: the catalog, a base64 field of it, a program's reported
// version.
#pragma once

#include <string_view>

#include "common/error.h"

namespace velkor::client_core {

enum class ReleaseErrorKind {
  kInvalidCatalog,  // the detail is the reader's message
  kInvalidBase64,   // "invalid base64", with the decoder's reason
  kNotUtf8Text,     // "the decoded bytes are not UTF-8 text"
  kNoVersion,       // the detail is "cannot parse version from: " and the trimmed output
};
std::string_view kind_text(ReleaseErrorKind kind);
using ReleaseError = common::Error<ReleaseErrorKind>;

}  // namespace velkor::client_core
