/*
 * Checks how API and console origins are validated, normalized and chosen, and which URLs count as
 * console billing pages. Most tests walk a table of inputs and expected results, with SCOPED_TRACE
 * naming the failing row. Tests that depend on environment variables set or clear them through
 * ScopedEnv objects kept in a narrow scope, so one setting does not reach the next check. The
 * message constants are compared in full, so a change of wording in the validator has to be
 * repeated here.
 */
#include <gtest/gtest.h>

#include "testing/scoped_env.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "client_core/api_origin.h"
#include "client_core/deployment.h"

namespace velkor::client_core {
namespace {

using velkor::testing::ScopedEnv;

const std::string kTrailingSlash = "an origin ends at the host and port \u2014 drop the trailing slash";
const std::string kCredentials = "an API origin carries no credentials \u2014 drop the part before the @";
const std::string kNoScheme = "expected it to start with https:// or http://";
const std::string kAscii = "expected ASCII \u2014 give an internationalized host in its punycode form";
const std::string kAddressLike = "expected an address like https://api.example.com";

// The host and path are given in the form the validator prints, which can differ from the input.
std::string with_path(std::string host, std::string path) {
  return "an origin ends at the host and port, but this reads as host " + host + " with path " + path;
}

// A refusal is checked by its exact text, because the wording tells the user what to change.
TEST(ValidateApiOriginTest, AcceptsOriginsAndWordsEachRefusal) {
  struct Case {
    std::string text;
    std::optional<std::string> reason;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"https://api.velkor.io", std::nullopt},
      {"http://LocalHost:8080", std::nullopt},
      {"HTTPS://API.Example.com", std::nullopt},
      {"https://api.example.com:443", std::nullopt},
      {"http://[::1]:8443", std::nullopt},
      {"https://api.example.com/", kTrailingSlash},
      {"https://api.example.com/api", with_path("api.example.com", "/api")},
      {"https://api.example.com/api/", with_path("api.example.com", "/api/")},
      {"https://api.example.com?x=1", with_path("api.example.com", "/")},
      {"https://api.example.com/?", with_path("api.example.com", "/")},
      {"https://api.example.com#top", with_path("api.example.com", "/")},
      {"https://API.example.com/a b", with_path("api.example.com", "/a%20b")},
      {"https://[0:0::1]/x", with_path("[::1]", "/x")},
      {"http://127.1/x", with_path("127.0.0.1", "/x")},
      {"https://user@api.example.com", kCredentials},
      {"https://user:@api.example.com", kCredentials},
      {"https://:secret@api.example.com", kCredentials},
      {"ftp://files.example.com", "ftp is not a scheme this speaks \u2014 use http or https"},
      {"Postgres://db:5432/x", "postgres is not a scheme this speaks \u2014 use http or https"},
      {"api.example.com:8080", kNoScheme},
      {"localhost:8080", kNoScheme},
      {"mailto:ops@example.com", kNoScheme},
      {"api.example.com", kAddressLike},
      {"", kAddressLike},
      {"https://", kAddressLike},
      {"https://api.example.com:99999", kAddressLike},
      {"https://api.example.com:8o", kAddressLike},
      {"https://[::1", kAddressLike},
      {"https://exa mple.com", kAddressLike},
      {"https://b\u00fccher.example", kAscii},
      {"b\u00fccher", kAscii},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = validate_api_origin(c.text);
    if (c.reason) {
      // ASSERT stops here because reading error() from a successful result would be undefined.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), *c.reason);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().text();
    }
  }
}

TEST(ValidateApiOriginTest, NormalizeStripsTrailingSlashesAndNamesTheTextPassedIn) {
  EXPECT_EQ(normalize_api_origin("https://api.example.com/"), "https://api.example.com");
  // All trailing slashes go, but the host keeps its capitals: normalizing does not rewrite the
  // rest of the text.
  EXPECT_EQ(normalize_api_origin("http://Host:8080///"), "http://Host:8080");

  // The error mixes two forms on purpose: it quotes the text as passed in, with its last slash,
  // while the reason describes the stripped text and so names the path /api.
  const auto with_path_error = normalize_api_origin("https://api.example.com/api/");
  ASSERT_FALSE(with_path_error);
  EXPECT_EQ(with_path_error.error(),
            SignInError(SignInError::UnusableOrigin{"https://api.example.com/api/",
                                                    with_path("api.example.com", "/api")}));
  EXPECT_EQ(with_path_error.error().text(), "https://api.example.com/api/ is not a usable API origin: " +
                                                with_path("api.example.com", "/api"));

  // Stripping leaves nothing, so the reason is the one for empty text, yet the error still quotes
  // "///".
  const auto empty = normalize_api_origin("///");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), SignInError(SignInError::UnusableOrigin{"///", kAddressLike}));
}

