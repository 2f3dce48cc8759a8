#pragma once

// The interface's enrolment and recovery: enrol this machine in a workspace the signed-in person
// chose (the platform issues the grant) or with a pasted enrolment grant, restore its identity with
// a recovery grant for the signed-in person, or repair it with a recovery grant and no sign-in from
// the failure screen. Each answers null; the status changes only through the daemon it starts.

#include <boost/asio/awaitable.hpp>

#include "commands/command_args.h"
#include "commands/command_types.h"

namespace velkor::app {

// {orgId, workspaceId, machineName}: needs a completed sign-in (checked before the name); the name is
// cut of white space at both ends and must not be empty.
boost::asio::awaitable<CommandOutcome> enroll_in_workspace(CommandContext context, CommandArgs args);
// {grant}: needs a completed sign-in; the grant is used exactly as given.
boost::asio::awaitable<CommandOutcome> enroll_with_grant(CommandContext context, CommandArgs args);
// {grant}: needs no sign-in and leaves one alone; names no owner. Without a stored state the origin is
// the environment's, else the built-in one; with one, the stored origin.
boost::asio::awaitable<CommandOutcome> recover(CommandContext context, CommandArgs args);
// {grant}: needs a completed sign-in, whose person becomes the owner and whose origin is used when no
// state is stored; a success ends the sign-in, a failure keeps it for another try.
boost::asio::awaitable<CommandOutcome> restore_with_grant(CommandContext context, CommandArgs args);

}  // namespace velkor::app
