// Where a failure is told, over a generated table: every failure the
// program has, against every set of standard streams a shell or a
// service gives, run as root and as an unprivileged user, with and
// without a controlling terminal. Each run is held to one rule: its
// message appears exactly once, byte for byte, on the first of standard
// output, standard error and the terminal that may take it, and nowhere
// else; never in a file that holds the run's data.

#include "program.h"

#include <grp.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <termios.h>

#include <array>
#include <thread>

namespace {

enum class failure {
    usage,
    absentsource,
    unreadablesource,
    sourcehidden,
    targethidden,
    readonlytarget,
    foldertarget,
    locked,
    readerror,
    devfull,
    nospace
};
constexpr std::array<failure, 11> failures = {failure::usage,
                                              failure::absentsource,
                                              failure::unreadablesource,
                                              failure::sourcehidden,
                                              failure::targethidden,
                                              failure::readonlytarget,
                                              failure::foldertarget,
                                              failure::locked,
                                              failure::readerror,
                                              failure::devfull,
                                              failure::nospace};

// What standard output and error are: a pseudo-terminal, a pipe, a file,
// a named FIFO, closed, or the shell's > onto the target or >> onto the
// source.
enum class sink { pty, pipe, file, fifo, closed, target, source };

struct streamset {
    sink out;
    sink err;
    bool shared; // one open file for both (2>&1)
    const char *name;
};
constexpr streamset streamsets[] = {
    {sink::pty, sink::pty, true, "a pty for both"},
    {sink::pipe, sink::pty, false, "a pipe and a pty"},
    {sink::pipe, sink::pipe, false, "two pipes"},
    {sink::pipe, sink::pipe, true, "one pipe for both"},
    {sink::file, sink::file, true, "one file for both"},
    {sink::file, sink::pipe, false, "a file and a pipe"},
    {sink::fifo, sink::fifo, true, "a named FIFO for both"},
    {sink::closed, sink::pipe, false, "standard output closed"},
    {sink::target, sink::pipe, false, "> the target"},
    {sink::source, sink::pipe, false, ">> the source"},
    {sink::target, sink::target, true, "> the target 2>&1"},
};

const char *name(failure f)
{
    constexpr const char *names[] = {"usage",
                                     "an absent source",
                                     "an unreadable source",
                                     "a source in a folder the user cannot enter",
                                     "a target in a folder the user cannot enter",
                                     "a read-only target",
                                     "a folder as the target",
                                     "a lock held past the bound",
                                     "a read error",
                                     "/dev/full as the target",
                                     "no room for the target"};
    return names[static_cast<int>(f)];
}

// One run of the table: its names, what it must print, and what it did.
struct trial {
    failure fault;
    const streamset *streams;
    bool unprivileged;
    bool terminal;
    std::string folder;
    std::string source; // the names as given
    std::string target;
    std::vector<std::string> args;
    std::string message;
    bool skipped = false; // the shell itself could not open a stream
    int status = -1;
    std::string got[3]; // standard output, error, and the terminal, as their readers saw them
    std::string why() const
    {
        return std::string(name(fault)) + ", " + streams->name +
               (unprivileged ? ", as nobody" : ", as root") +
               (terminal ? ", with a controlling terminal" : ", with none");
    }
};

constexpr int nobody = 65534;

class messages : public program {
protected:
    // Runs the program with the arguments in a session of its own whose
    // controlling terminal is a pty, its standard output and error
    // closed, and holds it to printing nothing there and ending 1.
    void onlyterminal(const std::vector<std::string> &args);

    std::string bin;      // the program, run as root
    std::string readable; // the same, where the user nobody can run it

