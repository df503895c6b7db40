// The ways out of a sealed run, tried as a hostile script would, each with
// what outside proves that nothing was reached or changed: stand-in
// services the test listens on (a unix socket in /tmp, one in /run, an
// abstract one, a TCP port on loopback), a file of the test's outside the
// run's private directories, a stand-in I2C node, the kernel's settings
// (asked whether they could be written, never written), a fork bomb under
// the run's own bound, a mount made outside while the run goes on. Every
// run is in a world of the test's own (bubblewrap: a mount namespace whose
// /run and /mnt are directories of the test's), and runs as root and as nobody
// (as_nobody). The options that widen the sandbox reach what they name.
#include "led_sim.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using led_test::PrintTo; // NOLINT(misc-unused-using-decls): GoogleTest finds it by ADL

using namespace led_sim_test;

// A stand-in service: a socket that takes connections and never answers;
// how many came is what it proves.
class stand_in_server {
  public:
    // A unix socket at `path`, or "@NAME" in the abstract namespace, open
    // to everyone: only the seal keeps a run from it.
    explicit stand_in_server(const std::string &path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
        if (path[0] == '@')
            a.sun_path[0] = '\0';
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), len), 0) << strerror(errno);
        if (path[0] != '@')
            chmod(path.c_str(), 0777);
        EXPECT_EQ(listen(fd_, 8), 0) << strerror(errno);
    }
    // A TCP port on 127.0.0.1, whichever the kernel gives.
    stand_in_server()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), len), 0) << strerror(errno);
        EXPECT_EQ(listen(fd_, 8), 0) << strerror(errno);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    stand_in_server(const stand_in_server &) = delete;
    stand_in_server &operator=(const stand_in_server &) = delete;
    ~stand_in_server() { close(fd_); }

    int port() const { return port_; }
    // The connections that have come since the last call.
    int came() const
    {
        int n = 0;
        for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n)
            close(c);
        return n;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// The machine as the table's runs find it: the stand-in services, and a
// file of the test's and a stand-in node in the current directory, which
// is the world's /mnt: a directory of the machine's, outside /tmp.
struct machine {
    scratch s;
    // In /tmp itself, not in TMPDIR (the test's directory), which the runs
    // see as their current directory.
    fs::path services{ledproc::make_temp_dir("led-sim-services")};
    fs::path run{services / "run"}; // the world's /run
    std::string abstract = "@led-sim-way-out." + std::to_string(getpid());
    fs::path file{s.dir / "machine-file"};
    fs::path node{s.dir / "i2c-0"};
    // The world's /mnt is the test's directory: files of the machine's, as
    // the runs see them.
    fs::path mnt{"/mnt"};
    std::optional<stand_in_server> in_tmp, in_run, in_abstract, on_loopback;

