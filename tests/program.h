// Running vexmarl as a user does, for the program's tests: each test gets a
// folder of its own, runs the built binary there and looks at what it
// printed, its exit status and the files it left.
//
// VEXMARL_BIN names another binary to test, and VEXMARL_LAUNCHER a program
// to run it with (a Windows build under Wine, say).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace fs = std::filesystem;

// Whether the tests, and so the vexmarl built beside them, were built
// with AddressSanitizer, whose runtime reads /proc.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
#else
inline constexpr bool sanitized = false;
#endif

inline constexpr const char *usage = "Usage: vexmarl source.gif target.txt\n";

struct outcome {
    int status;
    std::string out;
    std::string err;
};

inline std::string readfile(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// What a small file of /sys or /proc holds, or "" where it cannot be
// read: such a file of a device being let go fails its read (ENXIO),
// which a stream reports by throwing.
inline std::string readsys(const fs::path &p)
{
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    std::string got;
    char buf[4096];
    ssize_t n = 0;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<std::size_t>(n));
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return n < 0 ? "" : got;
}

inline void writefile(const fs::path &p, const std::string &data)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << data;
    ASSERT_TRUE(f.good()) << p;
}

inline std::string randombytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s) {
        c = static_cast<char>(rng());
    }
    return s;
}

// Forks a helper of the test (a run, a reader, a holder of a lock), which
// dies with the test should the test die first: none is left behind.
inline pid_t forkhelper()
{
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0 && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) {
        ::_exit(125);
    }
    return pid;
}