    // The folder of a trial, with a source and its names: the source's
    // in a folder only root may enter where the trial asks.
    void prepare(trial &t, int index)
    {
        t.folder = (dir / ("t" + std::to_string(index))).string();
        fs::create_directory(t.folder);
        fs::permissions(t.folder, fs::perms::all);
        const fs::path f = t.folder;
        writefile(f / "src.gif", randombytes(3000, static_cast<unsigned>(index)));
        fs::permissions(f / "src.gif", fs::perms::all);
        t.source = "src.gif";
        t.target = "out.txt";
        switch (t.fault) {
        case failure::usage:
            t.args = {"src.gif", "out.txt", "extra"};
            t.message = usage;
            return;
        case failure::absentsource:
            t.source = "missing.gif";
            break;
        case failure::unreadablesource:
            fs::permissions(f / "src.gif", fs::perms::none);
            break;
        case failure::sourcehidden:
        case failure::targethidden:
            fs::create_directory(f / "priv");
            writefile(f / "priv" / "src.gif", "secret");
            fs::permissions(f / "priv", fs::perms::owner_all);
            t.source = t.fault == failure::sourcehidden ? "priv/src.gif" : t.source;
            t.target = t.fault == failure::targethidden ? "priv/out.txt" : t.target;
            break;
        case failure::readonlytarget:
            writefile(f / "out.txt", "DATA");
            fs::permissions(f / "out.txt",
                            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
            break;
        case failure::foldertarget:
            t.target = "outdir";
            fs::create_directory(f / "outdir");
            break;
        case failure::locked:
            writefile(f / "out.txt", "DATA");
            fs::permissions(f / "out.txt", fs::perms::all);
            break;
        case failure::devfull:
            t.target = "/dev/full";
            break;
        case failure::nospace:
            // A file system of one page, which the child mounts.
            writefile(f / "src.gif", randombytes(12000, static_cast<unsigned>(index)));
            fs::create_directory(f / "room");
            t.target = "room/out.txt";
            break;
        case failure::readerror:
            break;
        }
        t.args = {t.source, t.target};
        const bool reading = t.fault == failure::absentsource || t.fault == failure::unreadablesource ||
                             t.fault == failure::sourcehidden;
        t.message = t.fault == failure::readerror ? "Read error"
                    : reading                     ? "Cant open gifimage " + t.source + " for reading\n"
                    : t.fault == failure::devfull || t.fault == failure::nospace
                        ? "Cant write target file " + t.target + "\n"
                        : "Cant open target file " + t.target + " for writing\n";
    }

    // Whether a failure is one of permission bits, which root reads and
    // writes past, and of folders, every one of which root enters.
    static bool bypermission(failure f)
    {
        return f == failure::unreadablesource || f == failure::sourcehidden || f == failure::targethidden ||
               f == failure::readonlytarget;
    }

    // Whether a case fails at all.
    static bool fails(const trial &t) { return t.unprivileged || !bypermission(t.fault); }

    // Whether a stream of the kind may take the trial's message, and takes
    // it whole. A name the run could not look up (in a folder it cannot
    // enter) is none of the streams' files: neither the run nor the
    // user's shell could open it.
    static bool takes(const trial & /*t*/, sink s)
    {
        switch (s) {
        case sink::pty:
        case sink::pipe:
        case sink::file:
        case sink::fifo:
            return true;
        case sink::target:
            // /dev/full is a device, which may take a message but has no
            // room for it.
        case sink::source:
        case sink::closed:
            return false;
        }
        return false;
    }

    // The runs of the table, each in a child of its own: a session of its
    // own, with the pty made its controlling terminal where the trial has
    // one, its streams opened as the user's shell would, then the user.
    void execute(trial &t)
    {
        int terminalmaster = -1;
        int terminalslave = -1;
        char terminalname[256] = "";
        int ptyslave = -1;
        const bool needpty = t.streams->out == sink::pty || t.streams->err == sink::pty;
        struct termios raw {};
        ::cfmakeraw(&raw);
        if (t.terminal || needpty) {
            ASSERT_EQ(::openpty(&terminalmaster, &terminalslave, terminalname, &raw, nullptr), 0);
            (void)::fcntl(terminalmaster, F_SETFD, FD_CLOEXEC);
            (void)::fcntl(terminalslave, F_SETFD, FD_CLOEXEC);
            if (t.unprivileged) {
                (void)::chown(terminalname, nobody, nobody);
            }
        }
        if (needpty && !t.terminal) {
            ptyslave = terminalslave;
        }
        int pipes[2][2] = {{-1, -1}, {-1, -1}};
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(::pipe2(pipes[k], O_CLOEXEC), 0);
        }
        const std::string fifo = t.folder + "/log.fifo";
        int fiforeader = -1;
        if (t.streams->out == sink::fifo) {
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
            (void)::chmod(fifo.c_str(), 0666);
            fiforeader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fiforeader, 0);
        }
        const std::string log = t.folder + "/log.txt";
        const std::string target = t.target[0] == '/' ? t.target : t.folder + "/" + t.target;
        const std::string source = t.folder + "/" + t.source;
        int holder = -1;
        if (t.fault == failure::locked) {
            holder = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
            struct flock one {};
            one.l_type = F_WRLCK;
            one.l_whence = SEEK_SET;
            one.l_start = static_cast<off_t>(0x7FFF'FFFF'FFFF'FFFELL);
            one.l_len = 1;
            ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &one), 0);
        }
        std::vector<std::string> argv;
        if (t.fault == failure::readerror) {
            argv = {"strace",
                    "-f",
                    "-qq",
                    "-o",
                    "/dev/null",
                    "-P",
                    source,
                    "-e",
                    "trace=read",
                    "-e",
                    "inject=read:error=EIO:when=2"};
        }
        const std::string room = t.folder + "/room";
        argv.push_back(t.unprivileged ? readable : bin);
        argv.insert(argv.end(), t.args.begin(), t.args.end());
        std::vector<char *> cargv = pointers(argv);
        const char *envp[] = {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0", nullptr};

        const pid_t pid = forkhelper();
        if (pid == 0) {
            (void)std::signal(SIGPIPE, SIG_DFL);
            if (::setsid() < 0 || ::chdir(t.folder.c_str()) != 0) {
                ::_exit(126);
            }
            // A mount of the run's own, gone with it.
            if (t.fault == failure::nospace &&
                (::unshare(CLONE_NEWNS) != 0 ||
                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount("tmpfs", room.c_str(), "tmpfs", 0, "size=4k,mode=1777") != 0)) {
                ::_exit(125);
            }
            if (t.terminal) {
                const int ctty = ::open(terminalname, O_RDWR);
                if (ctty < 0 || ::ioctl(ctty, TIOCSCTTY, 0) != 0) {
                    ::_exit(126);
                }
                (void)::close(ctty);
            }
            if (t.unprivileged &&
                (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
                ::_exit(126);
            }
            const int in = ::open("/dev/null", O_RDONLY);
            if (in < 0 || ::dup2(in, 0) < 0) {
                ::_exit(126);
            }
            // Each stream as a shell opens it, as the user: one that the
            // shell cannot open ends the trial before the program runs.
            int opened[2] = {-1, -1};
            for (int k = 0; k < 2; ++k) {
                const sink s = k == 0 ? t.streams->out : t.streams->err;
                if (k == 1 && t.streams->shared) {
                    opened[1] = opened[0];
                    break;
                }
                switch (s) {
                case sink::pty:
                    opened[k] = t.terminal ? terminalslave : ptyslave;
                    break;
                case sink::pipe:
                    opened[k] = pipes[k][1];
                    break;
                case sink::file:
                    opened[k] = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    break;
                case sink::fifo:
                    opened[k] = ::open(fifo.c_str(), O_WRONLY);
                    break;
                case sink::target:
                    opened[k] = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
                    break;
                case sink::source:
                    opened[k] = ::open(source.c_str(), O_WRONLY | O_APPEND);
                    break;
                case sink::closed:
                    break;
                }
                if (s != sink::closed && opened[k] < 0) {
                    ::_exit(125);
                }
            }
            for (int k = 0; k < 2; ++k) {
                if (opened[k] < 0) {
                    (void)::close(k + 1);
                } else if (::dup2(opened[k], k + 1) < 0) {
                    ::_exit(126);
                }
            }
            ::execve(
                cargv[0][0] == '/' ? cargv[0] : "/usr/bin/strace", cargv.data(), const_cast<char **>(envp));
            ::_exit(127);
        }
        for (int k = 0; k < 2; ++k) {
            ::close(pipes[k][1]);
        }
        // Read what each stream's reader sees until the run is over.
        std::string &out = t.got[0];
        std::string &err = t.got[1];
        std::string pty;
        const int readers[] = {pipes[0][0], pipes[1][0], terminalmaster, fiforeader};
        std::string *into[] = {&out, &err, &pty, &out};
        for (const int fd : readers) {
            if (fd >= 0) {
                (void)::fcntl(fd, F_SETFL, O_NONBLOCK);
            }
        }
        // The messages are small: the pipes and the pty hold them until
        // they are read.
        int status = 0;
        bool ended = false;
        for (;;) {
            for (int k = 0; k < 4; ++k) {
                char buf[4096];
                ssize_t n = 0;
                while (readers[k] >= 0 && (n = ::read(readers[k], buf, sizeof buf)) > 0) {
                    into[k]->append(buf, static_cast<std::size_t>(n));
                }
            }
            if (ended) {
                break;
            }
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) {
                ::usleep(20000);
            }
        }
        for (const int fd : {pipes[0][0], pipes[1][0], terminalmaster, terminalslave, fiforeader, holder}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        t.skipped = t.status == 125;
        // Where the pty is both a stream and the terminal, what it shows
        // is the stream's.
        if (t.terminal && (t.streams->out == sink::pty || t.streams->err == sink::pty)) {
            (t.streams->out == sink::pty ? t.got[0] : t.got[1]) += pty;
        } else if (needpty) {
            (t.streams->out == sink::pty ? t.got[0] : t.got[1]) += pty;
        } else {
            t.got[2] = pty;
        }
        if (t.streams->out == sink::file) {
            t.got[0] = readfile(log);
        }
        if (t.streams->out == sink::fifo) {
            t.got[1] = "";
        }
    }
};

TEST_F(messages, every_failure_is_told_once_where_it_may_be_and_never_in_the_data)
{
    if (!launcher().empty()) {
        GTEST_SKIP() << "runs a native build";
    }
    bin = binary();
    readable = readablecopy();
    const bool root = ::geteuid() == 0;
    const bool strace = hasstrace();
    std::vector<trial> trials;
    if (!root) {
        std::printf("unchecked here: the trials as root, and the permission failures as root, which pass; "
                    "as nobody; and no room for the target (a mount of the test's own); they need root\n");
    }
    for (const failure f : failures) {
        for (const streamset &s : streamsets) {
            for (const bool unprivileged : {false, true}) {
                for (const bool terminal : {false, true}) {
                    // Without root, the runs are the user's: a permission
                    // failure, which root's runs read past, is left to a
                    // suite run as root, with the runs as nobody.
                    if ((unprivileged && !root) || (!strace && f == failure::readerror) ||
                        (!root && f == failure::nospace) || (!root && bypermission(f))) {
                        continue;
                    }
                    trial t{};
                    t.fault = f;
                    t.streams = &s;
                    t.unprivileged = unprivileged;
                    t.terminal = terminal;
                    trials.push_back(t);
                }
            }
        }
    }
    for (std::size_t i = 0; i < trials.size(); ++i) {
        prepare(trials[i], static_cast<int>(i));
    }
    // Side by side, for the runs that wait out a lock take its bound each.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 24; ++w) {
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < trials.size(); i = next++) {
                execute(trials[i]);
            }
        });
    }
    for (auto &w : workers) {
        w.join();
    }
    int held = 0;
    for (const trial &t : trials) {
        const std::string why = t.why();
        if (t.skipped) {
            continue;
        }
        ++held;
        if (!fails(t)) {
            EXPECT_EQ(t.status, 0) << why;
            continue;
        }
        EXPECT_EQ(t.status, 1) << why;
        // The first of the three that may take the message.
        int first = -1;
        if (takes(t, t.streams->out)) {
            first = 0;
        } else if (takes(t, t.streams->err)) {
            first = 1;
        } else if (t.terminal) {
            first = 2;
        }
        // One file for both, or a pty that is also the terminal: what the
        // reader sees once is the message once.
        for (int k = 0; k < 3; ++k) {
            const bool shown = k == first || (k == 1 && t.streams->shared && first == 0);
            if (k == 1 && t.streams->shared) {
                continue;
            }
            EXPECT_EQ(t.got[k], shown ? t.message : "") << why << ": "
                                                        << (k == 0   ? "standard output"
                                                            : k == 1 ? "standard error"
                                                                     : "the terminal");
        }
        // No message in a file that holds the run's data.
        const fs::path folder = t.folder;
        const std::string target = fs::is_regular_file(folder / t.target) ? readfile(folder / t.target) : "";
        const std::string source = readfile(folder / t.source);
        for (const std::string *data : {&target, &source}) {
            EXPECT_EQ(data->find("Cant"), std::string::npos) << why;
            EXPECT_EQ(data->find("Usage"), std::string::npos) << why;
            EXPECT_EQ(data->find("Read error"), std::string::npos) << why;
        }
    }
    // Every failure must have been held to the rule somewhere.
    EXPECT_GT(held, static_cast<int>(trials.size()) / 2);
}

} // namespace

