/*
 * Checks that a dot-separated subject consists of "session", the given session id, the given kind
 * and a further dot, and logs a warning when it does not.
 */
#include <cstddef>

#include "common/log.h"
#include "server/auth/session_auth.h"
#include "server/request_plane/request_listener.h"

namespace velkor::server {

bool check_subject_identity(std::string_view subject, std::string_view session_id, std::string_view kind) {
  // The first three tokens, and whether a fourth (possibly empty) follows them.
  std::string_view tokens[3];
  std::size_t start = 0;
  bool agrees = true;
  for (std::string_view& token : tokens) {
    // A dot must end each of the three tokens: "session.a.input" fails in the third pass,
    // "session.a.input." does not.
    const std::size_t dot = subject.find('.', start);
    if (dot == std::string_view::npos) {
      agrees = false;
      break;
    }
    token = subject.substr(start, dot - start);
    start = dot + 1;
  }
  agrees = agrees && tokens[0] == "session" && tokens[1] == session_id && tokens[2] == kind;
  if (!agrees) {
    common::logger(kNatsSignalingLogTarget)
        ->warn("dropping {}: subject/payload Session identity mismatch on {}", kind, subject);
  }
  return agrees;
}

}  // namespace velkor::server