// The first source that is not blank wins. It is returned as is, with outer spaces and slash, so
// resolving neither trims nor validates.
TEST(ResolveApiOriginTest, ExplicitThenEnvironmentThenBuiltIn) {
  {
    // Clears the variable so that a value from the machine running the test cannot decide the
    // result.
    ScopedEnv unset("VELKOR_API_ORIGIN", std::nullopt);
    EXPECT_EQ(resolve_api_origin(std::nullopt), kBuiltInApiOrigin);
    // Blank is judged by Unicode white space: U+3000 counts as well as space and tab.
    EXPECT_EQ(resolve_api_origin(" \t\u3000 "), kBuiltInApiOrigin);
    EXPECT_EQ(resolve_api_origin(" https://explicit.example/ "), " https://explicit.example/ ");
  }
  {
    ScopedEnv set("VELKOR_API_ORIGIN", " https://env.example ");
    EXPECT_EQ(resolve_api_origin("  "), " https://env.example ");
    EXPECT_EQ(resolve_api_origin("https://explicit.example"), "https://explicit.example");
  }
  {
    ScopedEnv blank("VELKOR_API_ORIGIN", " \n");
    EXPECT_EQ(resolve_api_origin(std::nullopt), kBuiltInApiOrigin);
  }
  {
    // The byte 0xff cannot occur in UTF-8; such a value is passed over as if unset, without an
    // error.
    ScopedEnv not_utf8("VELKOR_API_ORIGIN", "https://\xff.example");
    EXPECT_EQ(resolve_api_origin(std::nullopt), kBuiltInApiOrigin);
  }
}

// A usable setting is stored without its trailing slashes, and an unusable one falls back silently
// to the built-in value. Plain http is enough for the API but not for the console.
TEST(BuiltInOriginSettingsTest, AUsableSettingMovesTheBuiltInPlatformAnyOtherKeepsIt) {
  struct Case {
    std::optional<std::string> api_setting;
    std::optional<std::string> console_setting;
    std::string api;
    std::string console;
  };
  const std::string api(kBuiltInApiOrigin);
  const std::string console(kBuiltInConsoleOrigin);
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, api, console},
      {"http://127.0.0.1:8080//", "https://console.test/", "http://127.0.0.1:8080", "https://console.test"},
      // Unusable: a path, no scheme, and a console that is not https.
      {"https://api.test/v1", "http://console.test", api, console},
      {"api.test", "https://console.test/billing", api, console},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_setting.value_or("(unset)"));
    ScopedEnv api_setting("VELKOR_BUILT_IN_API_ORIGIN", c.api_setting);
    ScopedEnv console_setting("VELKOR_BUILT_IN_CONSOLE_ORIGIN", c.console_setting);
    // VELKOR_API_ORIGIN outranks the built-in origin, so it has to be absent for
    // resolve_api_origin to show the setting under test.
    ScopedEnv unset("VELKOR_API_ORIGIN", std::nullopt);
    EXPECT_EQ(built_in_api_origin(), c.api);
    EXPECT_EQ(resolve_api_origin(std::nullopt), c.api);
    EXPECT_EQ(built_in_console_origin(), c.console);
    // The billing check follows the console setting.
    EXPECT_TRUE(is_console_billing_url(c.console + "/billing/org-1/plans?plan=team"));
    // The same address is accepted only in the row that moves the console to console.test; in the
    // other rows the built-in console is in force and it is refused.
    EXPECT_EQ(is_console_billing_url("https://console.test/billing/org-1").has_value(),
              c.console == "https://console.test");
  }
}

TEST(ConsoleBillingUrlTest, AcceptsOnlyBillingPagesOfTheConsole) {
  struct Case {
    std::string url;
    bool accepted;
  };
  // The host must match as a whole, in any letter case, so a longer name that merely begins with
  // it fails, as does an added port. The path is /billing alone or /billing/ with a non-empty
  // segment after it; "/billing/" and "/billing//plans" fail. Dot segments are refused even when
  // written as %2E%2e, since they would lead out of /billing. White space is refused in path and
  // query, including U+00A0 and U+2028.
  const std::vector<Case> cases = {
      {"https://console.velkor.io/billing/org_1/plans?plan=team", true},
      {"https://console.velkor.io/billing", true},
      {"https://console.velkor.io/billing/org_1#top", true},
      {"https://Console.Velkor.io/billing/org_1", true},
      {"http://console.velkor.io/billing/org_1/plans?plan=team", false},
      {"https://console.velkor.io:8443/billing/org_1/plans?plan=team", false},
      {"https://console.velkor.io/billing/", false},
      {"https://console.velkor.io/billing//plans", false},
      {"https://console.velkor.io/billing/org 1/plans", false},
      {"https://console.velkor.io/billing/org_1/plans?plan=a\u00a0b", false},
      {"https://console.velkor.io/billing/org_1/plans?plan=a\u2028b", false},
      {"https://user@console.velkor.io/billing/org_1", false},
      {"https://:pw@console.velkor.io/billing/org_1", false},
      {"https://console.velkor.io.evil.example/billing/org_1", false},
      {"https://console.velkor.io/settings/billing", false},
      {"https://console.velkor.io/billing/../admin", false},
      {"https://console.velkor.io/billing/%2E%2e/admin", false},
      {"https://console.velkor.io/", false},
      {"mailto:billing@console.velkor.io", false},
      {"billing/org_1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto result = is_console_billing_url(c.url);
    if (c.accepted) {
      // An accepted URL comes back unchanged, so Console.Velkor.io keeps its capitals.
      EXPECT_EQ(result, c.url);
    } else {
      EXPECT_EQ(result, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace velkor::client_core