// Runs this test program again, on the tests a gtest filter names, in a
// helper that dies with the test, its output thrown away and one variable
// of its environment set: its pid.
inline pid_t rerun(const std::string &filter, const char *variable, const std::string &value)
{
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string only = "--gtest_filter=" + filter;
    const pid_t pid = forkhelper();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        (void)::dup2(null, STDOUT_FILENO);
        (void)::dup2(null, STDERR_FILENO);
        (void)::setenv(variable, value.c_str(), 1);
        ::execl(self.c_str(), self.c_str(), only.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// A process that outlives the test, should the test die, to put back what
// the test changed outside itself: it does first what first says (given a
// way to ask whether the test still wants it, for a first step that
// waits), tells the test whether that worked, and waits on a pipe whose
// write end only the test holds. When the pipe closes (the test let go of
// it, or died, by SIGKILL too) it does what last says, told whether the
// test died if last takes a bool, and exits. It leads a session
// of its own, so that a signal to the test's group or from its terminal
// leaves it to do its work, and is no child of the test: a killer of the
// test's tree (ctest's, at a timeout) finds its processes by their
// parent, and would end the keeper with the test.
class keeper {
public:
    template <typename before, typename after> keeper(before first, after last)
    {
        int ready[2] = {-1, -1};
        int hold[2] = {-1, -1};
        int over[2] = {-1, -1};
        if (::pipe(ready) != 0 || ::pipe2(hold, O_CLOEXEC) != 0 || ::pipe2(over, O_CLOEXEC) != 0) {
            return;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The keeper is the child's child, which the child leaves at
            // once: the keeper's end of over closes when it exits.
            if (::fork() != 0) {
                ::_exit(0);
            }
            (void)::setsid();
            ::close(ready[0]);
            ::close(hold[1]);
            ::close(over[0]);
            const int wanted = hold[0];
            const auto alive = [wanted] {
                struct pollfd p {};
                p.fd = wanted;
                p.events = POLLIN;
                return ::poll(&p, 1, 0) == 0;
            };
            const char ok = first(alive) ? '1' : '0';
            (void)::write(ready[1], &ok, 1);
            ::close(ready[1]);
            // The test writes a byte before it lets go: without one, it died.
            char c = 0;
            bool died = true;
            for (ssize_t got = 0; (got = ::read(hold[0], &c, 1)) > 0 || (got < 0 && errno == EINTR);) {
                if (got > 0) {
                    died = false;
                }
            }
            if constexpr (std::is_invocable_v<after, bool>) {
                last(died);
            } else {
                (void)died;
                last();
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        ::close(over[1]);
        if (pid > 0) {
            (void)::waitpid(pid, nullptr, 0);
        }
        held = hold[1];
        ended = over[0];
        char ok = '0';
        done = pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
    }
    keeper(const keeper &) = delete;
    keeper &operator=(const keeper &) = delete;
    // Lets go of the pipe, and waits for the keeper's last work.
    ~keeper()
    {
        if (held >= 0) {
            (void)::write(held, "", 1);
            ::close(held);
        }
        if (ended >= 0) {
            char c = 0;
            for (ssize_t got = 0; (got = ::read(ended, &c, 1)) > 0 || (got < 0 && errno == EINTR);) {
            }
            ::close(ended);
        }
    }
    // Whether what first says was done.
    bool done = false;

private:
    int held = -1;
    int ended = -1;
};

// The pointers an exec call takes, into argv's own strings (which must
// outlive them), ended by a null one.
inline std::vector<char *> pointers(std::vector<std::string> &argv)
{
    std::vector<char *> cargv;
    for (auto &a : argv) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    return cargv;
}

// The first line a shell command prints, without its line end; empty if
// it prints none.
inline std::string firstline(const std::string &cmd)
{
    std::FILE *p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return "";
    }
    char line[256] = "";
    const bool found = std::fgets(line, sizeof line, p) != nullptr;
    (void)::pclose(p);
    std::string got = found ? line : "";
    got.erase(got.find_last_not_of('\n') + 1);
    return got;
}

// The expected target, made by the system's base64 tool and not by ours:
// 72 columns, with the CR that each line end carries in the target.
inline std::string reference(const fs::path &source)
{
    const std::string cmd = "base64 -w 72 '" + source.string() + "'";
    std::FILE *p = ::popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string text;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        text.append(buf, n);
    }
    EXPECT_EQ(::pclose(p), 0) << cmd;
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 72 + 1);
    for (char c : text) {
        if (c == '\n') {
            crlf += '\r';
        }
        crlf += c;
    }
    return crlf;
}

// Opens a FIFO for writing once its reader has come, or returns -1 when
// stop is set first: a program that fails early never comes to read it.
inline int openwriter(const fs::path &fifo, const std::atomic<bool> &stop)
{
    for (;;) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, 0);
            return fd;
        }
        if (errno != ENXIO || stop) {
            return -1;
        }
        ::usleep(1000);
    }
}

// Lets a reader that still waits for a FIFO's writer go on to its end, as
// when the program failed before opening the FIFO.
inline void releasereader(const fs::path &fifo)
{
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
    }
}

// The binary under test and what runs it, if anything.
inline std::string binary()
{
    const char *bin = std::getenv("VEXMARL_BIN");
    return bin != nullptr && *bin != '\0' ? bin : VEXMARL_BIN;
}

inline std::string launcher()
{
    const char *l = std::getenv("VEXMARL_LAUNCHER");
    return l != nullptr ? l : "";
}

// Whether strace is here, for the cases that inject system-call faults.
inline bool hasstrace()
{
    return std::system("strace -V >/dev/null 2>&1") == 0;
}

// The shell words that run vexmarl ("$@" in runshell) under strace with
// the given options: the calls traced, the faults injected, and where the
// trace goes (-o). LeakSanitizer cannot run under ptrace, so a sanitizer
// build skips only its leak check there.
inline std::string traced(const std::string &options)
{
    return "ASAN_OPTIONS=detect_leaks=0 strace -f -qq " + options + " \"$@\"";
}

// Loop devices are the machine's, and so few that suites run side by side
// (the trees of a mutation round) can use them all. A test that sets one
// up first takes this lock, and keeps it until it ends (letloopdevicesgo);
// it waits ten minutes at most for another suite's test, and then has none.
inline int loopdeviceslock = -1;

