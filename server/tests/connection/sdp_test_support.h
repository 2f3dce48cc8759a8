#pragma once
// Reading SDP texts in the connection tests: one media section's lines and a line's tokens.

#include <sstream>
#include <string>
#include <vector>

namespace velkor::server::sdp_test {

// The lines of one m-section ("video", "audio", "application"), without their line ends.
inline std::vector<std::string> section(const std::string& sdp, const std::string& media) {
  std::vector<std::string> lines;
  std::istringstream in(sdp);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) inside = line.starts_with("m=" + media + " ");
    if (inside) lines.push_back(line);
  }
  return lines;
}

// The words of a line: a candidate's foundation, component, transport, priority, address, port, ...
inline std::vector<std::string> tokens(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace velkor::server::sdp_test
