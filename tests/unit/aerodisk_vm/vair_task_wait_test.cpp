// Following a platform task: outcome by state script, state lines only on a
// change (also across tasks of one kind), time-out and unreadable states.
#include <string>

#include <gtest/gtest.h>

#include "aerodisk_vm/vair_task_wait.h"
#include "common/kx_sleep.h"
#include "rest_test_support.h"

namespace vair_task_wait_test {

using rest_test::FakeVair;
using rest_test::LogCapture;

namespace {

const vair_task_texts kTexts = {"Task ID to do it: ", "Doing failed. ", "Done with warnings", "Done", "Finished"};

class TaskWait : public ::testing::Test {
protected:
    void SetUp() override { korvanex_common::set_sleep_function([](unsigned) {}); }
    void TearDown() override { korvanex_common::set_sleep_function(nullptr); }
};

}  // namespace

TEST_F(TaskWait, OutcomeByStateScript)
{
    const struct {
        const char* states;
        vair_task_end end;
        const char* line;
    } cases[] = {
        {"[3]", vair_task_end::Completed, "Done"},
        {"[0, 5, 2]", vair_task_end::CompletedWithWarnings, "Done with warnings"},
        {"[0, 1]", vair_task_end::Failed, "Doing failed. Check Aerodisk VAIR logs"},
        {"[4]", vair_task_end::Failed, "Doing failed. Check Aerodisk VAIR logs"},
        {"[0]", vair_task_end::TimedOut, "Didn't get task state \"Finished\", stop waiting due timeout 300 sec... "},
    };
    for (const auto& c : cases) {
        LogCapture log;
        FakeVair vair(std::string(R"({"tasks": {"t1": )") + c.states + "}}");
        curlAPI api(rest_test::settings_for(vair));
        ASSERT_EQ(api.login(), 0);
        int last = -1;
        EXPECT_EQ(follow_vair_task(api, "t1", last, kTexts), c.end) << c.states;
        EXPECT_TRUE(log.has(c.line)) << c.states << log.all();
    }
}

TEST_F(TaskWait, StateLinesOnlyOnChangeAcrossTasks)
{
    LogCapture log;
    FakeVair vair(R"({"tasks": {"t1": [0, 0, 3], "t2": [3], "t3": [0, 3]}})");
    curlAPI api(rest_test::settings_for(vair));
    ASSERT_EQ(api.login(), 0);
    int last = -1;
    for (const char* task : {"t1", "t2", "t3"})
        EXPECT_EQ(follow_vair_task(api, task, last, kTexts), vair_task_end::Completed) << task;
    EXPECT_EQ(last, 3);
    EXPECT_TRUE(log.has("Task ID to do it: t1 state: 0"));
    EXPECT_TRUE(log.has("Task ID to do it: t1 state: 3"));
    // t2 ends in the state logged last: nothing new to say.
    EXPECT_FALSE(log.has("Task ID to do it: t2 state:")) << log.all();
    EXPECT_TRUE(log.has("Task ID to do it: t3 state: 0"));
}

TEST_F(TaskWait, UnknownTaskIsUnreadable)
{
    LogCapture log;
    FakeVair vair("{}");
    curlAPI api(rest_test::settings_for(vair));
    ASSERT_EQ(api.login(), 0);
    int last = -1;
    EXPECT_EQ(follow_vair_task(api, "nope", last, kTexts), vair_task_end::Unreadable);
    EXPECT_TRUE(log.has("Can't get status of task ID: nope")) << log.all();
}

TEST_F(TaskWait, StateThatCannotBeReadCountsAsRunning)
{
    // A state given as text never completes the task: it is polled to the
    // limit, as a running one, and the wait ends with the time-out.
    LogCapture log;
    FakeVair vair(R"({"replies": [{"method": "GET", "path": "/api/v2/task/t1/",
                                   "json": {"status": "success", "data": {"state": "3"}}}]})");
    curlAPI api(rest_test::settings_for(vair));
    ASSERT_EQ(api.login(), 0);
    int last = -1;
    EXPECT_EQ(follow_vair_task(api, "t1", last, kTexts), vair_task_end::TimedOut) << log.all();
    int polls = 0;
    for (const auto& r : vair.requests())
        polls += r.path == "/api/v2/task/t1/";
    EXPECT_EQ(polls, 300);
    EXPECT_FALSE(log.has("Done")) << log.all();
    EXPECT_FALSE(log.has("Can't get status")) << log.all();
}

TEST_F(TaskWait, TaskWithoutIdIsNeverAskedFor)
{
    // A creation reply without a task id leaves the id empty: the URL of an
    // empty id names no task, and whatever answers there proves nothing.
    LogCapture log;
    FakeVair vair(R"({"replies": [{"method": "GET", "path": "/api/v2/task//",
                                   "json": {"status": "success", "data": {"state": 3}}}]})");
    curlAPI api(rest_test::settings_for(vair));
    ASSERT_EQ(api.login(), 0);
    int last = -1;
    EXPECT_EQ(follow_vair_task(api, "", last, kTexts), vair_task_end::Unreadable) << log.all();
    for (const auto& r : vair.requests())
        EXPECT_EQ(r.path.rfind("/api/v2/task/", 0), std::string::npos) << r.path;
    EXPECT_FALSE(log.has("Done")) << log.all();
    EXPECT_TRUE(log.has("vAIR gave no task id")) << log.all();
}

}  // namespace vair_task_wait_test
