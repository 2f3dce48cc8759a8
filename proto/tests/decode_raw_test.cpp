// Our encodings read back by protoc's schema-less decoder, independently of the generated code: the
// tags and values must be those the .proto files declare.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "proto/encode.h"
#include "proto/session_create.h"
#include "wire.h"

namespace velkor::proto {
namespace {

using namespace velkor::proto::testing;
namespace rd = remote_desktop::v1;
namespace ss = session::v1;

// Feeds the bytes to protoc through a temporary file and returns what it prints. A failure comes
// back as a text of its own, which matches none of the expected outputs, so the calling comparison
// fails and shows the reason.
std::string decode_raw(const Bytes& bytes) {
  // A file of its own: ctest runs these tests in parallel processes.
  std::string path = ::testing::TempDir() + "velkor_proto_decode_raw_XXXXXX";
  // mkstemp replaces the X's in place, so path holds the real file name from here on.
  const int fd = mkstemp(path.data());
  if (fd < 0) return "cannot create a temporary file";
  // A short write counts as a failure, or protoc would decode a cut-off message.
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  std::string output;
  if (written) {
    // 2>&1 puts protoc's own error messages into the pipe, so they end up in the returned text.
    const std::string command = std::string(VELKOR_PROTOC) + " --decode_raw < '" + path + "' 2>&1";
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[4096];
      std::size_t read = 0;
      while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, read);
      // pclose waits for protoc and gives its exit status; the output read so far is kept behind
      // the failure text.
      if (pclose(pipe) != 0) output = "protoc failed: " + output;
    } else {
      output = "cannot run protoc";
    }
  } else {
    output = "cannot write the temporary file";
  }
  std::remove(path.c_str());
  return output;
}

TEST(DecodeRaw, RefusalReplyCarriesFields9And10) {
  EXPECT_EQ(decode_raw(encode(refusal(ss::SESSION_CREATE_ERROR_NO_RESPONSE, kHostDidNotRespondText))),
            "9: \"the host did not respond\"\n"
            "10: 4\n");
}

// Map entries write their key even when it is 0, and encode() sorts them by key, which fixes the
// order of the two frame rates below.
TEST(DecodeRaw, AcceptanceReplyCarriesEveryListedField) {
  ss::SessionCreateResponse response;
  response.set_session_id("s1");
  (*response.mutable_displays())[0] = display_modes(1920, 1080);
  response.mutable_screen()->set_rate(30);
  auto& encoder = *response.add_encoders();
  encoder.set_bitrate(30000);
  // No field of the member is set, yet choosing it writes tag 12 with length zero.
  encoder.mutable_vp9();
  encoder.set_codec(rd::CODEC_VP9);
  // Zero is this field's default and is left out: the output goes from tag 4 to tag 6.
  response.set_encoder_index(0);
  auto& monitor = *response.add_monitors();
  monitor.set_width(1280);
  // A negative value goes out as a 64-bit two's complement varint, and the raw decoder knows no
  // sign, so -1280 prints as 2^64 - 1280.
  monitor.set_x(-1280);
  response.set_monitor(1);
  auto& server = *response.add_ice_servers();
  server.add_urls("stun:a:3478");
  server.set_credential("c");
  response.set_platform("linux");
  response.set_accepted(true);

  EXPECT_EQ(decode_raw(encode(response)),
            "1: \"s1\"\n"
            "2 {\n"
            "  1: 0\n"
            "  2 {\n"
            "    1: 1920\n"
            "    2: 1080\n"
            "    3 {\n"
            "      1: 0\n"
            "      2: 30\n"
            "    }\n"
            "    3 {\n"
            "      1: 1\n"
            "      2: 60\n"
            "    }\n"
            "  }\n"
            "}\n"
            "3 {\n"
            "  2: 30\n"
            "}\n"
            "4 {\n"
            "  1: 30000\n"
            "  9: 3\n"
            "  12: \"\"\n"
            "}\n"
            "6 {\n"
            "  2: 1280\n"
            "  4: 18446744073709550336\n"
            "}\n"
            "7: 1\n"
            "8 {\n"
            "  1: \"stun:a:3478\"\n"
            "  3: \"c\"\n"
            "}\n"
            "11: \"linux\"\n"
            "12: 1\n");
}

TEST(DecodeRaw, ClipboardMirrorAndHostCandidates) {
  rd::ClipboardData data;
  // 2^40 needs more than 32 bits and prints as 1099511627776.
  data.set_sequence(std::uint64_t{1} << 40);
  data.mutable_text()->set_plain("Hi!");
  data.mutable_text()->set_html("<b>hi</b>");
  data.set_paste(true);
  EXPECT_EQ(decode_raw(encode(data)),
            "1: 1099511627776\n"
            "2 {\n"
            "  1: \"Hi!\"\n"
            "  2: \"<b>hi</b>\"\n"
            "}\n"
            "4: 1\n");

  ss::RemoteIce ice;
  ice.set_session_id("s1");
  ice.set_ice("");
  EXPECT_EQ(decode_raw(encode(ice)),
            "1: \"s1\"\n"
            "2: \"\"\n");
}

}  // namespace
}  // namespace velkor::proto
