// The URL parser: which texts parse, and what their hosts and paths serialize to.
#include "common/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velkor::common {
namespace {

TEST(ParseUrlTest, HostsPathsAndCredentialsSerializeAsTheStandardSays) {
  struct Case {
    std::string input;
    std::optional<std::string> host;  // as serialized; the whole parse fails when the row says so
    std::string path;
    bool parses = true;
  };
  // In an IPv4 host a 0x prefix means hexadecimal, a leading 0 octal, and the last part fills the
  // bytes left over: 0x7f.1 is 127 and then 1 over three bytes, 127.0.0.1. Of two equally long
  // zero runs in an IPv6 host the first is shortened.
  const std::vector<Case> cases = {
      {"https://[2001:db8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]", "/"},
      {"https://[::ffff:192.168.0.1]", "[::ffff:c0a8:1]", "/"},
      {"https://[1:2:3:4:5:6:7:8]", "[1:2:3:4:5:6:7:8]", "/"},
      {"https://[1::2::3]", std::nullopt, "", false},
      {"http://0x7f.1", "127.0.0.1", "/"},
      {"http://0300.0250.1.1", "192.168.1.1", "/"},
      {"http://256.1.1.1", std::nullopt, "", false},
      {"http://example.123", std::nullopt, "", false},
      {"http://ex%41mple.com/a/./b/../c", "example.com", "/a/c"},
      {"http://h/a/%2e%2E/b", "h", "/b"},
      {"https:\\\\h\\a\\b", "h", "/a/b"},
      {"https:h/x", "h", "/x"},
      {"  https://h/x\t\n ", "h", "/x"},
      {"https://a@b@h/", "h", "/"},
      {"foo://h/x", "h", "/x"},
      {"foo:bar", std::nullopt, "bar"},
      {"http://h%/", std::nullopt, "", false},
      {"http://@h/", "h", "/"},
      {"http://u@/", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse_url(c.input);
    ASSERT_EQ(url.has_value(), c.parses);
    if (!url) continue;
    // Compares optionals, so "foo:bar" must parse and yet have no host.
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->path, c.path);
  }
  // The last "@" ends the credentials and the first ":" inside them ends the username, leaving
  // "a@b" and "c:d"; the delimiters kept within each part are then percent-encoded.
  const auto with_credentials = parse_url("https://a@b:c:d@h");
  ASSERT_TRUE(with_credentials);
  EXPECT_EQ(with_credentials->username, "a%40b");
  EXPECT_EQ(with_credentials->password, "c%3Ad");
}

}  // namespace
}  // namespace velkor::common
