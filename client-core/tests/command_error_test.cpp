/*
 * Pins what other code may rely on in command errors: which failures yield an API error code, the
 * JSON form of a command error, and the numbers and names of its codes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_core/command_error.h"
#include "client_core/machine_identity_error.h"

namespace velkor::client_core {
namespace {

using MI = MachineIdentityError;

MI denied_with_body(std::uint16_t status, std::string body) {
  return MI::Denied{status, std::move(body)};
}

// The same body gives a code only inside Denied; a denial whose body is a JSON array gives none.
TEST(CommandErrorTest, ApiErrorCodeReadsOnlyDenials) {
  EXPECT_EQ(api_error_code(denied_with_body(409, R"({"code":"x"})")),
            (std::pair<std::uint16_t, std::string>{409, "x"}));
  EXPECT_EQ(api_error_code(MI::Transport{R"({"code":"x"})"}), std::nullopt);
  EXPECT_EQ(api_error_code(MI::RateLimited{R"({"code":"x"})", std::nullopt}), std::nullopt);
  EXPECT_EQ(api_error_code(denied_with_body(403, "[1]")), std::nullopt);
}

TEST(CommandErrorTest, WireFormHasCodeThenDetailAndCodesKeepTheirOrder) {
  EXPECT_EQ(command_error_to_value({ErrorCode::planLimit, ""}).dump(), R"({"code":"planLimit","detail":""})");
  // Checking the first and last numbers reveals a code added or removed between them, which would
  // shift unexpected from 28.
  EXPECT_EQ(static_cast<int>(ErrorCode::signInUnsupported), 0);
  EXPECT_EQ(static_cast<int>(ErrorCode::unexpected), 28);
  EXPECT_EQ(error_code_name(ErrorCode::signInUnsupported), "signInUnsupported");
  EXPECT_EQ(error_code_name(ErrorCode::secretStoreUnavailable), "secretStoreUnavailable");
  EXPECT_EQ(error_code_name(ErrorCode::updateWaitsForSession), "updateWaitsForSession");
  EXPECT_EQ(error_code_name(ErrorCode::unexpected), "unexpected");
}

}  // namespace
}  // namespace velkor::client_core
