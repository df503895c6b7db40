#include "writers.h"

#include "proc.h"

#include <string>
#include <vector>

#include <unistd.h>

namespace led_sim {

namespace {

// The pid the machine (led-sim's pid namespace) knows for the process that
// is `inner` in the sandbox under `root`; 0 once it is gone. Read only
// when a writer is first named.
pid_t machine_pid(pid_t root, pid_t inner)
{
    const size_t depth = ledproc::ns_pids(getpid()).size() + 1;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (const pid_t c : ledproc::children(p)) {
            const std::vector<pid_t> ns = ledproc::ns_pids(c);
            if (ns.size() == depth && ns.back() == inner)
                return c;
            todo.push_back(c);
        }
    }
    return 0;
}

constexpr pid_t pid_max_limit = 4194304; // the kernel's PID_MAX_LIMIT: no pid is above it

} // namespace

void run_writers::watch(const std::vector<pid_t> &fresh, channel &chan)
{
    for (const pid_t p : fresh)
        if (watched_.insert(p).second) {
            gone_due_.insert(p);
            chan.send({"watch", std::to_string(p)}, false);
        }
}

void run_writers::ended(pid_t pid)
{
    if (ended_.insert(pid).second)
        newly_ended_.push_back(pid);
}

std::vector<pid_t> run_writers::take_newly_ended()
{
    std::vector<pid_t> out;
    out.swap(newly_ended_);
    return out;
}

void run_writers::forget_shown()
{
    for (auto it = ended_.begin(); it != ended_.end();) {
        const pid_t p = *it;
        if (p == named_) {
            ++it;
            continue;
        }
        watched_.erase(p);
        names_.erase(p);
        it = ended_.erase(it);
    }
}

writer run_writers::name(pid_t last, pid_t command_pid, channel &chan)
{
    if (last <= 0 || last > pid_max_limit || last == command_pid || ended_.contains(last))
        return {};
    named_ = last;
    const auto [it, asked_now] = names_.try_emplace(last);
    if (asked_now) {
        if (asked_.size() <= static_cast<size_t>(last))
            asked_.resize(static_cast<size_t>(last) + 1);
        asked_[last] = true;
        chan.send({"about", std::to_string(last)}, false);
    }
    return it->second;
}

// With COLOUR STATE only the detached effect is named, once it is the
// supervisor's child; with COMMAND, the led command a process runs.
void run_writers::answer(const message &m)
{
    const auto pid = static_cast<pid_t>(number_of(m[1]));
    const auto it = names_.find(pid);
    if (it == names_.end())
        return; // followed no more
    writer w;
    if (m.size() > 3 && (command_form_ || m[2] == "1")) {
        w.pid = sandbox_ > 0 ? machine_pid(sandbox_, pid) : pid;
        if (command_form_) {
            w.what = escaped(m[3].substr(m[3].rfind('/') + 1));
            for (size_t i = 4; i < m.size(); ++i)
                w.what += " " + escaped(shell_word(m[i]));
        }
    }
    it->second = w;
}

} // namespace led_sim
