/*
 * Feeds EngineEventReader hand-cut pieces of a newline-delimited JSON stream and checks what each
 * piece yields. The first table holds good streams, where a message counts for the piece that
 * brings its newline; the second holds data that stops the reader for good. Every case makes its
 * own reader, because buffered text and faults carry over from one feed to the next. The last test
 * compares the death filter as parsed JSON, so key order and spacing do not matter.
 */
#include "container/engine_events.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velkor::compute_core::container {
namespace {

constexpr const char* kDie = R"({"Type":"container","Action":"die","Actor":{"ID":"abc"}})";

TEST(EngineEventReader, CountsWholeMessagesWhereverTheTransferCutsThem) {
  const std::string die = kDie;
  const struct {
    std::string name;
    std::vector<std::string> pieces;
    // Indexed together with `pieces`, so both lists need the same length. The message cut in three
    // gives 0, 0, 1: only the third piece brings the newline.
    std::vector<std::size_t> events;  // per piece
    bool unfinished;
  } cases[] = {
      {"one message", {die + "\n"}, {1}, false},
      {"two messages in one piece", {die + "\n" + die + "\n"}, {2}, false},
      {"a message cut in three",
       {die.substr(0, 5), die.substr(5, 10), die.substr(15) + "\n"},
       {0, 0, 1},
       false},
      {"the newline alone ends it", {die, "\n"}, {0, 1}, false},
      {"a message and the start of the next", {die + "\n" + die.substr(0, 4)}, {1}, true},
      {"blank lines carry nothing", {"\n", "\r\n", die + "\r\n"}, {0, 0, 1}, false},
      {"nothing yet", {""}, {0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineEventReader reader;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const auto piece = reader.feed(c.pieces[i]);
      // The message after `<<` is evaluated only when the check fails, so the dereference happens
      // only with an error present.
      EXPECT_FALSE(piece.error) << *piece.error;
      EXPECT_EQ(piece.events, c.events[i]) << "piece " << i;
    }
    EXPECT_EQ(reader.unfinished(), c.unfinished);
  }
}

TEST(EngineEventReader, DataThatIsNoEventStreamEndsIt) {
  const std::string die = kDie;
  const struct {
    std::string name;
    std::string piece;
    std::size_t events_before;
    std::string why;
  } cases[] = {
      {"not JSON", die + "\n{nope\n", 1, "is not JSON"},
      {"no object", "[1]\n", 0, "no JSON object"},
      {"too long", std::string(EngineEventReader::kMaxMessageBytes + 1, ' '), 0, "longer than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineEventReader reader;
    // The "too long" piece is one byte over the limit and has no newline, so the limit must act on
    // text still waiting for its end.
    const auto piece = reader.feed(c.piece);
    EXPECT_EQ(piece.events, c.events_before) << "messages before the fault still count";
    ASSERT_TRUE(piece.error);
    EXPECT_NE(piece.error->find(c.why), std::string::npos) << *piece.error;
    const auto after = reader.feed(die + "\n");
    EXPECT_EQ(after.events, 0U) << "nothing is taken after a fault";
    EXPECT_TRUE(after.error);
  }
}

TEST(ContainerDeathFilter, AsksForDeathsOfManagedContainersOnly) {
  EXPECT_EQ(
      nlohmann::json::parse(container_death_filter()),
      nlohmann::json::parse(R"({"type":["container"],"event":["die"],"label":["velkor.managed=true"]})"));
}

}  // namespace
}  // namespace velkor::compute_core::container
