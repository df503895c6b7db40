// The harness's hold on processes: it signals only processes of the test's
// own, and a pid read during a test names the same process until the test
// ends, even once that process has ended (its pid is not free for another).
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using led_test::own_process;
using namespace std::chrono_literals;

TEST(own_process, one_that_is_not_the_tests_is_none_and_gets_no_signal)
{
    // The test runner above the test, and the first process of the machine.
    for (const pid_t other : {getppid(), 1}) {
        const own_process p(other);
        EXPECT_FALSE(p) << "pid " << other;
        EXPECT_FALSE(p.signal(0)) << "pid " << other;
        EXPECT_FALSE(p.running()) << "pid " << other;
        EXPECT_EQ(p.wait(0ms), std::nullopt) << "pid " << other;
        EXPECT_EQ(led_test::stop(other, 0), std::nullopt) << "pid " << other;
    }
}

TEST(own_process, a_running_child_is_signalled_and_waited_for_through_it)
{
    const pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    const own_process child(pid);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child.running());
    EXPECT_EQ(child.wait(0ms), std::nullopt);
    EXPECT_TRUE(child.signal(SIGTERM));
    EXPECT_EQ(child.wait(5s), 143);
    EXPECT_FALSE(child.running());
}

TEST(own_process, one_that_has_ended_stays_the_tests_with_its_status_until_collected)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(3);
    const own_process child(pid);
    ASSERT_TRUE(child);
    EXPECT_EQ(child.wait(5s), 3);
    EXPECT_EQ(led_test::wait_end(pid), 3) << "the same process again, by its pid";
    EXPECT_TRUE(own_process(pid)) << "not collected: its pid is still the test's";
    EXPECT_EQ(led_test::stop(pid), 3) << "a signal after its end reaches no one else";
    EXPECT_EQ(child.wait(5s, true), 3);
    EXPECT_FALSE(own_process(pid)) << "collected: its pid is free for any process";
}

// A process's name is as its program file is called, line ends and
// parentheses included (as a test's copy of the tool may be): it hides
// neither the process's parent nor that it is the test's.
TEST(own_process, a_child_whose_name_holds_a_line_end_is_still_the_tests)
{
    const std::string name = "a\nb) c";
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, name.c_str());
        pause();
        _exit(0);
    }
    const bool renamed = led_test::eventually([&] {
        std::ifstream in(ledproc::proc_path(pid, "comm"));
        return std::string(std::istreambuf_iterator<char>(in), {}) == name + "\n";
    });
    // Renamed before it sleeps: its state is read once it has reached pause().
    std::optional<ledproc::proc_stat> st;
    const bool asleep = led_test::eventually([&] {
        st = ledproc::stat_of(pid);
        return st && st->state == 'S';
    });
    const bool own = static_cast<bool>(own_process(pid));
    // An unreaped child of the test's own, whatever the harness made of it.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(renamed);
    EXPECT_TRUE(asleep) << "state " << (st ? st->state : '?');
    EXPECT_TRUE(own);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->parent, getpid());
    EXPECT_EQ(st->state, 'S');
}

} // namespace
