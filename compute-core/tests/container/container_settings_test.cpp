// The container executor's settings: each rule as a table, the reader's warnings and defaults, and the
// checks of the executor's inputs.
#include "compute_core/container/container_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "testing/scoped_env.h"

namespace velkor::compute_core::container {
namespace {

// Values are trimmed and put in lower case before they are compared, and the error quotes that
// form: " Radeon " is reported as radeon. The trimming covers Unicode spaces too, as the row with
// U+00A0 and U+3000 shows.
TEST(ContainerSettings, OfferRules) {
  const struct {
    std::string value;
    std::optional<GpuOffer> gpu;
    std::string gpu_error;
    // An empty optional means that the KVM parser must reject the value. The same text goes to
    // both parsers, and nvidia is a GPU offer but not a KVM one.
    std::optional<KvmOffer> kvm;
  } cases[] = {
      {"auto", GpuOffer::kAuto, "", KvmOffer::kAuto},
      {"  NVIDIA \t", GpuOffer::kNvidia, "", std::nullopt},
      {"\u00a0Intel\u3000", GpuOffer::kIntel, "", std::nullopt},
      {"None", GpuOffer::kNone, "", KvmOffer::kNone},
      {" Radeon ", std::nullopt, "unknown GPU offer radeon; expected auto, none, nvidia, or intel",
       std::nullopt},
      {"", std::nullopt, "unknown GPU offer ; expected auto, none, nvidia, or intel", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto gpu = parse_gpu_offer(c.value);
    if (c.gpu) {
      ASSERT_TRUE(gpu) << gpu.error().text();
      EXPECT_EQ(*gpu, *c.gpu);
    } else {
      ASSERT_FALSE(gpu);
      EXPECT_EQ(gpu.error().text(), c.gpu_error);
    }
    const auto kvm = parse_kvm_offer(c.value);
    // Whether there is a value is compared first, so that a wrong acceptance and a wrong rejection
    // both fail before the values are read.
    EXPECT_EQ(kvm.has_value(), c.kvm.has_value());
    if (kvm && c.kvm) {
      EXPECT_EQ(*kvm, *c.kvm);
    }
  }
  EXPECT_EQ(parse_kvm_offer(" NVIDIA ").error().text(), "unknown KVM offer nvidia; expected auto or none");
}

TEST(ContainerSettings, ShmSizeRule) {
  constexpr std::string_view kUnreadable = "cannot read {} as a size; try 2g, 512m, or a byte count";
  // The value is put into the message exactly as it was given, spaces included, as the last row of
  // the table shows.
  const auto unreadable = [&](std::string value) {
    std::string text(kUnreadable);
    return text.replace(text.find("{}"), 2, value);
  };
  // A size is an optional sign, digits and a unit in powers of 1024, so 2g is 2 * 1073741824 =
  // 2147483648. The upper limit is that of a signed 64-bit integer: 8589934591g is 2^63 - 2^30 and
  // fits, while 8589934592g is exactly 2^63, one more than the largest value. Zero and negative
  // sizes can be read but are refused with a message of their own.
  const struct {
    std::string value;
    std::optional<std::int64_t> bytes;
    std::string error;
  } cases[] = {
      {"2g", 2147483648, ""},
      {"2GB", 2147483648, ""},
      {"2gb", 2147483648, ""},
      {"2gg", 2147483648, ""},
      {"512m", 536870912, ""},
      {"4k", 4096, ""},
      {"1024", 1024, ""},
      {" +1024b ", 1024, ""},
      {"8589934591g", 8589934591LL * 1073741824LL, ""},
      {"8589934592g", std::nullopt, unreadable("8589934592g")},
      {"9223372036854775808", std::nullopt, unreadable("9223372036854775808")},
      {"0", std::nullopt, "size 0 must be greater than zero"},
      {"-5m", std::nullopt, "size -5m must be greater than zero"},
      {"1.5g", std::nullopt, unreadable("1.5g")},
      {"2 g", std::nullopt, unreadable("2 g")},
      {"2t", std::nullopt, unreadable("2t")},
      {"b", std::nullopt, unreadable("b")},
      {"g", std::nullopt, unreadable("g")},
      {"-", std::nullopt, unreadable("-")},
      {"+-1", std::nullopt, unreadable("+-1")},
      {"   ", std::nullopt, unreadable("   ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto size = parse_shm_size(c.value);
    if (c.bytes) {
      ASSERT_TRUE(size) << size.error().text();
      EXPECT_EQ(*size, *c.bytes);
    } else {
      ASSERT_FALSE(size);
      EXPECT_EQ(size.error().text(), c.error);
    }
  }
}

TEST(ContainerSettings, ExtraEnvironmentPieces) {
  // Nothing between two commas is skipped without a trace, B= is a pair with no value, and C,
  // which has no equals sign, goes into the second list, that of malformed pieces.
  EXPECT_EQ(parse_container_env("A=1,,B=,C"), (ContainerEnvList{{{"A", "1"}, {"B", ""}}, {"C"}}));
  // Pieces are trimmed at their outer ends only, so the spaces around the equals sign stay in the
  // key "K " and the value " v". The first equals sign splits, which leaves a=b as the value of D.
  // A missing key is kept as an empty one here.
  EXPECT_EQ(parse_container_env(" K = v ,=x, D=a=b ,"),
            (ContainerEnvList{{{"K ", " v"}, {"", "x"}, {"D", "a=b"}}, {}}));
  EXPECT_EQ(parse_container_env(""), ContainerEnvList{});
}

// Bad settings never make the reader fail: each one is logged and its default stays. A value that
// is not UTF-8 is treated as unset and logs nothing. The size message quotes the value untrimmed,
// so " 0 " appears with its spaces, unlike in the offer messages.
TEST(ContainerSettings, ReaderWarnsAndFallsBack) {
  const struct {
    std::string name;
    std::optional<std::string> env, gpu, kvm, shm;
    EnvPairs extra_env;
    HardwareOffer offer;
    std::vector<std::string> lines;
  } cases[] = {
      {"unset", {}, {}, {}, {}, {}, {}, {}},
      {"not UTF-8 counts as unset", "A=\xFF", "\xFF", "\xFF", "\xFF", {}, {}, {}},
      {"all set",
       "A=1,SECRET=hunter2",
       " nvidia",
       "NONE",
       "512m",
       {{"A", "1"}, {"SECRET", "hunter2"}},
       {GpuOffer::kNvidia, KvmOffer::kNone, 536870912},
       {"passing extra environment to spawned workload containers keys=\"[A, SECRET]\""}},
      {"all malformed",
       "C",
       "amd",
       "on",
       " 0 ",
       {},
       {},
       {"VELKOR_COMPUTE_CONTAINER_ENV expects KEY=VALUE; ignoring this entry pair=C",
        "unreadable compute setting; using the default error=\"unknown GPU offer amd; expected auto, none, "
        "nvidia, "
        "or intel\" variable=VELKOR_COMPUTE_CONTAINER_GPU",
        "unreadable compute setting; using the default error=\"unknown KVM offer on; expected auto or none\" "
        "variable=VELKOR_COMPUTE_CONTAINER_KVM",
        "VELKOR_COMPUTE_CONTAINER_SHM_SIZE is not a size; leaving the default error=\"size  0  must be "
        "greater than "
        "zero\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All four variables are controlled in every row, so settings from the machine that runs the
    // tests cannot leak in.
    testing::ScopedEnv env(std::string(kContainerEnvVariable), c.env);
    testing::ScopedEnv gpu(std::string(kContainerGpuVariable), c.gpu);
    testing::ScopedEnv kvm(std::string(kContainerKvmVariable), c.kvm);
    testing::ScopedEnv shm(std::string(kContainerShmSizeVariable), c.shm);
    common::LogCapture logs;
    const ContainerSettings settings = read_container_settings();
    EXPECT_EQ(settings.extra_env, c.extra_env);
    EXPECT_EQ(settings.offer, c.offer);
    std::vector<std::string> lines;
    for (const auto& line : logs.lines()) {
      EXPECT_EQ(line.target, "velkor_desktop_core::supervisor");
      // Environment values may be secrets, so the record for accepted pairs lists their keys and
      // must not contain a value.
      EXPECT_EQ(line.text.find("hunter2"), std::string::npos);
      lines.push_back(line.text);
    }
    // The whole list is compared, so an extra record, a missing one or a change of order fails:
    // environment first, then GPU, KVM and size.
    EXPECT_EQ(lines, c.lines);
  }
}

// Reading the settings takes over the text and nothing more, so no engine has to answer at this
// host and the certificate directory need not exist.
TEST(ContainerSettings, DockerVariablesAreRead) {
  testing::ScopedEnv host(std::string(engine::kDockerHostVariable), "tcp://e:1");
  testing::ScopedEnv verify(std::string(engine::kDockerTlsVerifyVariable), "");
  testing::ScopedEnv cert(std::string(engine::kDockerCertPathVariable), "/certs");
  const ContainerSettings settings = read_container_settings();
  EXPECT_EQ(settings.docker.docker_host, "tcp://e:1");
  EXPECT_TRUE(settings.docker.tls_verify);
  EXPECT_EQ(settings.docker.cert_path, "/certs");
}

// The compute id is checked before the workspace id. Reserved keys are reported together, in the
// order of the input and not of the alphabet, and an ordinary key such as A between them is left
// out. For the agent namespace the bare prefix counts as well.
TEST(ContainerSettings, ExecutorInputChecks) {
  const struct {
    std::string name;
    std::string compute, workspace;
    EnvPairs env;
    std::string error;  // empty: accepted
  } cases[] = {
      {"both ids empty names the compute id",
       "",
       "",
       {},
       "cannot build a container executor without a compute id"},
      {"workspace id empty", "c", "", {}, "cannot build a container executor without a workspace id"},
      {"derived names, in list order",
       "c",
       "w",
       {{"UDP_PORT_MAX", "1"}, {"A", "1"}, {"NAT_1TO1_IPS", "x"}, {"VELKOR_AGENT_X", "y"}},
       "UDP_PORT_MAX, NAT_1TO1_IPS is reserved: the daemon derives it from the machine's advertised address "
       "and port "
       "pool, so it cannot be set as workload environment"},
      {"agent namespace",
       "c",
       "w",
       {{"VELKOR_AGENT_TOKEN", ""}, {"VELKOR_AGENT_", ""}},
       "VELKOR_AGENT_TOKEN, VELKOR_AGENT_ is reserved: VELKOR_AGENT_* is the platform's namespace and is "
       "delivered "
       "per spawn, so it cannot be set as workload environment"},
      {"lower case is accepted", "c", "w", {{"udp_port_max", "1"}, {"velkor_agent_x", "1"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_executor_inputs(c.compute, c.workspace, c.env);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      // The full message is compared here, while the build test above settles for a part of it in
      // the log.
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
}

// An unset size is written as none in lower case, while an offer of kNone is written as None.
TEST(ContainerSettings, OfferLogForm) {
  EXPECT_EQ(HardwareOffer{}.log_text(), "HardwareOffer { gpu: Auto, kvm: Auto, shm_size_bytes: none }");
  EXPECT_EQ((HardwareOffer{GpuOffer::kIntel, KvmOffer::kNone, 4096}.log_text()),
            "HardwareOffer { gpu: Intel, kvm: None, shm_size_bytes: 4096 }");
}

}  // namespace
}  // namespace velkor::compute_core::container
