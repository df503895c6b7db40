#include "writers.h"

#include <string>

namespace led_sim {

void run_writers::watch(const std::vector<pid_t> &fresh, channel &chan)
{
    for (const pid_t p : fresh)
        if (watched_.insert(p).second)
            chan.send({"watch", std::to_string(p)}, false);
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
    if (last <= 0 || last == command_pid || ended_.contains(last))
        return {};
    named_ = last;
    const auto [it, asked_now] = names_.try_emplace(last);
    if (asked_now)
        chan.send({"about", std::to_string(last)}, false);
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
        w.pid = pid;
        if (command_form_) {
            w.what = m[3].substr(m[3].rfind('/') + 1);
            for (size_t i = 4; i < m.size(); ++i)
                w.what += " " + shell_word(m[i]);
        }
    }
    it->second = w;
}

} // namespace led_sim