inline bool holdloopdevices()
{
    int &held = loopdeviceslock;
    if (held >= 0) {
        return true;
    }
    const int fd = ::open("/tmp/vexmarl-tests-loop-devices.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    for (int waited = 0; fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++waited) {
        if (waited == 12000) {
            ::close(fd);
            return false;
        }
        ::usleep(50000);
    }
    held = fd;
    return held >= 0;
}

// A loop device set up over a file, or "" where none can be (no root, no
// losetup, no free device). losetup is looked for in /sbin too, where a
// user's PATH may not look.
// With options "-P", the partitions the file's table holds get devices
// of their own (the device's name and "p1", and so on).
inline std::string loopdevice(const fs::path &file, const std::string &options = "")
{
    if (::geteuid() != 0 || !holdloopdevices()) {
        return "";
    }
    return firstline("PATH=$PATH:/sbin:/usr/sbin losetup " + options + " --find --show '" + file.string() +
                     "' 2>/dev/null");
}

inline void letloopdevicesgo()
{
    if (loopdeviceslock >= 0) {
        ::close(loopdeviceslock);
        loopdeviceslock = -1;
    }
}

inline void detach(const std::string &disk)
{
    EXPECT_EQ(std::system(("PATH=$PATH:/sbin:/usr/sbin losetup --detach " + disk).c_str()), 0) << disk;
}

// A Windows build's console is a text stream, which ends each line CR LF;
// what it says is compared with its line ends as LF.
inline std::string consoletext(std::string out)
{
    if (launcher().empty()) {
        return out;
    }
    std::string lf;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')) {
            lf += out[i];
        }
    }
    return lf;
}

