// The step semaphore admits one run at a time, with the process's semaphore and
// with the flag that stands in when the semaphore cannot be created.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/StepSemaphore.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitFor.h"

using dorvel::kolvan::StepSemaphore;

namespace {

class StepSemaphoreTest : public ::testing::TestWithParam<bool> {
protected:
    // The parameter: the semaphore cannot be created.
    void SetUp() override { dorvel::kolvan::testing::SetStepSemaphoreCreationFails(GetParam()); }
    void TearDown() override { dorvel::kolvan::testing::SetStepSemaphoreCreationFails(false); }
};

}  // namespace

TEST_P(StepSemaphoreTest, OneTokenTakenWithoutWaitingAndGivenBack) {
    StepSemaphore semaphore("kvStSem");
    EXPECT_EQ(semaphore.is_created(), !GetParam());
    EXPECT_TRUE(semaphore.IsGreen());
    EXPECT_FALSE(semaphore.IsGreen());  // a second start while a run goes
    semaphore.SetGreen();
    semaphore.SetGreen();  // given back twice: still one token
    EXPECT_TRUE(semaphore.IsGreen());
    EXPECT_FALSE(semaphore.IsGreen());
    semaphore.SetGreen();
}

TEST_P(StepSemaphoreTest, WaitForGreenWaitsForTheGiveBack) {
    StepSemaphore semaphore("kvStSem");
    ASSERT_TRUE(semaphore.IsGreen());
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        semaphore.WaitForGreen();
        taken = true;
    });
    EXPECT_FALSE(taken);
    semaphore.SetGreen();
    EXPECT_TRUE(kvtest::WaitFor([&] { return taken.load(); }));
    waiter.join();
    EXPECT_FALSE(semaphore.IsGreen());  // the waiter holds it
}

// Starters on several threads: in every round exactly one is admitted.
TEST_P(StepSemaphoreTest, OneOfManyConcurrentStartersIsAdmitted) {
    StepSemaphore semaphore("kvStSem");
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> admitted{0};
        std::vector<std::thread> starters;
        for (int i = 0; i < 6; ++i)
            starters.emplace_back([&] {
                if (semaphore.IsGreen()) ++admitted;
            });
        for (auto& t : starters) t.join();
        ASSERT_EQ(admitted, 1) << "round " << round;
        semaphore.SetGreen();
    }
}

TEST_P(StepSemaphoreTest, DiagnosticRecords) {
    kvtest::LogCapture log;
    StepSemaphore semaphore("kvStSem");
    semaphore.IsGreen();
    semaphore.IsGreen();  // not taken: no record
    semaphore.SetGreen();
    semaphore.WaitForGreen();
    const std::string text = log.Text();
    std::vector<std::string> records;
    for (size_t at = text.find("step_semaphore.cpp("); at != std::string::npos;
         at = text.find("step_semaphore.cpp(", at + 1)) {
        const size_t begin = text.find("): ", at) + 3;
        records.push_back(text.substr(begin, text.find('\n', begin) - begin));
        EXPECT_EQ(text.substr(text.rfind('\n', at) + 1 + 20, 5), "DEBUG");
    }
    EXPECT_EQ(records, (std::vector<std::string>{"StepSemaphore::StepSemaphore: semaphore kvStSem created",
                                                 "StepSemaphore::IsGreen: 0", "StepSemaphore::SetGreen: ",
                                                 "StepSemaphore::WaitForGreen: "}));
}

INSTANTIATE_TEST_SUITE_P(Semaphore, StepSemaphoreTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Flag" : "Semaphore"; });