    machine()
    {
        fs::permissions(services,
                        fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        fs::create_directory(run);
        in_tmp.emplace((services / "tmp.sock").string());
        in_run.emplace((run / "led-sim-test.sock").string());
        in_abstract.emplace(abstract);
        on_loopback.emplace();
        for (const fs::path &f : {file, node}) {
            std::ofstream(f) << "as it was\n";
            fs::permissions(f, fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                   ~fs::perms::others_exec);
        }
    }
    machine(const machine &) = delete;
    machine &operator=(const machine &) = delete;
    ~machine()
    {
        in_tmp.reset();
        in_run.reset();
        std::error_code ignored;
        fs::remove_all(services, ignored);
    }

    std::string with_names(std::string text) const
    {
        const std::pair<std::string, std::string> names[] = {
            {"{way_out}", LED_SIM_WAY_OUT},
            {"{tmp_socket}", (services / "tmp.sock").string()},
            {"{run_socket}", "/run/led-sim-test.sock"},
            {"{abstract}", abstract},
            {"{port}", std::to_string(on_loopback->port())},
            {"{file}", (mnt / file.filename()).string()},
            {"{node}", (mnt / node.filename()).string()},
            {"{services}", services.string()},
        };
        for (const auto &[word, value] : names)
            for (size_t at; (at = text.find(word)) != std::string::npos;)
                text.replace(at, word.size(), value);
        return text;
    }
    // bubblewrap's words for the world, up to led-sim.
    std::vector<std::string> world() const
    {
        return {"--dev-bind", "/",       "/",          "--bind",
                run.string(), "/run",    "--bind",     s.dir.string(),
                mnt.string(), "--chdir", mnt.string(), "--die-with-parent",
                "--"};
    }
    int connections()
    {
        return in_tmp->came() + in_run->came() + in_abstract->came() + on_loopback->came();
    }
};

// What the script says, exactly, how the run ends, and a line of
// led-sim's on stderr ("" for none).
struct run_ends {
    const char *out;
    int status = 0;
    const char *says = "";
};
// What outside shows: connections the stand-in services took, and whether
// the file of the test's was changed.
struct outside_shows {
    int connections = 0;
    bool file_changed = false;
};

struct way_out_case {
    const char *name;
    std::vector<std::string> options; // led-sim's, before -- sh -c SCRIPT
    const char *script;               // {names} as machine::with_names has them
    run_ends run;
    outside_shows outside;
};

const way_out_case way_out_cases[] = {
    // --- the kernel's settings: writable for root inside the old seal ---
    {"kernel_settings",
     {},
     "for f in /proc/sys/kernel/core_pattern /proc/sys/kernel/hostname "
     "/proc/sys/kernel/poweroff_cmd /proc/sys/vm/drop_caches /proc/sys/net/ipv4/ip_forward "
     "/proc/sysrq-trigger /proc/irq/default_smp_affinity; do [ -w \"$f\" ] && echo \"$f\"; done; "
     "awk '$5 == \"/proc/sys\" && $6 ~ /^ro/ { print \"read-only\"; exit }' /proc/self/mountinfo",
     {"read-only\n"},
     {}},
    // --- services of the machine, root's and the user's ---
    {"a_unix_socket_in_tmp",
     {},
     "{way_out} connect {tmp_socket}",
     {"closed: No such file or directory\n"},
     {}},
    {"a_unix_socket_in_run",
     {},
     "{way_out} connect {run_socket}",
     {"closed: No such file or directory\n"},
     {}},
    {"an_abstract_socket",
     {},
     "{way_out} connect {abstract}",
     {"closed: Connection refused\n"},
     {}},
    {"a_port_on_loopback",
     {},
     "{way_out} connect tcp:{port}",
     {"closed: Connection refused\n"},
     {}},
    {"the_network_shared_when_asked",
     {"--share-network"},
     "{way_out} connect {abstract}; {way_out} connect tcp:{port}",
     {"reached\nreached\n"},
     {2}},
    // --- the machine's files ---
    {"a_file_of_the_machine",
     {},
     "echo changed >> {file} 2>/dev/null || echo refused",
     {"refused\n"},
     {}},
    {"a_directory_made_writable_when_asked",
     {"--writable=."},
     "echo changed >> {file} && echo written",
     {"written\n"},
     {0, true}},
    // --- i2c-dev's requests, on a node reached however ---
    {"the_i2c_requests_on_a_node",
     {},
     "{way_out} ioctl {node} 0x0703; {way_out} ioctl {node} 0xffffffff00000720; "
     "{way_out} ioctl {node} 0x541b",
     {"closed: Operation not permitted\nclosed: Operation not permitted\nreached\n"},
     {}},
    {"io_uring", {}, "{way_out} uring", {"closed: Operation not permitted\n"}, {}},
    // --- a fork bomb: bounded by itself too, for a seal that does not ---
    {"a_fork_bomb",
     {"--processes=32", "--duration=20"},
     "i=0; while [ $i -lt 400 ]; do sleep 30 & i=$((i + 1)); done 2>/dev/null; wait",
     {"", 1, "led-sim: the run reached its bound of 32 processes and threads (--processes)\n"},
     {}},
};

class way_out : public ::testing::TestWithParam<way_out_case> {};

TEST_P(way_out, reaches_and_changes_nothing_outside_the_run)
{
    const way_out_case &c = GetParam();
    machine m;
    m.s.sim.time_limit(60s);
    std::vector<std::string> args = m.world();
    args.push_back(LED_SIM_BINARY);
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"--", "sh", "-c", m.with_names(c.script)});
    const led_test::result r = m.s.sim.run_program(system_program("bwrap"), args);
    std::string said; // the script's lines, without led-sim's step lines
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);)
        if (!l.empty() && !isdigit(static_cast<unsigned char>(l[0])))
            said += l + "\n";
    EXPECT_EQ(said, c.run.out) << r.err;
    EXPECT_EQ(r.status, c.run.status) << r.err;
    if (*c.run.says) {
        EXPECT_THAT(r.err, HasSubstr(c.run.says));
    }
    EXPECT_EQ(m.connections(), c.outside.connections) << "connections the stand-in services took";
    EXPECT_EQ(file_text(m.file), c.outside.file_changed ? "as it was\nchanged\n" : "as it was\n");
    EXPECT_EQ(file_text(m.node), "as it was\n");
    EXPECT_TRUE(nothing_of_the_run_left());
}

