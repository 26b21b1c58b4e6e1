/*
 * Exercises the keep-awake hold counter. KeepAwakeState wraps a starter callback; begin_keep_awake
 * and add_awake_hold raise its count, and release_awake_hold, end_keep_awake or a guard's
 * destruction lower it. The starter runs each time the count rises from zero, and its handle is
 * stopped when the count returns to zero, in whatever order holds are given back. RecordingStarter
 * counts those starts and stops for the tests to check, and ErrorStream captures the failure line
 * the state prints. The process-wide awake_state() is checked relative to its count before the
 * test.
 */
#include "agent-host/src/tools/awake.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltrane::host {
namespace {

// A starter that records its runs and the stops of the handles it gave out, and answers as told.
struct RecordingStarter {
  // handle gives a working handle; none gives an empty pointer, so the hold is counted but nothing
  // is kept awake; error gives a failure message.
  enum class Answer { handle, none, error };

  // Atomics, because the concurrent test calls the starter and stops handles from several threads.
  struct Counts {
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<std::uint32_t> pid{0};
  };

  class Handle final : public KeepAwakeHandle {
   public:
    explicit Handle(Counts& counts) : counts_(counts) {}
    // Only counts the call, so the tests can see that the handle was stopped exactly once.
    void stop() override { ++counts_.stops; }

   private:
    Counts& counts_;
  };

  // The callback captures this, so the RecordingStarter must outlive every KeepAwakeState given
  // the callback. It stores the pid it receives, and the first test compares that pid with the
  // process's own.
  KeepAwakeStarter starter(Answer answer) {
    return [this, answer](std::uint32_t pid) -> std::expected<std::unique_ptr<KeepAwakeHandle>, std::string> {
      ++counts.starts;
      counts.pid = pid;
      switch (answer) {
        case Answer::handle: return std::make_unique<Handle>(counts);
        case Answer::none: return nullptr;
        case Answer::error: return std::unexpected(std::string("no power service"));
      }
      return nullptr;
    };
  }

  Counts counts;
};

using Answer = RecordingStarter::Answer;

// A stream for the failure line that the test can read back.
struct ErrorStream {
  // std::tmpfile gives an anonymous read-write file. text() flushes, rewinds and reads the whole
  // file, so it can be called after the state has written to it.
  ErrorStream() : file(std::tmpfile()) {}
  ~ErrorStream() { std::fclose(file); }
  std::string text() const {
    std::fflush(file);
    std::string all;
    std::rewind(file);
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) all.append(buffer, n);
    return all;
  }
  std::FILE* file;
};

// Runs twice to cover both release orders: the first guard ended through end_keep_awake, or the
// second dropped by reset. The second guard must not start anything again, and only the final
// release may stop the handle.
TEST(KeepAwake, TwoGuardsStartAndStopOnceInEitherOrder) {
  for (bool first_back_first : {true, false}) {
    RecordingStarter recorder;
    KeepAwakeState state(recorder.starter(Answer::handle));
    std::optional<KeepAwakeGuard> first(begin_keep_awake(state, true));
    EXPECT_EQ(recorder.counts.starts, 1);
    EXPECT_EQ(recorder.counts.pid, static_cast<std::uint32_t>(::getpid()));
    std::optional<KeepAwakeGuard> second(begin_keep_awake(state, true));
    EXPECT_EQ(recorder.counts.starts, 1);
    // AwakeHolds is {count, whether a live handle is held}.
    EXPECT_EQ(keep_awake_holds(state), (AwakeHolds{2, true}));

    if (first_back_first) {
      // end_keep_awake takes the guard by move. Resetting the emptied optional afterwards must not
      // release a second time, as the counts below show.
      end_keep_awake(std::move(*first));
      first.reset();
    } else {
      second.reset();
    }
    EXPECT_EQ(keep_awake_holds(state), (AwakeHolds{1, true}));
    EXPECT_EQ(recorder.counts.stops, 0);
    if (first_back_first) {
      second.reset();
    } else {
      end_keep_awake(std::move(*first));
      first.reset();
    }
    EXPECT_EQ(keep_awake_holds(state), (AwakeHolds{0, false}));
    EXPECT_EQ(recorder.counts.starts, 1);
    EXPECT_EQ(recorder.counts.stops, 1);
  }
}

