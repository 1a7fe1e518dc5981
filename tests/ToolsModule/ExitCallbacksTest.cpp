/*
 * Checks a process-wide table of exit callbacks that run in two phases, one before modules are
 * freed and one after. The callbacks append a number to a shared list, and close() runs both
 * phases with -1 between them, so a single vector shows what ran, in which phase and in which
 * order. First-phase entries are used up by a close, while second-phase entries stay registered
 * for the next one. The later tests use callbacks that change the table while it is being run.
 * Since the table outlives a test, the fixture empties it before and after each.
 */
#include "ToolsModule/ExitCallbacks.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvane {
namespace {

std::vector<int> ran;

// The template gives each number a function of its own. Callbacks take no argument and are
// registered and removed by function pointer, so both the address and the logged number must
// differ.
template <int N>
void record() {
    ran.push_back(N);
}

constexpr uint32_t kFirst = kExitBeforeModulesFreed;

class ExitCallbacksTest : public ::testing::Test {
protected:
    void SetUp() override {
        FreeApplicationExitCallbacks();
        ran.clear();
    }
    void TearDown() override { FreeApplicationExitCallbacks(); }

    // Both shut-down phases, as a close runs them.
    static std::vector<int> close() {
        ran.clear();
        RunModuleExitCallbacks();
        // The logged numbers of real callbacks are zero or above, so -1 cannot be mistaken for
        // one.
        ran.push_back(-1);  // the modules would be freed here
        RunApplicationExitCallbacks();
        return ran;
    }
};

TEST_F(ExitCallbacksTest, SecondPhaseRunsInAscendingUnsignedOrder) {
    // The large orders would be negative as signed numbers and sort first. As unsigned ones,
    // 0x80000000 runs after 1, and 0xFFFFFFFE runs last and still in the second phase.
    const struct {
        std::vector<uint32_t> orders;  // of record<0>, record<1>, record<2>
        std::vector<int> expected;
    } rows[] = {
        {{3, 1, 2}, {-1, 1, 2, 0}},
        {{0x80000000u, 1}, {-1, 1, 0}},
        {{0, 0xFFFFFFFEu, 7}, {-1, 0, 2, 1}},
    };
    const ExitCallback callbacks[] = {record<0>, record<1>, record<2>};
    for (const auto& row : rows) {
        FreeApplicationExitCallbacks();
        for (size_t i = 0; i < row.orders.size(); ++i)
            AddApplicationExitCallback(callbacks[i], row.orders[i]);
        EXPECT_EQ(close(), row.expected);
    }
}

TEST_F(ExitCallbacksTest, FirstPhaseRunsOnceAndTheRestRunAtEveryClose) {
    AddApplicationExitCallback(record<0>, 2);
    AddApplicationExitCallback(record<1>, 0);
    AddApplicationExitCallback(record<2>, kFirst);  // registered last, still runs first
    // A null callback adds nothing that runs: neither close below shows a trace of it.
    AddApplicationExitCallback(nullptr, 1);
    EXPECT_EQ(close(), (std::vector<int>{2, -1, 1, 0}));
    EXPECT_EQ(close(), (std::vector<int>{-1, 1, 0}));
}

TEST_F(ExitCallbacksTest, RegisteringAgainKeepsTheFirstOrder) {
    // The second registration changes neither order nor phase: record<0> stays in the second phase
    // with order 5, and record<1> stays in the first.
    AddApplicationExitCallback(record<0>, 5);
    AddApplicationExitCallback(record<0>, kFirst);
    AddApplicationExitCallback(record<1>, kFirst);
    AddApplicationExitCallback(record<1>, 5);
    EXPECT_EQ(close(), (std::vector<int>{1, -1, 0}));
}

TEST_F(ExitCallbacksTest, RemovedCallbackDoesNotRun) {
    AddApplicationExitCallback(record<0>, 1);
    AddApplicationExitCallback(record<1>, kFirst);
    EXPECT_TRUE(RemoveApplicationExitCallback(record<0>));
    EXPECT_TRUE(RemoveApplicationExitCallback(record<1>));
    // The return value tells whether the callback was registered, so removing it a second time
    // gives false.
    EXPECT_FALSE(RemoveApplicationExitCallback(record<1>));
    EXPECT_EQ(close(), (std::vector<int>{-1}));
}

TEST_F(ExitCallbacksTest, CompareExitOrderIsUnsignedAndNeverEqual) {
    // Equal orders such as 2 and 2 compare as 1, not 0. The rows with the top bit set would come
    // out reversed under a signed comparison.
    const struct {
        uint32_t first, second;
        int expected;
    } rows[] = {{1, 2, -1}, {2, 1, 1}, {2, 2, 1}, {0x80000000u, 1, 1}, {1, 0xFFFFFFFFu, -1}};
    for (const auto& row : rows) {
        ExitCallbackInfo a{record<0>, row.first}, b{record<1>, row.second};
        EXPECT_EQ(CompareExitOrder(&a, &b), row.expected) << row.first << " vs " << row.second;
    }
}

// Callbacks that change the table while a phase runs.
void addsFirstPhaseCallback() {
    ran.push_back(10);
    AddApplicationExitCallback(record<3>, kFirst);
}
void registersItselfAgain() {
    ran.push_back(11);
    // The callback still counts as registered while it runs, so neither call has an effect: 11
    // appears once and not again in the second phase.
    AddApplicationExitCallback(registersItselfAgain, kFirst);
    AddApplicationExitCallback(registersItselfAgain, 1);
}
void removesNextAndAddsEarlier() {
    ran.push_back(12);
    RemoveApplicationExitCallback(record<1>);  // was to run right after
    AddApplicationExitCallback(record<4>, 0);  // sorts before everything
}
void removesItself() {
    ran.push_back(13);
    RemoveApplicationExitCallback(removesItself);
}
void removesAndAddsBackAnother() {
    ran.push_back(14);
    RemoveApplicationExitCallback(record<0>);
    AddApplicationExitCallback(record<0>, 9);
}

TEST_F(ExitCallbacksTest, FirstPhaseRunsCallbacksAddedMeanwhileOnce) {
    AddApplicationExitCallback(addsFirstPhaseCallback, kFirst);
    AddApplicationExitCallback(registersItselfAgain, kFirst);
    AddApplicationExitCallback(record<0>, 1);
    // The added record<3> runs within the same first phase, behind the callbacks already waiting.
    // The second close shows that all three first-phase entries are gone.
    EXPECT_EQ(close(), (std::vector<int>{10, 11, 3, -1, 0}));
    EXPECT_EQ(close(), (std::vector<int>{-1, 0}));
}

TEST_F(ExitCallbacksTest, SecondPhaseSurvivesChangesByItsCallbacks) {
    AddApplicationExitCallback(record<0>, 1);
    AddApplicationExitCallback(removesNextAndAddsEarlier, 2);
    AddApplicationExitCallback(record<1>, 3);
    AddApplicationExitCallback(removesItself, 4);
    AddApplicationExitCallback(record<2>, 5);
    AddApplicationExitCallback(removesAndAddsBackAnother, 6);
    // record<1> removed before its turn; removesItself does not hide record<2>;
    // record<0>, already run, is not run again when re-registered; record<4>,
    // added during the phase, runs after the batch.
    EXPECT_EQ(close(), (std::vector<int>{-1, 0, 12, 13, 2, 14, 4}));
    // The changes made during the first close now count: record<4> leads with order 0, and
    // record<1> and removesItself are gone. Callback 14 again removes and re-adds record<0>, this
    // time before its turn, and it still runs once, at the end.
    EXPECT_EQ(close(), (std::vector<int>{-1, 4, 12, 2, 14, 0}));
}

}  // namespace
}  // namespace kelvane
