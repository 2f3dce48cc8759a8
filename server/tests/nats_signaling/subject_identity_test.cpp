// The check that a signaling subject and its payload name the same session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "server/request_plane/request_listener.h"
#include "server/signaling_handler/signaling_handler.h"

namespace velkor::server {
namespace {

// Runs check_subject_identity once per row and ties its answer to the log: agreement must stay
// silent, while a mismatch must leave exactly one warning that names the kind and the subject.
TEST(SubjectIdentity, subject_and_payload_must_name_the_same_session_for_the_handler_kind) {
  struct Case {
    std::string subject;
    std::string session_id;
    std::string kind;
    bool agrees;
  };
  // The rows pin the rule token by token: "session" exactly, then the session id compared with
  // case, then the kind, then a fourth token that may be empty. "session.s1.msg." splits into four
  // tokens and agrees, "session.s1.msg" has three and does not, and tokens past the fourth are
  // ignored.
  const std::vector<Case> cases = {
      {"session.s1.start.cmp-1.inst-1", "s1", "start", true},
      {"session.s1.msg.cmp-1.inst-1", "s1", "msg", true},
      {"session.s1.delete.cmp-1.inst-1", "s1", "delete", true},
      {"session.s1.msg.", "s1", "msg", true},  // a fourth token, empty
      {"session.s1.delete.", "s1", "delete", true},
      {"session.s1.msg.a.b.c.d", "s1", "msg", true},
      {"session.s1.msg", "s1", "msg", false},  // three tokens only
      {"session.s2.msg.cmp-1.inst-1", "s1", "msg", false},
      {"session.S1.msg.cmp-1.inst-1", "s1", "msg", false},
      {"session.s1.start.cmp-1.inst-1", "s1", "msg", false},
      {"sessions.s1.msg.cmp-1.inst-1", "s1", "msg", false},
      {"session..msg.cmp-1.inst-1", "", "msg", true},
      {"session.s1.x.msg.cmp-1", "s1.x", "msg", false},  // a session id with a dot never matches
      {"", "s1", "msg", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    // A fresh capture per row keeps the line count below to this row's call.
    const common::LogCapture logs;
    EXPECT_EQ(check_subject_identity(c.subject, c.session_id, c.kind), c.agrees);
    const std::string warning =
        "dropping " + c.kind + ": subject/payload Session identity mismatch on " + c.subject;
    EXPECT_EQ(logs.contains(warning, "velkor_server::nats_signaling"), !c.agrees);
    EXPECT_EQ(logs.lines().size(), c.agrees ? 0u : 1u);
  }
}

}  // namespace
}  // namespace velkor::server