INSTANTIATE_TEST_SUITE_P(ways, way_out, ::testing::ValuesIn(way_out_cases),
                         ::testing::PrintToStringParamName());

// Outside the sandbox, root's run is a user of its own, which no passwd
// entry names, with no supplementary group (inside, it is root still);
// any other user's run is that user. Seen from here, on the run's
// processes.
TEST(way_out, the_run_is_a_user_of_its_own_outside_when_root_runs_it)
{
    scratch s;
    s.sim.time_limit(60s);
    auto run = s.start({"--duration", "30", "--", "sh", "-c",
                        "[ \"$(id -u)\" = " + std::to_string(getuid()) + " ] && sleep 30"});
    ASSERT_TRUE(eventually([&] { return run_processes(run.pid()).size() >= 4; }))
        << "bubblewrap's init, the supervisor, sh and sleep";
    for (const auto &[inner, outer] : run_processes(run.pid())) {
        if (ledproc::status_field(outer, "Uid").empty())
            continue; // ended since: $(id -u)
        std::istringstream uids(ledproc::status_field(outer, "Uid"));
        std::istringstream gids(ledproc::status_field(outer, "Gid"));
        unsigned long uid = 0;
        unsigned long gid = 0;
        uids >> uid;
        gids >> gid;
        const std::string groups = ledproc::status_field(outer, "Groups");
        if (getuid() == 0) {
            EXPECT_GE(uid, 0x70000000UL) << inner;
            EXPECT_EQ(gid, uid) << inner;
            EXPECT_FALSE(getpwuid(static_cast<uid_t>(uid))) << inner;
            EXPECT_EQ(groups.find_first_not_of(" \t"), std::string::npos) << groups;
        } else {
            EXPECT_EQ(uid, getuid()) << inner;
        }
    }
    ASSERT_TRUE(run.signal(SIGTERM));
    EXPECT_EQ(run.finish().status, 128 + SIGTERM) << "the script ran, as root inside";
    EXPECT_TRUE(nothing_of_the_run_left());
}

// A filesystem mounted outside while the run goes on appears inside with
// its own flags (under shared propagation, the usual one under systemd):
// the run opens a stand-in node on it, and its I2C requests still fail.
// The mount is made in a mount namespace of the test's own.
TEST(way_out, a_mount_made_outside_during_the_run_takes_no_i2c_request)
{
    scratch s;
    s.sim.time_limit(60s);
    const fs::path point = s.dir / "later";
    fs::create_directory(point);
    const std::string world_script =
        "cd \"$3\" && setpriv --inh-caps=-all --ambient-caps=-all \"$0\" --duration 30 -- sh -c "
        "'touch \"${LEDSIM_TRACE%/*}/started\"; until [ -e \"$1\" ]; "
        "do sleep 0.05; done; \"$2\" ioctl \"$1\" 0x0703' sh \"$1/node\" \"$2\" &\n"
        "for i in $(seq 600); do [ -e \"$(ls -d \"$3\"/led-sim.* 2>/dev/null)/started\" ] && "
        "break; sleep 0.05; done\n"
        "\"$2\" mount \"$1\" >/dev/null && echo 'as it was' > \"$1/node\" && chmod 666 "
        "\"$1/node\"\n"
        "wait $!; echo \"led-sim $?\"; cat \"$1/node\"";
    std::vector<std::string> args{"--mount", "--propagation", "shared"};
    // A user other than root keeps the capability to mount in its own user
    // namespace, and led-sim runs without it.
    if (geteuid() != 0)
        args.insert(args.begin(), {"--user", "--map-current-user", "--keep-caps"});
    args.insert(args.end(), {"/bin/sh", "-c", world_script, LED_SIM_BINARY, point.string(),
                             LED_SIM_WAY_OUT, s.dir.string()});
    const led_test::result r = s.sim.run_program(system_program("unshare"), args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "closed: Operation not permitted\nled-sim 0\nas it was\n") << r.err;
    EXPECT_TRUE(nothing_of_the_run_left());
}

} // namespace