// A guard begun with false is not counted: its whole life leaves the count at zero and never calls
// the starter. A release at zero stays at zero instead of going below.
TEST(KeepAwake, UncountedGuardsAndExtraReleasesChangeNothing) {
  RecordingStarter recorder;
  KeepAwakeState state(recorder.starter(Answer::handle));
  {
    KeepAwakeGuard uncounted = begin_keep_awake(state, false);
    EXPECT_FALSE(uncounted.counted());
    EXPECT_EQ(keep_awake_holds(state), (AwakeHolds{0, false}));
  }
  EXPECT_EQ(release_awake_hold(state), (AwakeHolds{0, false}));
  EXPECT_EQ(recorder.counts.starts, 0);
  EXPECT_EQ(recorder.counts.stops, 0);

  // A guard moved away gives its hold back once, from its new owner.
  std::optional<KeepAwakeGuard> original(begin_keep_awake(state, true));
  // After the move, resetting the original must release nothing. The single hold stays until moved
  // is destroyed at the end of the test.
  KeepAwakeGuard moved(std::move(*original));
  original.reset();
  EXPECT_EQ(keep_awake_holds(state), (AwakeHolds{1, true}));
  // Passing false only reports the current holds and adds none.
  EXPECT_EQ(add_awake_hold(state, false), (AwakeHolds{1, true}));
}

TEST(KeepAwake, StarterWithoutHandleCountsButKeepsNothingAwake) {
  RecordingStarter recorder;
  KeepAwakeState state(recorder.starter(Answer::none));
  // With no handle the hold still counts, but the second field stays false, and the release has no
  // handle to stop.
  EXPECT_EQ(add_awake_hold(state, true), (AwakeHolds{1, false}));
  EXPECT_EQ(release_awake_hold(state), (AwakeHolds{0, false}));
  EXPECT_EQ(recorder.counts.starts, 1);

  // The process's own state, with the installed starter.
  const auto before = keep_awake_holds(awake_state());
  {
    // hold_keep_awake(true) returns a non-null owner of one hold, and false returns null without
    // counting. The expectations assume that the installed starter yields no handle, so
    // is_kept_awake stays false.
    auto hold = hold_keep_awake(true);
    ASSERT_NE(hold, nullptr);
    EXPECT_EQ(keep_awake_holds(awake_state()), (AwakeHolds{before.count + 1, false}));
    EXPECT_FALSE(is_kept_awake());
    EXPECT_EQ(hold_keep_awake(false), nullptr);
    EXPECT_EQ(keep_awake_holds(awake_state()).count, before.count + 1);
  }
  EXPECT_EQ(keep_awake_holds(awake_state()), before);
}

// A failed start is tried again at the next rise from zero, giving two starts over two cycles, but
// the message reaches the stream only once.
TEST(KeepAwake, StarterErrorIsPrintedOnceAcrossCycles) {
  RecordingStarter recorder;
  ErrorStream errors;
  KeepAwakeState state(recorder.starter(Answer::error), errors.file);
  for (int cycle = 0; cycle < 2; ++cycle) {
    EXPECT_EQ(add_awake_hold(state, true), (AwakeHolds{1, false}));
    EXPECT_EQ(add_awake_hold(state, true), (AwakeHolds{2, false}));
    release_awake_hold(state);
    EXPECT_EQ(release_awake_hold(state), (AwakeHolds{0, false}));
  }
  EXPECT_EQ(recorder.counts.starts, 2);
  EXPECT_EQ(errors.text(), "[veltrane] could not keep the computer awake: no power service\n");
}

// At the maximum count, a counted hold neither wraps to zero nor calls the starter; a release
// still lowers the count by one.
TEST(KeepAwake, CountStopsAtItsLimitWithoutStarting) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  RecordingStarter recorder;
  KeepAwakeState state(recorder.starter(Answer::handle));
  state.set_count_for_testing(kMax);
  EXPECT_EQ(add_awake_hold(state, true), (AwakeHolds{kMax, false}));
  EXPECT_EQ(recorder.counts.starts, 0);
  EXPECT_EQ(release_awake_hold(state), (AwakeHolds{kMax - 1, false}));
}

// Eight threads each keep 500 guards and also create and drop a brief one on every step. The count
// must end at exactly 4000 with one start, and clearing every vector from eight threads must end
// at zero with one stop.
TEST(KeepAwake, ConcurrentHoldsKeepTheCountExact) {
  RecordingStarter recorder;
  KeepAwakeState state(recorder.starter(Answer::handle));
  constexpr int kThreads = 8;
  constexpr int kHolds = 500;
  std::vector<std::vector<KeepAwakeGuard>> held(kThreads);
  {
    // The jthreads join when this block ends, so the checks below see every hold in place.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kHolds; ++i) {
          held[t].push_back(begin_keep_awake(state, true));
          // Short-lived holds in between move the count up and down.
          KeepAwakeGuard brief = begin_keep_awake(state, true);
        }
      });
    }
  }
  EXPECT_EQ(keep_awake_holds(state), (AwakeHolds{kThreads * kHolds, true}));
  EXPECT_EQ(recorder.counts.starts, 1);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { held[t].clear(); });
  }
  EXPECT_EQ(keep_awake_holds(state), (AwakeHolds{0, false}));
  EXPECT_EQ(recorder.counts.stops, 1);
}

}  // namespace
}  // namespace veltrane::host
