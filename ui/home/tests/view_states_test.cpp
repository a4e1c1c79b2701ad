/*
 * Checks how probes are cancelled and how their stage is read. Cancel callbacks run one after
 * another, each given a done function that lets the next one start, and what they throw ends up in
 * the app log. The stage holder asks its reader until finishStage stores the final stage and drops
 * the reader.
 */
#include "ui/home/view_states.hpp"

#include <gtest/gtest.h>

#include <set>

#include "ui/shell/logger.hpp"

namespace tavo::ui::home {
namespace {

struct ProbeToken : ::testing::Test {
  std::vector<std::string> errors;
  void SetUp() override {
    appLogger().resetForTests();
    appLogger().setThreshold(0);
    // Collects only the errors logged under this message, so other log records cannot disturb the
    // comparisons.
    appLogger().addListener([this](const AppLogRecord& r) {
      if (r.message == "[main] runZonedGuarded") errors.push_back(r.error);
    });
  }
  void TearDown() override { appLogger().resetForTests(); }
};

TEST_F(ProbeToken, CallbackOnCancelledTokenRunsAtOnceAndErrorsAreLogged) {
  ProbeCancelToken t;
  t.cancel();
  bool ran = false;
  t.onCancel([&](std::function<void()> done) {
    ran = true;
    done();
  });
  EXPECT_TRUE(ran);
  // The token is already cancelled, so the callback throws inside onCancel itself; the error must
  // be logged and not reach the caller.
  EXPECT_NO_THROW(t.onCancel([](std::function<void()>) { throw std::runtime_error("boom"); }));
  EXPECT_EQ(errors, std::vector<std::string>{"boom"});
}

TEST_F(ProbeToken, CancelRunsInOrderEachAwaitedOnce) {
  ProbeCancelToken t;
  std::vector<int> order;
  std::function<void()> firstDone;
  t.onCancel([&](std::function<void()> done) {
    order.push_back(1);
    firstDone = done;  // finishes later
  });
  // Throws without calling done. The error counts as its end, so the third callback still runs.
  t.onCancel([&](std::function<void()>) {
    order.push_back(2);
    throw std::runtime_error("second failed");
  });
  t.onCancel([&](std::function<void()> done) {
    order.push_back(3);
    done();
  });
  bool finished = false;
  cancelProbeToken(t, [&] { finished = true; });
  EXPECT_TRUE(t.cancelled());
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_FALSE(finished);
  // Nothing after the first callback has run until now; this one call releases the second, the
  // third and the final completion.
  firstDone();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(finished);
  EXPECT_EQ(errors, std::vector<std::string>{"second failed"});
  // Cancelling again runs nothing.
  bool again = false;
  // The callbacks are not repeated, but the completion passed to this second cancel is still
  // called.
  t.cancel([&] { again = true; });
  EXPECT_EQ(order.size(), 3u);
  EXPECT_TRUE(again);
}

TEST(ProbeStage, ReaderAndFinish) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> reads;
    std::string report;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no read, empty report", {}, "", "start"},
      {"read then empty report keeps it", {std::string("tls")}, "", "tls"},
      {"absent read keeps the previous", {std::string("dns"), std::nullopt}, "", "dns"},
      {"report replaces", {std::string("tls")}, "done", "done"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ProbeStageHolder h;
    std::size_t i = 0;
    int calls = 0;
    h.setStageReader([&]() -> std::optional<std::string> {
      ++calls;
      return i < k.reads.size() ? k.reads[i++] : std::nullopt;
    });
    for (std::size_t r = 0; r < k.reads.size(); ++r) h.readProbeStage();
    h.finishStage(k.report);
    // Counted after finishStage, so only a reader call made by the next read would change it.
    const int before = calls;
    EXPECT_EQ(h.readProbeStage(), k.expected);
    EXPECT_EQ(calls, before);  // never read through the reader after the report
    EXPECT_FALSE(h.hasReader());
  }
}

}  // namespace
}  // namespace tavo::ui::home
