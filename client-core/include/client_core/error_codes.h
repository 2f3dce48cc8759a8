#pragma once

// The code the interface words for each failure of the sign-in and machine paths: the rows of the
// command-error tables for client-core's error families, down to their variants. Codes never depend
// on the text. compute-core's tables for the identity errors build on these.

#include "client_core/command_error.h"
#include "client_core/machine_identity_error.h"
#include "client_core/platform_request_error.h"
#include "client_core/sign_in_error.h"
#include "client_core/sign_in_slot_error.h"

namespace velkor::client_core {

ErrorCode error_code_of(const SignInError& error);
ErrorCode error_code_of(const PlatformRequestError& error);
ErrorCode error_code_of(const MachineIdentityError& error);
ErrorCode error_code_of(const SignInSlotError& error);

}  // namespace velkor::client_core
