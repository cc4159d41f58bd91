// The notifications waiting for the handler, without a connection: room,
// drops, one warning per overflow, arrival order.
#include "mcp/notification_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::mcp {
namespace {

// Makes "n1", "n2" and so on, so that a notification can be recognised by its method alone; it
// carries no second member.
Notification numbered(int i) {
  std::string method = "n";
  method += std::to_string(i);
  return Notification{std::move(method), std::nullopt};
}

TEST(NotificationQueue, PushesAreQueuedUpToTheHardBoundAndEachOverflowSaysSoOnce) {
  using Offer = NotificationQueue::Offer;
  // Steps run in order on one queue, so each row depends on what the rows before it left waiting.
  // A row inserted in the middle changes the meaning of all later ones.
  struct Step {
    const char* what;
    int take;   // takes this many
    int push;   // then pushes this many, numbered on from the last
    std::vector<Offer> offers;
    bool room;  // afterwards
  };
  const std::vector<Step> steps = {
      {"below the first bound", 0, 1, {Offer::Queued}, true},
      {"at the first bound: no room, still queued", 0, 1, {Offer::Queued}, false},
      {"up to the second bound", 0, 2, {Offer::Queued, Offer::Queued}, false},
      {"past it: the first drop says so", 0, 3, {Offer::DroppedFirst, Offer::Dropped, Offer::Dropped}, false},
      {"taken down to the first bound: the overflow goes on", 2, 2, {Offer::Queued, Offer::Queued}, false},
      {"full again", 0, 1, {Offer::Dropped}, false},
      {"below the first bound again", 3, 0, {}, true},
      {"a new overflow says so again", 0, 5,
       {Offer::Queued, Offer::Queued, Offer::Queued, Offer::DroppedFirst, Offer::Dropped}, false},
  };
  // Room ends at 2 waiting, and pushes are dropped once 4 wait. After the first overflow, taking 2
  // leaves 2, which is not below the first bound, so the next drop is a plain Dropped. Taking 3 of
  // 4 later leaves 1, which ends that overflow, and the next drop is DroppedFirst again.
  NotificationQueue queue(2, 4);
  int number = 0;
  std::vector<std::string> taken;
  std::vector<std::string> kept;  // queued, in order
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    for (int i = 0; i < step.take; ++i) {
      auto next = queue.next();
      ASSERT_TRUE(next);
      taken.push_back(next->method);
    }
    std::vector<Offer> offers;
    for (int i = 0; i < step.push; ++i) {
      const auto offer = queue.push(numbered(++number));
      // Dropped notifications use up a number as well: n5 to n7 are dropped, so n8 follows n4 in
      // `kept`. A dropped one that slipped into the queue would show up in the final comparison.
      if (offer == Offer::Queued) kept.push_back("n" + std::to_string(number));
      offers.push_back(offer);
    }
    EXPECT_EQ(offers, step.offers);
    EXPECT_EQ(queue.has_room(), step.room);
  }
  while (auto next = queue.next()) taken.push_back(next->method);
  EXPECT_EQ(taken, kept) << "taken in arrival order, the dropped ones left out";
}

}  // namespace
}  // namespace qm::mcp
