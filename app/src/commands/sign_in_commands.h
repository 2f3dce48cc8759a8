#pragma once

// The interface's device sign-in: start it (the browser opens at the verification page), show its
// prompt again after a reload, drop it, and wait for who signed in and where this machine may be
// enrolled. The sign-in itself lives in the supervisor's sign-in slot; these answer its results in
// the interface's forms and codes. None of them looks at the compute status.

#include <boost/asio/awaitable.hpp>

#include "commands/command_args.h"
#include "commands/command_types.h"

namespace velkor::app {

// `apiOrigin` absent, null or blank: the environment's origin, else the built-in one. Answers the
// prompt {"user_code", "verification_uri"}; a failed start leaves an earlier sign-in as it was.
boost::asio::awaitable<CommandOutcome> begin_sign_in(CommandContext context, CommandArgs args);
// The prompt of a sign-in that still waits for approval; null otherwise.
boost::asio::awaitable<CommandOutcome> sign_in_prompt(CommandContext context, CommandArgs args);
// Empties the sign-in slot; null.
boost::asio::awaitable<CommandOutcome> cancel_sign_in(CommandContext context, CommandArgs args);
// Waits for the sign-in's end and answers its outcome; keeps the access token for the enrolment
// commands.
boost::asio::awaitable<CommandOutcome> complete_sign_in(CommandContext context, CommandArgs args);

}  // namespace velkor::app