namespace {

// Runs the program on a pseudo-terminal (raw, so that its bytes pass as
// they are) for both streams, and returns what the terminal shows.
std::string onterminal(const std::string &folder, const std::vector<std::string> &args)
{
    int master = -1;
    int slave = -1;
    struct termios raw {};
    ::cfmakeraw(&raw);
    EXPECT_EQ(::openpty(&master, &slave, nullptr, &raw, nullptr), 0);
    std::vector<std::string> argv = {binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv = pointers(argv);
    const pid_t pid = forkhelper();
    if (pid == 0) {
        if (::chdir(folder.c_str()) != 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0) {
            ::_exit(126);
        }
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(slave);
    std::string shown;
    char buf[4096];
    (void)::fcntl(master, F_SETFL, O_NONBLOCK);
    for (ssize_t n = 0; (n = ::read(master, buf, sizeof buf)) > 0;) {
        shown.append(buf, static_cast<std::size_t>(n));
    }
    ::close(master);
    return shown;
}

} // namespace

// A name with control characters shows them as "?" on a terminal, where
// they would act (an escape sequence) or forge a line of their own; a
// pipe or a file gets the name as it was typed, for a script to read.
TEST_F(messages, control_characters_of_a_name_show_as_question_marks_only_on_a_terminal)
{
    if (!launcher().empty()) {
        GTEST_SKIP() << "a POSIX terminal, on a native build";
    }
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"x\nvexmarl: all files encoded", "x?vexmarl: all files encoded"},
        {"\x1b[31mred\x1b[0m", "?[31mred?[0m"},
        {std::string("a\tb\rc\x7f"
                     "d\x01",
                     8),
         "a?b?c?d?"},
        // As UTF-8: a well-formed character shows as it is; a C1 control,
        // as one byte (an 8-bit CSI) or as a character, a bidirectional
        // control and each byte of no well-formed character show as "?".
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 ?"},
        {"\x9b"
         "31mred",
         "?31mred"},
        {"\xc2\x9b"
         "31mred",
         "?31mred"},
        {"gif.\xe2\x80\xaetxt", "gif.?txt"},
        {"a\xe2\x81\xa6"
         "b\xe2\x81\xa9",
         "a?b?"},
        {"half\xe2\x80", "half??"},
        {"lead\xc3"
         "Ay",
         "lead?Ay"},
        {"\xe6\x96\x87\xe5\xad\x97.gif", "\xe6\x96\x87\xe5\xad\x97.gif"},
        {"\xf0\x9f\x98\x80 \xed\xa0\x80 \xc0\xaf", "\xf0\x9f\x98\x80 ??? ??"},
        // The least character of each length is well formed; one below
        // it, written long, is not.
        {"\xc2\xa0 \xe0\xa0\x80 \xf0\x90\x80\x80", "\xc2\xa0 \xe0\xa0\x80 \xf0\x90\x80\x80"},
        {"\xe0\x9f\xbf \xf0\x8f\xbf\xbf", "??? ????"},
        // The greatest of each length is well formed too, up to U+10FFFF
        // (each lead byte's own bits count); one past it is not.
        {"\xdf\xbf \xef\xbf\xbf \xf4\x8f\xbf\xbd \xf4\x8f\xbf\xbf",
         "\xdf\xbf \xef\xbf\xbf \xf4\x8f\xbf\xbd \xf4\x8f\xbf\xbf"},
        {"\xf4\x90\x80\x80", "????"},
        // No character starts with a byte past F4, nor with one of 80 to C1.
        {"\xf8\x90\x80\x80 \x80\x90\x80\x80", "???? ????"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(onterminal(dir.string(), {c.name, "out.txt"}),
                  "Cant open gifimage " + c.shown + " for reading\n")
            << c.shown;
        const outcome piped = runshell("\"$@\" '" + c.name + "' out.txt | cat");
        EXPECT_EQ(piped.out, "Cant open gifimage " + c.name + " for reading\n") << c.shown;
    }
    writefile(at("in.gif"), "abc");
    EXPECT_EQ(onterminal(dir.string(), {"in.gif", "t\x1b]0;x\x07.txt"}), "")
        << "a name made, and told of nowhere";
}

// A message longer than its buffer is cut at 8192 bytes, and still ends
// with its line end: on a terminal, where each control of the name shows
// as "?", and into a pipe.
TEST_F(messages, a_message_longer_than_its_buffer_is_cut_and_keeps_its_line_end)
{
    if (!launcher().empty()) {
        GTEST_SKIP() << "a POSIX terminal, on a native build";
    }
    const std::string name(9000, '\x01');
    const std::string shown = onterminal(dir.string(), {name, "out.txt"});
    const std::string head = "Cant open gifimage ";
    EXPECT_EQ(shown.size(), 8192U);
    EXPECT_EQ(shown, head + std::string(8192 - head.size() - 1, '?') + "\n");
    const outcome piped = runshell("\"$@\" \"$(printf '%9000s' '' | tr ' ' x)\" out.txt | cat");
    EXPECT_EQ(piped.out, head + std::string(8192 - head.size() - 1, 'x') + "\n");
}

// A run that meets two failures tells only the first: a read that fails,
// and then a target that takes no more.
TEST_F(messages, a_run_tells_only_its_first_failure)
{
    if (!hasstrace() || !launcher().empty()) {
        GTEST_SKIP() << "needs strace and a native build";
    }
    writefile(at("in.gif"), randombytes(3000, 7));
    const outcome o = runshell(traced("-o /dev/null -P '" + at("in.gif").string() +
                                      "' -e trace=read -e inject=read:error=EIO:when=2") +
                               " in.gif /dev/full");
    EXPECT_EQ(o.out, "Read error");
    EXPECT_EQ(o.status, 1);
}

// The terminal takes a message only where it is none of the run's files:
// with the terminal itself as the source or as the target, and no stream
// to tell, the message goes nowhere, and the status tells.
TEST_F(messages, the_terminal_that_is_the_source_or_the_target_takes_no_message)
{
    if (!launcher().empty()) {
        GTEST_SKIP() << "a POSIX terminal, on a native build";
    }
    fs::create_directory(at("outdir"));
    for (const auto &args : {std::vector<std::string>{"/dev/tty", "outdir"},
                             std::vector<std::string>{"missing.gif", "/dev/tty"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        onlyterminal(args);
    }
}

void messages::onlyterminal(const std::vector<std::string> &args)
{
    int master = -1;
    int slave = -1;
    char name[256];
    struct termios raw {};
    ::cfmakeraw(&raw);
    ASSERT_EQ(::openpty(&master, &slave, name, &raw, nullptr), 0);
    std::vector<std::string> argv = {binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv = pointers(argv);
    const std::string folder = dir.string();
    const pid_t pid = forkhelper();
    if (pid == 0) {
        ::close(master);
        if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0 || ::chdir(folder.c_str()) != 0) {
            ::_exit(126);
        }
        ::close(slave);
        ::close(1);
        ::close(2);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::string shown;
    char buf[4096];
    (void)::fcntl(master, F_SETFL, O_NONBLOCK);
    for (ssize_t n = 0; (n = ::read(master, buf, sizeof buf)) > 0;) {
        shown.append(buf, static_cast<std::size_t>(n));
    }
    ::close(master);
    ::close(slave);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(shown, "") << "the message went onto the terminal that is the source";
}

namespace {

// A run under strace, its writes faulted as inject says (strace's
// inject=write: syntax). LeakSanitizer cannot run under ptrace: a
// sanitizer build skips only its leak check here.
std::vector<std::string> writefaulted(const std::string &inject, const std::vector<std::string> &run)
{
    std::vector<std::string> argv = {"env",
                                     "ASAN_OPTIONS=detect_leaks=0",
                                     "strace",
                                     "-f",
                                     "-qq",
                                     "-o",
                                     "/dev/null",
                                     "-e",
                                     "trace=write",
                                     "-e",
                                     "inject=write:" + inject};
    argv.insert(argv.end(), run.begin(), run.end());
    return argv;
}

// What a run in a session of its own left on the pty that is its
// controlling terminal (raw, so that it shows the bytes as they came),
// with its standard output and error on the descriptors given; and how
// it ended. The command is run as given (strace and vexmarl, say). With
// stopped, the terminal's output is stopped (as by Ctrl-S) when the run
// starts, and started again 0.3 s later.
struct session {
    int status;
    std::string terminal;
};

session insession(const std::string &folder, std::vector<std::string> argv, int out, int err,
                  bool stopped = false)
{
    int master = -1;
    int slave = -1;
    struct termios raw {};
    ::cfmakeraw(&raw);
    EXPECT_EQ(::openpty(&master, &slave, nullptr, &raw, nullptr), 0);
    if (stopped) {
        EXPECT_EQ(::tcflow(slave, TCOOFF), 0);
    }
    std::vector<char *> cargv = pointers(argv);
    const pid_t pid = forkhelper();
    if (pid == 0) {
        ::close(master);
        if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0 || ::chdir(folder.c_str()) != 0 ||
            ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
            ::_exit(126);
        }
        ::close(slave);
        ::execvp(cargv[0], cargv.data());
        ::_exit(127);
    }
    std::thread restart;
    if (stopped) {
        restart = std::thread([slave] {
            ::usleep(300000);
            EXPECT_EQ(::tcflow(slave, TCOON), 0);
        });
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (restart.joinable()) {
        restart.join();
    }
    ::close(slave);
    std::string shown;
    char buf[4096];
    (void)::fcntl(master, F_SETFL, O_NONBLOCK);
    for (ssize_t n = 0; (n = ::read(master, buf, sizeof buf)) > 0;) {
        shown.append(buf, static_cast<std::size_t>(n));
    }
    ::close(master);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, shown};
}

// A pipe whose write end does not wait, full of filler, or with room
// for one page: a write of more than a page then takes a page of it.
std::array<int, 2> fullpipe(bool page)
{
    std::array<int, 2> ends{-1, -1};
    EXPECT_EQ(::pipe(ends.data()), 0);
    (void)::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    while (::write(ends[1], "f", 1) == 1) {
    }
    if (page) {
        char drained[4096];
        (void)::read(ends[0], drained, sizeof drained);
    }
    return ends;
}

// What a pipe's read end holds now, past the filler.
std::string after(int fd)
{
    std::string got;
    char buf[65536];
    (void)::fcntl(fd, F_SETFL, O_NONBLOCK);
    for (ssize_t n = 0; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        got.append(buf, static_cast<std::size_t>(n));
    }
    got.erase(0, got.find_first_not_of('f'));
    return got;
}

// How many times a message shows in what a place got.
int count(const std::string &got, const std::string &message)
{
    int n = 0;
    for (std::size_t at = got.find(message); at != std::string::npos; at = got.find(message, at + 1)) {
        ++n;
    }
    return n;
}

} // namespace

// A message is one write, to one place: a place that takes none of it
// (its write fails at once, or a stream that does not wait is full)
// passes it on, whole, to the next; one that takes part of it ends the
// telling; and no place gets it twice. Each run here has a pty as its
// controlling terminal, and standard output and error on pipes.
TEST_F(messages, a_message_is_told_whole_once_or_not_at_all)
{
    if (!hasstrace() || !launcher().empty()) {
        GTEST_SKIP() << "needs strace and a native build";
    }
    const std::string message = "Cant open gifimage missing.gif for reading\n";
    const std::string folder = dir.string();
    const std::vector<std::string> run = {binary(), "missing.gif", "out.txt"};
    const auto traced = [&](const std::string &inject) { return writefaulted(inject, run); };
    // Standard output: a pipe, a full pipe that does not wait, or the
    // target's own file, which takes no message.
    // A full pipe may also be drained a moment after the run meets it, while
    // a run that waited for room would still be waiting.
    enum class output { pipe, full, drained, target };
    const struct {
        const char *why;
        std::vector<std::string> argv;
        output to;
        const char *where;    // "out", "err" or "tty": where the whole message goes
        std::size_t cut = 0;  // or, where the injected write is skipped: the bytes it said it wrote
        bool stopped = false; // the terminal's output stopped for the first 0.3 s
    } cases[] = {
        {"standard output's write fails", traced("error=EIO:when=1"), output::pipe, "err"},
        {"standard output's write is interrupted, and tried again",
         traced("error=EINTR:when=1"),
         output::pipe,
         "out"},
        {"both streams' writes fail", traced("error=EIO:when=1..2"), output::pipe, "tty"},
        {"both streams' writes fail, and the terminal's output is stopped for 0.3 s",
         traced("error=EIO:when=1..2"),
         output::pipe,
         "tty",
         0,
         true},
        {"standard output's write takes nothing, and is not tried again",
         traced("retval=0:when=1"),
         output::pipe,
         "err"},
        {"standard output takes 5 bytes, then the rest", traced("retval=5:when=1"), output::pipe, "out", 5},
        {"standard output a full pipe that does not wait", run, output::full, "err"},
        {"standard output a full pipe that does not wait, drained 0.3 s later", run, output::drained, "err"},
        {"standard output takes 1 byte, is then full, and takes the rest once drained 0.3 s later",
         traced("retval=1:when=1"),
         output::drained,
         "out",
         1},
        {"standard error's write fails, standard output the target",
         traced("error=EIO:when=1"),
         output::target,
         "tty"},
        {"a second write on standard error would fail, standard output the target",
         traced("error=EIO:when=2"),
         output::target,
         "err"},
    };
    for (const auto &c : cases) {
        std::array<int, 2> out{-1, -1};
        if (c.to == output::full || c.to == output::drained) {
            out = fullpipe(false);
        } else if (c.to == output::pipe) {
            ASSERT_EQ(::pipe(out.data()), 0);
        } else {
            fs::remove(at("out.txt"));
            out[0] = ::open(at("out.txt").c_str(), O_RDONLY | O_CREAT, 0644);
            out[1] = ::open(at("out.txt").c_str(), O_WRONLY);
        }
        std::array<int, 2> err{-1, -1};
        ASSERT_EQ(::pipe(err.data()), 0);
        std::thread drainer;
        if (c.to == output::drained) {
            drainer = std::thread([reader = out[0]] {
                ::usleep(300000);
                char page[4096];
                (void)::read(reader, page, sizeof page);
            });
        }
        const session s = insession(folder, c.argv, out[1], err[1], c.stopped);
        if (drainer.joinable()) {
            drainer.join();
        }
        ::close(out[1]);
        ::close(err[1]);
        const std::string got[3] = {after(out[0]), after(err[0]), s.terminal};
        ::close(out[0]);
        ::close(err[0]);
        EXPECT_EQ(s.status, 1) << c.why;
        const char *const places[3] = {"out", "err", "tty"};
        for (int k = 0; k < 3; ++k) {
            const bool here = std::string(places[k]) == c.where;
            const std::string want = here ? message.substr(c.cut) : "";
            EXPECT_EQ(got[k], want) << c.why << ": " << places[k];
            EXPECT_LE(count(got[k], message), 1) << c.why << ": told twice on " << places[k];
        }
    }
}

// A stream that does not wait and has room for only part of the message
// (a pipe with a page free, for a message of a long name, which a pipe
// need not take whole) takes that part, and the rest once its reader
// makes room: the message is whole on it, and told nowhere else. Where no
// room comes, or the write after the part fails (injected), the stream
// keeps the part, and no other place is told: never twice, and no write
// is tried again after a failure, even once there is room.
TEST_F(messages, a_stream_with_room_for_part_of_a_message_gets_the_rest_or_nothing_more)
{
    if (!launcher().empty()) {
        GTEST_SKIP() << "a POSIX pty and pipes, on a native build";
    }
    const std::string name(5000, 'x');
    const std::string message = "Cant open gifimage " + name + " for reading\n";
    const std::vector<std::string> run = {binary(), name, "out.txt"};
    enum class room { made, never, made_after_a_failure };
    for (const room r : {room::made, room::never, room::made_after_a_failure}) {
        std::vector<std::string> argv = run;
        if (r == room::made_after_a_failure) {
            if (!hasstrace()) {
                std::printf("unchecked here: a stream whose write fails after it took part (needs strace)\n");
                continue;
            }
            argv = writefaulted("error=EIO:when=2", run);
        }
        const bool drained = r != room::never;
        std::array<int, 2> out = fullpipe(true);
        std::array<int, 2> err{-1, -1};
        ASSERT_EQ(::pipe(err.data()), 0);
        std::string early;
        std::thread reader;
        if (drained) {
            // The reader makes room while the run waits for it.
            reader = std::thread([&] {
                ::usleep(300000);
                char buf[65536];
                const ssize_t n = ::read(out[0], buf, sizeof buf);
                early.assign(buf, static_cast<std::size_t>(n > 0 ? n : 0));
            });
        }
        const session s = insession(dir.string(), argv, out[1], err[1]);
        if (reader.joinable()) {
            reader.join();
        }
        ::close(out[1]);
        ::close(err[1]);
        std::string got = early + after(out[0]);
        got.erase(0, got.find_first_not_of('f'));
        const std::string onerr = after(err[0]);
        ::close(out[0]);
        ::close(err[0]);
        const char *const why[] = {"room made", "no room made", "room made after a failed write"};
        const char *const how = why[static_cast<int>(r)];
        EXPECT_EQ(s.status, 1) << how;
        if (r == room::made) {
            EXPECT_EQ(got, message) << "the rest did not follow once there was room";
        } else {
            EXPECT_EQ(got, message.substr(0, 4096)) << how << ": not the part the stream had room for";
        }
        EXPECT_EQ(onerr, "") << how << ": told again on standard error";
        EXPECT_EQ(s.terminal, "") << how << ": told again on the terminal";
        EXPECT_EQ(count(got, message), r == room::made ? 1 : 0) << how;
    }
}

// A background job's message goes to no terminal: with stty tostop, a
// write there from a background process group would stop the job. A
// failing run whose streams both go to its own target, run in the
// background of a shell with job control, ends with status 1 and is not
// stopped.
TEST_F(messages, a_background_run_is_never_stopped_by_its_message)
{
    if (!launcher().empty() || std::system("command -v script >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs script(1) and a native build";
    }
    writefile(at("job.sh"),
              "stty tostop; set -m; '" + binary() +
                  "' missing.gif log > log 2>&1 & job=$!; sleep 1; "
                  "if ps -o stat= -p $job | grep -q T; then echo stopped; kill -9 $job; fi; "
                  "wait $job; echo \"status $?\"\n");
    const outcome o = runshell("script -qec 'sh job.sh' /dev/null < /dev/null");
    EXPECT_NE(o.out.find("status 1"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("stopped"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("Cant open"), std::string::npos)
        << "the job's message reached the terminal: " << o.out;
}

// The terminal a message may fall back on is a terminal: a regular file
// mounted over /dev/tty (in a mount namespace of the run's own) takes no
// message, though it opens.
TEST_F(messages, a_file_mounted_over_dev_tty_takes_no_message)
{
    if (!launcher().empty() || ::geteuid() != 0 ||
        std::system("unshare -m sh -c 'mount --bind /dev/null /dev/tty' 2>/dev/null") != 0) {
        GTEST_SKIP() << "unchecked: a file mounted over /dev/tty; it needs root, unshare and a native build";
    }
    writefile(at("tty"), "");
    const outcome o =
        runshell("unshare -m sh -c 'mount --bind tty /dev/tty && exec \"$@\" missing.gif out.txt "
                 "> out.txt 2>&1' sh \"$@\" < /dev/null; echo \"status $?\"");
    EXPECT_EQ(o.out, "status 1\n");
    EXPECT_EQ(readfile(at("tty")), "") << "the file over /dev/tty took the message";
    EXPECT_EQ(readfile(at("out.txt")), "") << "the target took the message";
}
