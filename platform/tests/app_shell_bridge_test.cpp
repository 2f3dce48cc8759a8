/*
 * Tests the GTK shell's helpers in two groups. The first covers the bridge to the web page: which
 * URIs count as the interface, what path a request names, and how calls, replies and events are
 * turned from and into JSON text. The second covers the single-instance claim, in which the first
 * launch owns a directory and later ones pass it their arguments through a socket. Those tests run
 * a real claim in a scratch directory, with the later launch on its own thread while the test
 * thread accepts.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "app_shell_gtk_internal.h"
#include "testing/scratch_dir.h"

namespace velkor::platform::shell {
namespace {

namespace fs = std::filesystem;

TEST(AppShellBridge, OnlyTheInterfacesOwnOriginIsAPage) {
  struct Case {
    const char* uri;
    bool page;
  };
  for (const auto& c : std::vector<Case>{
           {"app://ui", true},
           {"app://ui/", true},
           {"app://ui/index.html#/indicator", true},
           {"app://ui?x", true},
           {"app://uix/", false},
           {"app://ui.example.com/", false},
           {"app://ui:80/", false},
           {"app://ui@evil/", false},
           {"app://other/", false},
           {"https://ui/", false},
           {"about:blank", false},
           {"", false},
       }) {
    EXPECT_EQ(is_app_page(c.uri), c.page) << c.uri;
  }
}

TEST(AppShellBridge, RequestPathDropsQueryAndFragment) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  for (const auto& c : std::vector<Case>{
           {"app://ui/index.html", "/index.html"},
           {"app://ui/_app/immutable/entry/app.js?v=3#top", "/_app/immutable/entry/app.js"},
           {"app://ui/#/settings", "/"},
           {"app://ui", "/"},
           {"app://ui?only=query", "/"},
           {"app://elsewhere/index.html", std::nullopt},
           {"app://ui/" + std::string(kMaxRequestUri, 'a'), std::nullopt},
       }) {
    EXPECT_EQ(app_request_path(c.uri), c.path) << c.uri.substr(0, 60);
  }
}

// Arguments are handed on as JSON text rather than parsed values. Leaving them out means an empty
// object, but an explicit null or an array is refused, and every refusal has the same message
// whatever was wrong.
TEST(AppShellBridge, PageCallsAreReadStrictly) {
  const auto call = parse_page_call(R"({"name":"end_session","args":{"sessionId":"s-1"}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->name, "end_session");
  EXPECT_EQ(call->args_json, R"({"sessionId":"s-1"})");
  EXPECT_EQ(parse_page_call(R"({"name":"show_main"})")->args_json, "{}");

  for (const std::string& bad :
       std::vector<std::string>{"", "\"just text\"", "[]", "{}", R"({"name":7})", R"({"name":""})",
                                R"({"name":"x","args":[1]})", R"({"name":"x","args":null})", R"({"name":"x")",
                                R"({"name":")" + std::string(kMaxCommandName + 1, 'n') + R"("})"}) {
    const auto refused = parse_page_call(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "malformed command message");
  }
}

TEST(AppShellBridge, RepliesAndEventsCarryOnlyWholeJsonValues) {
  EXPECT_EQ(reply_text(true, R"({"a":1})"), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(reply_text(false, R"("no")"), R"({"ok":false,"error":"no"})");
  EXPECT_EQ(event_script("compute://status", R"({"state":"running"})"),
            R"(window.__velkorEvent?.("compute://status",{"state":"running"});)");
  // A name that tries to end the string stays inside it.
  EXPECT_EQ(event_script(R"(x");alert(1);(")", "null"),
            R"(window.__velkorEvent?.("x\");alert(1);(\"",null);)");
  // A payload that is not one JSON value would run as code: it is not sent at all.
  for (const char* bad : {"", "1);alert(1", "{} {}", "{\"a\":1", "undefined", "\"\xff\""}) {
    EXPECT_FALSE(event_script("e", bad)) << bad;
    EXPECT_FALSE(reply_text(true, bad)) << bad;
  }
}

TEST(AppShellInstance, ArgumentListsRoundTripAndMalformedOnesAreRefused) {
  // The explicit length keeps the NUL inside the third argument; built from a plain literal it
  // would end after the first letter. The empty argument must survive as well.
  const std::vector<std::string> arguments{"/usr/bin/velkor-desktop", "", std::string("a\0b", 3),
                                           "--autostart"};
  EXPECT_EQ(decode_arguments(encode_arguments(arguments)), arguments);
  // An empty list has an encoding of its own, unlike the empty string, which is refused below.
  EXPECT_EQ(decode_arguments(encode_arguments({})), std::vector<std::string>{});

  const std::string whole = encode_arguments({"one", "two"});
  std::string too_many(4, '\0');
  too_many[0] = static_cast<char>(0xff);
  too_many[1] = static_cast<char>(0xff);
  // One byte missing and one byte extra both fail, so the encoding must be used up exactly; the
  // last input is one byte over the size limit.
  for (const std::string& bad : {std::string(), whole.substr(0, whole.size() - 1), whole + "x", too_many,
                                 std::string(kMaxHandoffBytes + 1, '\0')}) {
    EXPECT_FALSE(decode_arguments(bad)) << bad.size();
  }
}

// A later launch, in a thread (the lock is per open file, so a second claim in this process is refused
// the way another process's would be).
std::future<bool> launch(const fs::path& directory, std::vector<std::string> arguments) {
  // Captured by value, because the thread must not depend on the caller's temporaries. The future
  // gives false both for an error and for a launch that became the owner.
  return std::async(std::launch::async, [directory, arguments] {
    const auto claimed = claim_instance(directory, arguments);
    return claimed && std::holds_alternative<HandedOver>(*claimed);
  });
}

// Tries up to 500 times with 10 ms between attempts, about five seconds in all, so a handoff that
// never comes fails the comparison instead of looping forever.
std::optional<std::vector<std::string>> next_handoff(InstanceOwner& owner) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (auto arguments = owner.accept_handoff()) return arguments;
    usleep(10'000);
  }
  return std::nullopt;
}

TEST(AppShellInstance, TheFirstClaimOwnsALaterOneHandsOver) {
  velkor::testing::ScratchDir scratch;
  // Not created here: the claim has to make the directory itself, with access for its owner alone.
  const fs::path directory = scratch.path() / "com.velkor.desktop";
  auto first = claim_instance(directory, {"first"});
  ASSERT_TRUE(first) << first.error();
  auto& owner = std::get<InstanceOwner>(*first);
  struct stat info {};
  ASSERT_EQ(::stat(directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto later = launch(directory, {"/bin/velkor-desktop", "--x"});
  // Accepted before the future is read, since the launch may need the owner's side to finish.
  EXPECT_EQ(next_handoff(owner), (std::vector<std::string>{"/bin/velkor-desktop", "--x"}));
  EXPECT_TRUE(later.get());
}

TEST(AppShellInstance, ASocketLeftByADeadInstanceIsReplaced) {
  velkor::testing::ScratchDir scratch;
  const fs::path directory = scratch.path() / "id";
  // Made by hand with mode 0700, because a directory open to others would be refused before the
  // old socket mattered.
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  // What an instance killed without cleaning up leaves: a bound socket file nobody listens on.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (directory / "instance.sock").c_str());
    // Binding creates the socket file, and closing the descriptor does not remove it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto claimed = claim_instance(directory, {"new"});
  ASSERT_TRUE(claimed) << claimed.error();
  auto later = launch(directory, {"again"});
  EXPECT_EQ(next_handoff(std::get<InstanceOwner>(*claimed)), std::vector<std::string>{"again"});
  EXPECT_TRUE(later.get());
}

TEST(AppShellInstance, ALockHeldWithNobodyListeningIsAFailureNotAHandOver) {
  velkor::testing::ScratchDir scratch;
  const fs::path directory = scratch.path() / "id";
  // Stays in scope to the end of the test, so the lock is still held when the second claim is
  // made.
  auto owner = claim_instance(directory, {});
  ASSERT_TRUE(owner);
  ::unlink((directory / "instance.sock").c_str());
  // The claim can neither take the lock nor reach a listener. It must report that, since passing
  // for a handover would lose the arguments.
  const auto later = claim_instance(directory, {"x"});
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().find("could not be reached"), std::string::npos) << later.error();
}

TEST(AppShellInstance, ADirectoryOpenToOthersIsRefused) {
  velkor::testing::ScratchDir scratch;
  const fs::path open_dir = scratch.path() / "open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  // A separate chmod, because mkdir's mode is cut by the umask: with 022, asking for 0777 would
  // give only 0755.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  EXPECT_FALSE(claim_instance(open_dir, {}));
  const fs::path link = scratch.path() / "link";
  // A symbolic link is refused in place of a real directory, even though it leads to one that
  // exists.
  fs::create_directory_symlink(scratch.path(), link);
  EXPECT_FALSE(claim_instance(link, {}));
}

}  // namespace
}  // namespace velkor::platform::shell
