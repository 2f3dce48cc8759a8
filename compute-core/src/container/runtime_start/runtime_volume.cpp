/*
 * Judges whether the shared runtime volume is still usable and whether a desk is fit to run on it,
 * and builds the archive that carries a version into a desk. On the volume side, an inspection
 * yields a verdict, and a reported loss moves the fill state from Filled to Lost. On the desk
 * side, the engine's JSON is first reduced to a few fields, which the classification then tests
 * one after another. Both the lenient reading and the strict tests matter: a field that could not
 * be read stays at a value that does not help the desk pass.
 */
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/log.h"
#include "compute_core_internal.h"
#include "container/engine_json.h"
#include "container/networks.h"
#include "container/runtime_start.h"

namespace velkor::compute_core::docker {
namespace {

namespace asio = boost::asio;

}  // namespace

std::string runtime_volume_name(std::string_view compute_id) {
  return fmt::format("velkor-runtime-{}", compute_id);
}

// Only a definite answer counts as a loss: the engine does not know the volume, or its labels do
// not match. Other errors and unreadable answers give RuntimeVolumeKeep, so a passing engine fault
// does not withdraw a filled volume.
asio::awaitable<RuntimeVolumeVerdict> check_runtime_volume(ExecutorState& executor,
                                                           RuntimeFillState::Filled filled) {
  engine::DockerRequest request1{.path = {"volumes", filled.volume_name}};
  auto answer = co_await executor.docker->send(std::move(request1));
  if (!answer) {
    if (answer.error().not_found()) co_return RuntimeVolumeLost{"it is gone from the engine"};
    common::logger(kDockerRuntimeLogTarget)
        ->warn(common::log_fields("the runtime volume could not be inspected; kept",
                                  {{"volume", filled.volume_name}, {"error", answer.error().text()}}));
    co_return RuntimeVolumeKeep{};
  }
  auto value = parse_engine_json(answer->body);
  if (!value) {
    common::logger(kDockerRuntimeLogTarget)
        ->warn(common::log_fields("the runtime volume could not be inspected; kept",
                                  {{"volume", filled.volume_name}, {"error", value.error()}}));
    co_return RuntimeVolumeKeep{};
  }
  const auto labels = label_map(*value);
  // The name alone does not show whose volume it is, so both labels have to match; a missing label
  // compares unequal and counts as lost.
  if (label_value(labels, kManagedLabel) == "true" &&
      label_value(labels, kComputeIdLabel) == executor.compute_id) {
    co_return RuntimeVolumeOk{};
  }
  co_return RuntimeVolumeLost{"a volume of its name is not this Compute's"};
}

void report_runtime_volume_lost(runtime::WatchSender<RuntimeFillState>& fill,
                                const RuntimeFillState::Filled& filled, std::string_view reason) {
  // The comparison runs inside the modification because a new fill may have replaced the state
  // since the inspection: a report about "1.4" leaves a state already filled with "1.5" alone. A
  // repeated report finds Lost, changes nothing and logs nothing.
  const bool changed = fill.send_if_modified([&](RuntimeFillState& state) {
    const auto* current = std::get_if<RuntimeFillState::Filled>(&state.kind);
    if (current == nullptr || *current != filled) return false;
    state = RuntimeFillState::Lost{filled.version};
    return true;
  });
  if (changed) {
    common::logger(kDockerRuntimeLogTarget)
        ->warn(common::log_fields("the runtime volume was lost; new desks wait for it to be filled again",
                                  {{"volume", filled.volume_name}, {"why", reason}}));
  }
}

std::optional<DeskInspection> read_desk_inspection(std::string_view body) {
  auto value = parse_engine_json(body);
  if (!value || !value->is_object()) return std::nullopt;
  DeskInspection desk;
  desk.container.name = text_member(*value, "Name");
  desk.container.created = text_member(*value, "Created");
  desk.container.image = text_member(*value, "Image");
  if (const auto config = value->find("Config"); config != value->end() && config->is_object()) {
    desk.container.labels = label_map(*config);
  }
  if (const auto state = value->find("State"); state != value->end() && state->is_object()) {
    desk.container.state_status = text_member(*state, "Status");
  }
  if (const auto mounts = value->find("Mounts"); mounts != value->end() && mounts->is_array()) {
    for (const auto& mount : *mounts) {
      if (!mount.is_object()) continue;
      // A mount counts as writable until a boolean RW says otherwise, so an absent or mistyped
      // member fails the later read-only test.
      DeskMount m{text_member(mount, "Name").value_or(""), text_member(mount, "Destination").value_or(""),
                  true};
      if (const auto rw = mount.find("RW"); rw != mount.end() && rw->is_boolean()) m.rw = rw->get<bool>();
      desk.mounts.push_back(std::move(m));
    }
  }
  return desk;
}

// The tests run in order and the first one not met supplies the reason; provenance comes first,
// before the labels are relied on.
std::optional<std::string> classify_runtime_container(const ProvenanceKeyHolder& holder,
                                                      std::string_view compute_id,
                                                      const DeskInspection& desk) {
  if (!std::holds_alternative<ImageAccepted>(check_expected_image(holder, desk.container))) {
    return "it is not this Compute's by its provenance binding";
  }
  const auto& labels = desk.container.labels;
  if (!labels) return "it has no labels";
  if (label_value(labels, kRuntimeRecordLabel) != "1") {
    return fmt::format("its image does not read the start-time record ({})", kRuntimeRecordLabel);
  }
  if (!label_value(labels, kRuntimeVersionLabel)) return "it was created before any fill";
  const std::string volume = runtime_volume_name(compute_id);
  // One and the same mount has to meet all three conditions; the right volume at /opt/velkor with
  // RW true does not count.
  const bool mounted = std::ranges::any_of(desk.mounts, [&](const DeskMount& m) {
    return m.name == volume && m.destination == kRuntimeMountPoint && !m.rw;
  });
  if (!mounted) return fmt::format("it does not mount {} read-only", volume);
  return std::nullopt;
}

std::string runtime_version_archive(std::string_view version) {
  // A tar archive is made of 512-byte blocks: one header, the content padded with zeros, and two
  // zero blocks as the end mark. For "1.2.3" the content is 6 bytes with its line feed, and the
  // archive 512 + 512 + 1024 = 2048.
  constexpr std::size_t kBlock = 512;
  const std::string content = std::string(version) + "\n";
  std::string header(kBlock, '\0');
  // Copies the bytes without a terminator. The NULs after each text come from the zero-filled
  // header, so a text must not run past its own field.
  const auto put = [&](std::size_t offset, std::string_view text) {
    std::memcpy(header.data() + offset, text.data(), text.size());
  };
  put(0, "runtime-version");
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  put(124, fmt::format("{:011o}", content.size()));
  put(136, "00000000000");
  put(148, "        ");  // the checksum counts its own field as blanks
  header[156] = '0';
  put(257, "ustar");
  put(263, "00");
  put(265, "root");
  put(297, "root");
  unsigned sum = 0;
  for (const char c : header) sum += static_cast<unsigned char>(c);
  // The sum is at most 512 * 255 = 130560, octal 377000, so six digits suffice. It is taken while
  // the field still holds blanks and only then written over them.
  put(148, fmt::format("{:06o}", sum));
  header[154] = '\0';
  header[155] = ' ';
  std::string archive = header + content;
  // Rounds up to whole blocks: 518 bytes become (518 + 511) / 512 = 2 blocks, or 1024 bytes.
  archive.resize((archive.size() + kBlock - 1) / kBlock * kBlock, '\0');
  archive.append(2 * kBlock, '\0');
  return archive;
}

}  // namespace velkor::compute_core::docker