class program : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "vexmarl-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        // Open to everyone, so that the cases run as an unprivileged user
        // can create their targets here.
        fs::permissions(dir, fs::perms::all);
        // The test's folders are removed even if it dies.
        const fs::path folder = dir;
        folders = std::make_unique<keeper>([](const auto &) { return true; },
                                           [folder](bool died) {
                                               if (died) {
                                                   settle(folder);
                                               }
                                               remove(folder);
                                           });
    }

    void TearDown() override
    {
        remove(dir);
        folders.reset();
        letloopdevicesgo();
    }

    // Removes a test's folder and the folder of its readable copy of the
    // program, whatever the test made of their permissions, once what the
    // test mounted in it is unmounted and its loop devices are let go.
    static void remove(const fs::path &folder)
    {
        (void)release(folder);
        std::error_code ec;
        for (const auto &e : fs::recursive_directory_iterator(folder, ec)) {
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(folder, ec);
        for (const char *beside : {".bin", ".stdout", ".stderr"}) {
            fs::remove_all(folder.string() + beside, ec);
        }
    }

    // Lets go of what a test that died had started, mounted and set up in
    // its folder. Its helpers die with it, but not what they started (the
    // run a timeout or a shell started, a run as another user), and a
    // command it had started (a losetup, a mkfs and mount) may still set up
    // more: those processes are ended, and what they set up let go, once
    // the folder has been quiet for two seconds, or after a minute.
    static void settle(const fs::path &folder)
    {
        for (int quiet = 0, round = 0; quiet < 20 && round < 600; ++round) {
            bool busy = false;
            for (const pid_t pid : processesin(folder)) {
                busy = ::kill(pid, SIGKILL) == 0 || busy;
            }
            busy = release(folder) || busy;
            quiet = busy ? 0 : quiet + 1;
            ::usleep(100000);
        }
    }

    // The processes that work in a folder, or run a program from the
    // folder of its readable copies, but this one; a process that has
    // ended has neither.
    static std::vector<pid_t> processesin(const fs::path &folder)
    {
        std::error_code ec;
        const std::string base = fs::weakly_canonical(folder, ec).string();
        const auto in = [](std::string path, const std::string &under) {
            const std::string gone = " (deleted)";
            if (path.size() > gone.size() &&
                path.compare(path.size() - gone.size(), gone.size(), gone) == 0) {
                path.resize(path.size() - gone.size());
            }
            return path == under || path.rfind(under + "/", 0) == 0;
        };
        std::vector<pid_t> found;
        for (fs::directory_iterator e("/proc", ec), end; !ec && e != end; e.increment(ec)) {
            const std::string name = e->path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos || std::stol(name) == ::getpid()) {
                continue;
            }
            std::error_code gone;
            if (in(fs::read_symlink(e->path() / "cwd", gone).string(), base) ||
                in(fs::read_symlink(e->path() / "exe", gone).string(), base + ".bin")) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
            }
        }
        return found;
    }

    // Unmounts the file systems mounted within a folder, deepest first, and
    // detaches the loop devices over its files, and those over them, upper
    // first; whether there was any. A test does that itself; this is for
    // one that died first.
    static bool release(const fs::path &folder)
    {
        const std::vector<std::string> mounts = mountsin(folder);
        for (const auto &m : mounts) {
            (void)::umount2(m.c_str(), MNT_DETACH);
        }
        const std::vector<std::string> devices = loopdevicesover(folder);
        for (auto d = devices.rbegin(); d != devices.rend(); ++d) {
            const int fd = ::open(d->c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                (void)::ioctl(fd, LOOP_CLR_FD, 0);
                ::close(fd);
            }
        }
        return !mounts.empty() || !devices.empty();
    }

    // The file systems mounted within a folder, deepest first.
    static std::vector<std::string> mountsin(const fs::path &folder)
    {
        std::error_code ec;
        const std::string within = fs::weakly_canonical(folder, ec).string() + "/";
        std::vector<std::string> mounts;
        std::istringstream table(readsys("/proc/self/mountinfo"));
        for (std::string line; std::getline(table, line);) {
            std::istringstream fields(line);
            std::string id, parent, numbers, root, point;
            fields >> id >> parent >> numbers >> root >> point;
            if (point.rfind(within, 0) == 0) {
                mounts.push_back(point);
            }
        }
        std::sort(mounts.begin(), mounts.end(), [](const std::string &a, const std::string &b) {
            return a.size() > b.size();
        });
        return mounts;
    }

    // The loop devices over a folder's files, and those over them, lowest
    // first.
    static std::vector<std::string> loopdevicesover(const fs::path &folder)
    {
        std::error_code ec;
        const std::string within = fs::weakly_canonical(folder, ec).string() + "/";
        // Each round takes the devices over the folder's files or over a
        // device already taken; a stack of loop devices is not deep.
        std::vector<std::string> devices;
        for (bool more = true; more;) {
            more = false;
            for (const auto &e : fs::directory_iterator("/sys/block", ec)) {
                const std::string name = e.path().filename().string();
                const std::string device = "/dev/" + name;
                std::string backing = readsys(e.path() / "loop" / "backing_file");
                backing.erase(backing.find_last_not_of('\n') + 1);
                const bool over = backing.rfind(within, 0) == 0 ||
                                  std::find(devices.begin(), devices.end(), backing) != devices.end();
                if (name.rfind("loop", 0) == 0 && over &&
                    std::find(devices.begin(), devices.end(), device) == devices.end()) {
                    devices.push_back(device);
                    more = true;
                }
            }
        }
        return devices;
    }

    std::unique_ptr<keeper> folders;

    fs::path at(const std::string &name) const { return dir / name; }

    // Runs vexmarl in the test's folder with the given arguments and
    // returns its exit status and what it printed. With unprivileged set, a
    // run as root drops to the user nobody, so that permission bits bind as
    // they do for a user.
    outcome run(const std::vector<std::string> &args, bool unprivileged = false) const
    {
        std::vector<std::string> argv;
        std::string bin = binary();
        if (unprivileged && ::geteuid() == 0) {
            argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
            bin = readablecopy();
        }
        const std::vector<std::string> program = invocation(args, bin);
        argv.insert(argv.end(), program.begin(), program.end());
        return runcommand(argv);
    }

    // A copy of the binary that any user can read and run. The build may
    // sit in a folder that only root can enter (root's home), and an
    // emulator that runs a cross build reads the binary as the user it
    // runs as.
    std::string readablecopy() const
    {
        const fs::path folder = dir.string() + ".bin";
        const fs::path copy = folder / fs::path(binary()).filename();
        fs::create_directory(folder);
        fs::permissions(folder,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
        fs::copy_file(binary(), copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
        return copy.string();
    }

    // The command line that runs vexmarl with the given arguments, through
    // its launcher if it has one. The launcher may be a command with
    // arguments of its own ("qemu-x86_64 -cpu Haswell"), split at spaces.
    static std::vector<std::string> invocation(const std::vector<std::string> &args,
                                               const std::string &bin = binary())
    {
        std::vector<std::string> argv;
        const std::string l = launcher();
        for (std::size_t start = 0, end = 0; start < l.size(); start = end + 1) {
            end = std::min(l.find(' ', start), l.size());
            if (end > start) {
                argv.push_back(l.substr(start, end - start));
            }
        }
        argv.push_back(bin);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // Runs a command that runs vexmarl, in the test's folder. vexmarl
    // writes to its error stream only when standard output is its source
    // or its target, so anything there (a sanitizer's report, say) fails
    // the test.
    outcome runcommand(const std::vector<std::string> &argv) const
    {
        const outcome o = spawn(argv);
        if (launcher().empty()) {
            EXPECT_EQ(o.err, "") << "on the error stream";
        }
        return o;
    }

    // Runs vexmarl on the arguments under strace, which fails the calls
    // named (a list or a class of them) that are made on the file's path
    // with the error, at the times strace's "when" gives.
    outcome runfaulted(const fs::path &file, const std::string &calls, const std::string &error,
                       const std::string &when, const std::string &args) const
    {
        return runshell(traced("-o /dev/null -P '" + file.string() + "' -e trace=" + calls +
                               " -e inject=" + calls + ":error=" + error + ":when=" + when) +
                        " " + args);
    }

    // Runs a shell script in the test's folder, with "$@" standing for
    // vexmarl (and its launcher), so that the script can give vexmarl the
    // standard streams a shell would: >> file, 1<> file, a pipe.
    outcome runshell(const std::string &script) const
    {
        std::vector<std::string> argv = {"sh", "-c", script, "sh"};
        const std::vector<std::string> program = invocation({});
        argv.insert(argv.end(), program.begin(), program.end());
        return spawn(argv);
    }

    // Runs a command in the test's folder and returns its exit status and
    // what it wrote to its standard output and error. Given a descriptor,
    // the command writes its standard output there instead, and out is
    // empty; given another, it reads its standard input from there.
    outcome spawn(std::vector<std::string> argv, int stdoutfd = -1, int stdinfd = -1) const
    {
        const std::string base = dir.string();
        const std::string outpath = base + ".stdout";
        const std::string errpath = base + ".stderr";
        std::vector<char *> cargv = pointers(argv);

        const pid_t pid = forkhelper();
        if (pid == 0) {
            // The program starts as from a shell, with SIGPIPE as the
            // system sets it, whatever this test process does with it.
            (void)std::signal(SIGPIPE, SIG_DFL);
            const int out =
                stdoutfd >= 0 ? stdoutfd : ::open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0 ||
                (stdinfd >= 0 && ::dup2(stdinfd, STDIN_FILENO) < 0) || ::chdir(dir.c_str()) != 0) {
                ::_exit(126);
            }
            ::execvp(cargv[0], cargv.data());
            ::_exit(127);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << "the program did not exit normally";
        const outcome o{
            WIFEXITED(status) ? WEXITSTATUS(status) : -1, consoletext(readfile(outpath)), readfile(errpath)};
        fs::remove(outpath);
        fs::remove(errpath);
        return o;
    }

    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};
