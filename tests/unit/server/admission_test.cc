// What the request server lets in: the connection caps derived from the descriptor limit, the
// counting of connections per caller, and the admission of slow requests to the workers.
#include "server/caller_queue.h"
#include "server/connection_limits.h"
#include "server/sign_in_rate_limit.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using namespace quorvex::agent;

constexpr std::optional<uid_t> kRoot = 0;
constexpr std::optional<uid_t> kNobody = 65534;
constexpr std::optional<uid_t> kUser = 1000;
constexpr std::optional<uid_t> kUnknown = std::nullopt;

// The rows fix the arithmetic. At 1024 descriptors, 64 stay spare (total 960), and the
// unprivileged cap keeps another 64 for root (896). A huge limit is held at a total of 4096. At
// 100 descriptors the total is 36, and root's reserve shrinks to half of it (18 each). At 10
// descriptors the table expects 16, 8 and 8.
TEST(ConnectionCapsTest, StayBelowTheDescriptorLimitAndKeepRoomForRoot) {
  struct Case {
    std::size_t descriptors;
    ConnectionLimits::Caps expected;
  };
  const std::vector<Case> cases = {
      {1024, {960, 896, 64}}, {1048576, {4096, 4032, 64}},
      {200, {136, 72, 64}},   {100, {36, 18, 18}},
      {10, {16, 8, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptors);
    const auto caps = ConnectionLimits::capsFor(c.descriptors);
    EXPECT_EQ(caps.total, c.expected.total);
    EXPECT_EQ(caps.unprivileged, c.expected.unprivileged);
    EXPECT_EQ(caps.perCaller, c.expected.perCaller);
  }
}

// Caps are total 10, unprivileged 6 and per caller 3. Trace: nobody takes 3 and is then refused by
// its own cap. The unknown caller makes 4 unprivileged, and the user's two make 6. The user's
// third is refused by the shared cap, although the user holds only 2. Root then fills the total to
// 10.
TEST(ConnectionLimitsTest, OneCallerCannotShutOthersOrRootOut) {
  ConnectionLimits limits({10, 6, 3});
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limits.admit(kNobody));
  }
  EXPECT_FALSE(limits.admit(kNobody)) << "past its own cap";
  EXPECT_TRUE(limits.admit(kUnknown)) << "unknown callers are one other caller";
  EXPECT_TRUE(limits.admit(kUser));
  EXPECT_TRUE(limits.admit(kUser));
  EXPECT_FALSE(limits.admit(kUser)) << "unprivileged callers together are capped";
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(limits.admit(kRoot));
  }
  EXPECT_FALSE(limits.admit(kRoot)) << "root is held by the total";
  EXPECT_EQ(limits.open(), 10u);

  // Releasing root drops the total to 9, but the unprivileged count stays at 6, so the user is
  // still refused. Releasing the unknown caller lowers it to 5.
  limits.release(kNobody);
  EXPECT_TRUE(limits.admit(kNobody)) << "a closed connection frees its place";
  limits.release(kRoot);
  EXPECT_FALSE(limits.admit(kUser)) << "the place root freed is not the unprivileged callers'";
  limits.release(kUnknown);
  EXPECT_TRUE(limits.admit(kUser));
}

// With 2 running per caller, submit hands the item back when it may run now and holds it
// otherwise. Root is never held, and finishing for root has nothing to start.
TEST(CallerQueueTest, HoldsBackAnUnprivilegedCallersThirdRequestButNeverRoot) {
  CallerQueue<int> queue(2);
  EXPECT_EQ(queue.submit(kNobody, 1), 1);
  EXPECT_EQ(queue.submit(kNobody, 2), 2);
  EXPECT_EQ(queue.submit(kNobody, 3), std::nullopt);
  EXPECT_EQ(queue.submit(kNobody, 4), std::nullopt);
  EXPECT_EQ(queue.submit(kUser, 5), 5) << "another caller is not held back";
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(queue.submit(kRoot, 100 + i), 100 + i);
  }
  EXPECT_EQ(queue.running(kNobody), 2u);
  EXPECT_EQ(queue.waiting(kNobody), 2u);

  // Each finish starts that caller's oldest held item, so running stays at 2 until the held items
  // are gone. Only then does it fall, to 1 and then 0.
  EXPECT_EQ(queue.finished(kNobody), 3) << "in arrival order";
  EXPECT_EQ(queue.finished(kNobody), 4);
  EXPECT_EQ(queue.finished(kNobody), std::nullopt);
  EXPECT_EQ(queue.running(kNobody), 1u);
  EXPECT_EQ(queue.finished(kNobody), std::nullopt);
  EXPECT_EQ(queue.running(kNobody), 0u);
  EXPECT_EQ(queue.submit(kNobody, 6), 6);
  EXPECT_EQ(queue.finished(kRoot), std::nullopt);
}

// Every nullopt caller counts as one caller, so with 1 slot the second unknown request waits for
// the first.
TEST(CallerQueueTest, UnknownCallersShareOneSlot) {
  CallerQueue<int> queue(1);
  EXPECT_EQ(queue.submit(kUnknown, 1), 1);
  EXPECT_EQ(queue.submit(kUnknown, 2), std::nullopt);
  EXPECT_EQ(queue.finished(kUnknown), 2);
}

} // namespace

TEST(SignInRateLimitTest, AFewAtOnceThenOneEveryInterval) {
  using Clock = SignInRateLimit::Clock;
  SignInRateLimit limit;
  const auto start = Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(limit.admit(kUser, start)) << i;
  }
  // The burst is 5 admissions at once; the sixth at the same instant is refused.
  EXPECT_FALSE(limit.admit(kUser, start));
  EXPECT_TRUE(limit.firstRefusal(kUser));
  EXPECT_FALSE(limit.admit(kUser, start + std::chrono::seconds(4)));
  EXPECT_FALSE(limit.firstRefusal(kUser)) << "one log line per run of refusals";
  // Refused attempts earn nothing: the next one is due five seconds after the burst.
  EXPECT_TRUE(limit.admit(kUser, start + std::chrono::seconds(5)));
  EXPECT_FALSE(limit.admit(kUser, start + std::chrono::seconds(6)));
  EXPECT_TRUE(limit.firstRefusal(kUser));
  // Other callers have their own allowance, root and a long pause are not limited.
  EXPECT_TRUE(limit.admit(kNobody, start));
  EXPECT_TRUE(limit.admit(kUnknown, start));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(limit.admit(kRoot, start));
  }
  // After ten minutes the full burst of 5 is allowed again.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(limit.admit(kUser, start + std::chrono::minutes(10))) << i;
  }
}
