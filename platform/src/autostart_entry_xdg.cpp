/*
 * Turns a set of autostart settings into a desktop entry under the user's config home, and
 * reports, writes or removes that entry. The path and the text are worked out once, at creation,
 * and a failure of either is stored as a value, so it surfaces from the later call that needs it.
 * Text reaches the entry in a fixed order: checked for UTF-8 and control characters, quoted for
 * Exec, then escaped as a string value. Reading goes the other way only as far as needed, looking
 * for the key that hides an entry.
 */
#include "platform/autostart_entry.h"

#include <string_view>
#include <system_error>
#include <utility>

#include "common/files.h"
#include "common/utf8.h"
#include "platform/app_dirs.h"

namespace velkor::platform {
namespace {

// An entry is a few lines; anything far larger is not one we could have written or should parse.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;
// The header that entry_text writes first is also the one entry_is_hidden looks for, so both sides
// have to agree on this text.
constexpr std::string_view kEntryGroup = "[Desktop Entry]";

// Characters that make an Exec argument need double quotes.
constexpr std::string_view kReservedInExec = " \t\n\"'\\><~|&;$*?#()`";
// Characters that need a backslash inside the double quotes.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

bool has_control_character(std::string_view text) {
  // Bytes are taken as unsigned, so the bytes of multi-byte UTF-8 characters, 0x80 and up, do not
  // compare as negative and pass as ordinary text.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Refusing control characters keeps the entry's line structure intact: a newline inside a name or
// an argument would otherwise begin a new key line.
std::expected<void, std::string> check_entry_text(std::string_view text) {
  if (!common::is_valid_utf8(text)) return std::unexpected(std::string("the text is not valid UTF-8"));
  if (has_control_character(text)) return std::unexpected(std::string("the text holds a control character"));
  return {};
}

std::string quote_exec_argument(std::string_view argument) {
  std::string quoted;
  // An empty argument is written as a pair of quotes; without them it would vanish between two
  // spaces and shift the arguments after it.
  const bool needs_quotes =
      argument.empty() || argument.find_first_of(kReservedInExec) != std::string_view::npos;
  if (needs_quotes) quoted += '"';
  for (char c : argument) {
    if (needs_quotes && kEscapedInQuotes.find(c) != std::string_view::npos) quoted += '\\';
    // A lone percent sign would start a field code.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  if (needs_quotes) quoted += '"';
  return quoted;
}

// Readers undo the string escapes before the Exec quoting, so each backslash is written twice.
std::string escape_string_value(std::string_view value) {
  // For the argument a$b, quote_exec_argument yields "a\$b" with its quotes, and this step makes
  // it "a\\$b". A reader that undoes both layers ends up with a$b again.
  std::string escaped;
  for (char c : value) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The carriage return is dropped as well, so an entry saved with CRLF line ends compares like
  // any other.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Hidden=true in the entry's main group; other groups (actions) do not hide the entry.
bool entry_is_hidden(std::string_view text) {
  bool in_entry_group = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = trim_blanks(text.substr(0, end));
    // The last line may lack a newline. Adding 1 to npos would wrap to 0, nothing would be removed
    // and the loop would not end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_entry_group = line == kEntryGroup;
      continue;
    }
    const auto equals = line.find('=');
    if (!in_entry_group || equals == std::string_view::npos) continue;
    // Blanks around the equals sign are accepted, but the value has to match exactly: "Hidden =
    // true" hides the entry, "Hidden=True" does not.
    if (trim_blanks(line.substr(0, equals)) == "Hidden" && trim_blanks(line.substr(equals + 1)) == "true")
      return true;
  }
  return false;
}

// Keeps both results of create, good or failed. The calls that touch the file check path_ first,
// and enable alone also needs text_.
class XdgAutostartEntry final : public AutostartEntry {
 public:
  XdgAutostartEntry(std::expected<std::filesystem::path, AutostartError> path,
                    std::expected<std::string, AutostartError> text)
      : path_(std::move(path)), text_(std::move(text)) {}

  std::expected<bool, AutostartError> is_enabled() override {
    if (!path_) return std::unexpected(path_.error());
    auto text = common::read_bounded_regular_file(*path_, kMaxEntryBytes);
    if (!text) {
      // A missing entry is the ordinary "off" state; other read failures are reported, so that an
      // unreadable entry does not pass for a disabled one.
      if (text.error().kind == common::FileReadErrorKind::kNotFound) return false;
      return common::fail(AutostartErrorKind::kFileFailed, std::move(text.error().message));
    }
    // The content is not compared with text_: an entry that starts something else still counts as
    // enabled as long as it is not hidden.
    return !entry_is_hidden(*text);
  }

  std::expected<void, AutostartError> enable() override {
    if (!path_) return std::unexpected(path_.error());
    if (!text_) return std::unexpected(text_.error());
    // The text has no Hidden key, so replacing an entry that was hidden also makes is_enabled
    // report true again.
    if (auto written = common::write_file_atomic(*path_, *text_); !written)
      return common::fail(AutostartErrorKind::kFileFailed, written.error().text());
    return {};
  }

  std::expected<void, AutostartError> disable() override {
    // text_ is left out on purpose of the call: an entry can be removed even when the executable
    // or an argument is unusable.
    if (!path_) return std::unexpected(path_.error());
    if (auto removed = common::remove_file_if_exists(*path_); !removed)
      return common::fail(AutostartErrorKind::kFileFailed, removed.error().text());
    return {};
  }

 private:
  std::expected<std::filesystem::path, AutostartError> path_;
  std::expected<std::string, AutostartError> text_;
};

std::expected<std::filesystem::path, std::string> own_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("cannot find this program's executable: " + error.message());
  return path;
}

// The name becomes a file name as well as the entry's Name.
std::expected<void, std::string> check_entry_name(std::string_view name) {
  // A slash would make the name span directories, and the entry would land somewhere other than
  // directly in the autostart directory.
  if (name.empty() || name.find('/') != std::string_view::npos) {
    return std::unexpected(std::string("the entry's name is not a file name"));
  }
  if (auto checked = check_entry_text(name); !checked) {
    return std::unexpected("the entry's name is unusable: " + checked.error());
  }
  return {};
}

std::expected<std::string, AutostartError> entry_text(const AutostartSettings& settings,
                                                      const std::filesystem::path& executable) {
  // The Exec value comes back already escaped, while the name is escaped below. Escaping the Exec
  // value here again would double its backslashes a second time.
  auto exec = desktop_entry_exec(executable, settings.arguments);
  if (!exec) return exec;
  return std::string(kEntryGroup) + "\nType=Application\nName=" + escape_string_value(settings.name) +
         "\nExec=" + *exec + "\nTerminal=false\n";
}

std::unexpected<AutostartError> unusable(std::string detail) {
  return common::fail(AutostartErrorKind::kUnusableSettings, std::move(detail));
}

}  // namespace

std::string_view kind_text(AutostartErrorKind) {
  return "";
}

std::expected<std::string, AutostartError> desktop_entry_exec(const std::filesystem::path& executable,
                                                              std::span<const std::string> arguments) {
  if (!executable.is_absolute()) return unusable("the executable's path is not absolute");
  if (auto checked = check_entry_text(executable.native()); !checked) {
    return unusable("the executable's path is unusable: " + checked.error());
  }
  // The executable is quoted by the same rules as the arguments. For /opt/my app/run with the
  // argument 50% the line becomes "/opt/my app/run" 50%%, the quotes being part of it.
  std::string exec = quote_exec_argument(executable.native());
  for (const auto& argument : arguments) {
    if (auto checked = check_entry_text(argument); !checked) {
      return unusable("an argument is unusable: " + checked.error());
    }
    exec += ' ';
    exec += quote_exec_argument(argument);
  }
  // String escaping runs once over the finished line, because it has to cover the backslashes that
  // the quoting of the parts added.
  return escape_string_value(exec);
}

std::unique_ptr<AutostartEntry> AutostartEntry::create(AutostartSettings settings) {
  auto home = config_home_dir();
  std::expected<std::filesystem::path, AutostartError> path =
      home ? std::expected<std::filesystem::path, AutostartError>(*home) : unusable(home.error().text());
  // A bad name replaces whatever path holds so far, so it is the error reported even when the
  // config home could not be found either.
  if (auto name = check_entry_name(settings.name); !name) {
    path = unusable(name.error());
  } else if (path) {
    *path = *path / "autostart" / (settings.name + ".desktop");
  }
  // An empty executable in the settings stands for the running program. Its path is resolved now,
  // not when the entry is enabled.
  auto executable = settings.executable.empty() ? own_executable() : settings.executable;
  std::expected<std::string, AutostartError> text =
      executable ? entry_text(settings, *executable) : unusable(executable.error());
  return std::make_unique<XdgAutostartEntry>(std::move(path), std::move(text));
}

}  // namespace velkor::platform
