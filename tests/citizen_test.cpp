// vexmarl among the system's other programs: it opens names as the
// shell's > does, so that the kernel's protections hold; its locks meet
// only other runs, and every wait for one ends; standard input named is
// read where the shell left it; pseudo files and mirrors are taken for
// what they are; and a run decides from what is left where /sys is not.

#include "program.h"

#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace {

// The byte of a file that runs lock, as the program's manual states it.
constexpr off_t lockbyte = 0x7FFF'FFFF'FFFF'FFFELL;
// The longest a run waits for another's lock, in seconds.
constexpr int lockseconds = 10;

using clock = std::chrono::steady_clock;

double since(clock::time_point start)
{
    return std::chrono::duration<double>(clock::now() - start).count();
}

// Another program that holds a POSIX lock on a file for a while: a
// process of its own, since a process never waits for its own locks.
class holder {
public:
    // Takes the lock (F_RDLCK or F_WRLCK) on len bytes from start, and
    // returns once it is held; it is let go after the given seconds, or
    // when the holder is destroyed.
    holder(const fs::path &file, short type, off_t start, off_t len, double seconds)
    {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid = forkhelper();
        if (pid == 0) {
            ::close(ready[0]);
            const int fd = ::open(file.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
            struct flock l {};
            l.l_type = type;
            l.l_whence = SEEK_SET;
            l.l_start = start;
            l.l_len = len;
            const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &l) == 0 ? '1' : '0';
            (void)::write(ready[1], &ok, 1);
            ::usleep(static_cast<useconds_t>(seconds * 1e6));
            ::_exit(0);
        }
        ::close(ready[1]);
        char ok = '0';
        EXPECT_EQ(::read(ready[0], &ok, 1), 1);
        EXPECT_EQ(ok, '1') << "the lock on " << file << " was not had";
        ::close(ready[0]);
    }
    holder(const holder &) = delete;
    holder &operator=(const holder &) = delete;
    ~holder()
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

private:
    pid_t pid;
};

// Whether a lock of the given type on len bytes from start could be had
// now by another program.
bool lockable(const fs::path &file, short type, off_t start, off_t len)
{
    const int fd = ::open(file.c_str(), O_RDWR);
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = start;
    l.l_len = len;
    // An open file description's lock conflicts with every process's.
    const bool ok = fd >= 0 && ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type == F_UNLCK;
    ::close(fd);
    return ok;
}

class citizen : public program {
protected:
    std::string source = randombytes(5000, 34);

    void SetUp() override
    {
        program::SetUp();
        writefile(at("in.gif"), source);
    }

    bool native() const { return launcher().empty(); }
};

// ---------------------------------------------------------------------
// The shell as the oracle: wherever the shell's > opens a name, the run
// writes its text there and changes nothing else; wherever > is refused,
// the run is refused, and no file changes or appears.

// What a folder holds: every entry's kind, owner, mode and content (a
// link's target), so that two states can be compared.
std::string snapshot(const fs::path &top)
{
    std::map<std::string, std::string> all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path p = it->path();
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            continue;
        }
        std::ostringstream e;
        e << std::oct << st.st_mode << std::dec << " " << st.st_uid;
        if (S_ISREG(st.st_mode)) {
            // Its length and a hash of its bytes, which a failure can show.
            const std::string bytes = readfile(p);
            e << " " << bytes.size() << " bytes #" << std::hash<std::string>{}(bytes);
        } else if (S_ISLNK(st.st_mode)) {
            e << " -> " << fs::read_symlink(p, ec).string();
        }
        all[p.lexically_relative(top).string()] = e.str();
    }
    std::string out;
    for (const auto &[name, what] : all) {
        out += name + ": " + what + "\n";
    }
    return out;
}

// A uid that owns the files "another user" made.
constexpr uid_t other = 1;

struct targetstate {
    const char *name;
    // Lays out the state in folder d; owner is the uid the run is made by.
    std::function<void(const fs::path &d, uid_t owner)> make;
    bool fifo; // the target is a FIFO, read by a reader of its own
};

void owned(const fs::path &p, uid_t uid)
{
    EXPECT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
}

void file(const fs::path &p, uid_t uid, mode_t mode)
{
    writefile(p, "old text\n");
    owned(p, uid);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
}

void link(const fs::path &p, const std::string &to, uid_t uid)
{
    fs::create_symlink(to, p);
    owned(p, uid);
}

const std::vector<targetstate> &targetstates()
{
    static const std::vector<targetstate> states = {
        {"absent", [](const fs::path &, uid_t) {}, false},
        {"a file of one's own", [](const fs::path &d, uid_t u) { file(d / "t", u, 0666); }, false},
        {"another user's file", [](const fs::path &d, uid_t) { file(d / "t", other, 0666); }, false},
        {"a read-only file", [](const fs::path &d, uid_t u) { file(d / "t", u, 0444); }, false},
        {"a link dangling into the folder",
         [](const fs::path &d, uid_t) { link(d / "t", "made", other); },
         false},
        {"a link dangling into a closed folder",
         [](const fs::path &d, uid_t) {
             fs::create_directory(d / "shut");
             EXPECT_EQ(::chmod((d / "shut").c_str(), 0700), 0);
             link(d / "t", "shut/made", other);
         },
         false},
        {"a link dangling by its full path",
         [](const fs::path &d, uid_t) { link(d / "t", (d / "made").string(), other); },
         false},
        {"a link dangling into a missing folder",
         [](const fs::path &d, uid_t) { link(d / "t", "missing/made", other); },
         false},
        {"a link to a file",
         [](const fs::path &d, uid_t u) {
             file(d / "f", u, 0666);
             link(d / "t", "f", other);
         },
         false},
        {"a link loop",
         [](const fs::path &d, uid_t) {
             link(d / "t", "u", other);
             link(d / "u", "t", other);
         },
         false},
        {"a folder", [](const fs::path &d, uid_t) { fs::create_directory(d / "t"); }, false},
        {"another user's FIFO with a reader",
         [](const fs::path &d, uid_t) {
             EXPECT_EQ(::mkfifo((d / "t").c_str(), 0666), 0);
             owned(d / "t", other);
         },
         true},
    };
    return states;
}

struct folderkind {
    const char *name;
    mode_t mode;
};

constexpr folderkind folderkinds[] = {
    {"a plain folder", 0777},
    {"a sticky world-writable folder", 01777},
    {"a read-only folder", 0555},
    {"a closed folder", 0700},
};

// Sets the kernel's protections of files, FIFOs and links in sticky
// folders, and puts back what was there, even if the test is killed: a
// keeper does both. The settings are the machine's, not the test's:
// another copy of this test (a second build's suite, run side by side)
// would change them under this one, and could put back the value this one
// set. So the keeper holds a lock that every copy takes on one fixed file
// (it alone holds it: nothing the test forks inherits it), from before it
// reads the settings until it has put them back. It puts back what it
// read, whatever that was: a machine's own values cannot be guessed.
class protections {
public:
    explicit protections(bool on)
        : keep([on, this](const auto &alive) { return take(on, alive); }, [this] { putback(); })
    {
        ok = keep.done;
        if (!ok) {
            ADD_FAILURE() << "the kernel's protections could not be held by " << lockname()
                          << " within 240 s, or set";
        }
    }
    bool ok = false;
    // The lock's file: one for every copy of the test, but for the copies
    // a test of the keeper runs, which it gives one of their own while it
    // holds this one.
    static std::string lockname()
    {
        const char *own = std::getenv("VEXMARL_TESTS_PROTECTIONS_LOCK");
        return own != nullptr && *own != '\0' ? own : "/tmp/vexmarl-tests-kernel-protections.lock";
    }
    static constexpr const char *names[] = {"protected_regular", "protected_fifos", "protected_symlinks"};

private:
    // In the keeper: the lock, then the settings read and set.
    template <typename check> bool take(bool on, const check &alive)
    {
        held = ::open(lockname().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        const auto start = clock::now();
        while (held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) != 0 && since(start) < 240) {
            // A test that died meanwhile wants none of it.
            if (!alive()) {
                return false;
            }
            ::usleep(50000);
        }
        if (held < 0 || ::flock(held, LOCK_EX | LOCK_NB) != 0) {
            return false;
        }
        bool set = true;
        for (const char *name : names) {
            const std::string path = std::string("/proc/sys/fs/") + name;
            saved.push_back(readfile(path));
            std::ofstream f(path);
            f << (on ? "1\n" : "0\n");
            f.close();
            set = set && f.good() && readfile(path) == (on ? "1\n" : "0\n");
        }
        return set;
    }
    // In the keeper, once the test let go or died.
    void putback()
    {
        for (std::size_t i = 0; i < saved.size(); ++i) {
            std::ofstream f(std::string("/proc/sys/fs/") + names[i]);
            f << saved[i];
        }
    }
    int held = -1;
    std::vector<std::string> saved;
    keeper keep;
};

class shelloracle : public citizen {
protected:
    // What one way of writing the name left: its status, the folder, and
    // what a FIFO's reader got.
    struct result {
        int status;
        std::string out;
        std::string folder;
        std::string read;
    };

    // Lays out the state in a fresh folder and writes t there by the
    // command (run as uid), with a reader on a FIFO target.
    result attempt(const targetstate &s, const folderkind &k, uid_t uid, const std::vector<std::string> &cmd)
    {
        const fs::path d = at("case");
        // Root, which runs the test, enters every folder it made.
        std::error_code ec;
        fs::remove_all(d, ec);
        fs::create_directory(d);
        s.make(d, uid);
        EXPECT_EQ(::chmod(d.c_str(), k.mode), 0);
        pid_t reader = -1;
        const fs::path got = at("read");
        fs::remove(got);
        if (s.fifo) {
            reader = forkhelper();
            if (reader == 0) {
                const int in = ::open((d / "t").c_str(), O_RDONLY);
                const int out = ::open(got.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                char buf[4096];
                ssize_t n;
                while (in >= 0 && (n = ::read(in, buf, sizeof buf)) > 0) {
                    (void)::write(out, buf, static_cast<std::size_t>(n));
                }
                ::_exit(0);
            }
        }
        std::vector<std::string> argv = {"timeout", "20"};
        if (uid != 0) {
            argv.insert(argv.end(),
                        {"setpriv",
                         "--reuid=" + std::to_string(uid),
                         "--regid=" + std::to_string(uid),
                         "--clear-groups",
                         "--"});
        }
        argv.insert(argv.end(), cmd.begin(), cmd.end());
        const outcome o = spawn(argv);
        if (s.fifo) {
            // A writer that never came: the reader is let go.
            releasereader(d / "t");
            ::waitpid(reader, nullptr, 0);
        }
        const std::string before = snapshot(d);
        return {o.status, o.out, before, s.fifo ? readfile(got) : ""};
    }
};

TEST_F(shelloracle, every_name_the_shell_may_write_is_written_and_every_other_refused)
{
    if (!native() || ::geteuid() != 0) {
        GTEST_SKIP() << "unchecked: the shell as the oracle; it needs root (to run as two users and set the "
                        "kernel's protections) and a native build";
    }
    writefile(at("text"), reference(at("in.gif")));
    const std::string bin = readablecopy();
    const std::string message = "Cant open target file case/t for writing\n";
    int settings = 0;
    for (const bool on : {false, true}) {
        protections p(on);
        if (!p.ok) {
            // A container may keep /proc/sys read-only.
            std::printf(
                "unchecked here: the shell as the oracle with fs.protected_* %s, which cannot be set\n",
                on ? "on" : "off");
            continue;
        }
        ++settings;
        for (const uid_t uid : {uid_t{0}, uid_t{65534}}) {
            for (const auto &k : folderkinds) {
                for (const auto &s : targetstates()) {
                    const std::string why = std::string(s.name) + " in " + k.name + ", as uid " +
                                            std::to_string(uid) + ", protections " + (on ? "on" : "off");
                    const std::string in = at("in.gif").string();
                    const result shell = attempt(s, k, uid, {"sh", "-c", "cat \"$0\" > case/t", at("text")});
                    const result run = attempt(s, k, uid, {bin, in, "case/t"});
                    if (shell.status == 0) {
                        EXPECT_EQ(run.status, 0) << why;
                        EXPECT_EQ(run.out, "") << why;
                        EXPECT_EQ(run.folder, shell.folder) << why;
                        EXPECT_TRUE(run.read == shell.read) << why << ": the FIFO's reader got another text";
                    } else {
                        const result untouched = attempt(s, k, uid, {"true"});
                        EXPECT_EQ(run.status, 1) << why;
                        EXPECT_TRUE(run.out == message || run.out.empty()) << why << ": " << run.out;
                        EXPECT_EQ(run.folder, untouched.folder) << why;
                        EXPECT_EQ(run.read, "") << why << ": the FIFO's reader got the text";
                    }
                }
            }
        }
    }
    if (settings == 0) {
        GTEST_SKIP() << "unchecked: the shell as the oracle; fs.protected_* can be set neither way here";
    }
}

// The oracle's keeper puts the kernel's protections back however the
// oracle ends: killed by SIGKILL early, late, or after its end, with the
// settings on or off before it, and beside a copy of itself that runs to
// its end. This test sets them itself: a keeper of its own holds the lock
// every copy of the oracle takes, so that none outside meets it, and puts
// back what the machine had; its copies of the oracle share a lock of
// their own.
TEST_F(citizen, the_oracle_killed_leaves_the_kernels_protections_as_they_were)
{
    if (!native() || ::geteuid() != 0) {
        GTEST_SKIP()
            << "unchecked: the keeper of the kernel's protections; the oracle needs root and a native "
               "build";
    }
    const auto settings = [] {
        std::string all;
        for (const char *name : protections::names) {
            all += readfile(std::string("/proc/sys/fs/") + name);
        }
        return all;
    };
    const auto set = [](const char *value) {
        bool ok = true;
        for (const char *name : protections::names) {
            std::ofstream f(std::string("/proc/sys/fs/") + name);
            f << value;
            f.close();
            ok = ok && f.good();
        }
        return ok;
    };
    // Takes a lock's file, waiting a minute at most: its descriptor, or -1.
    const auto take = [](const std::string &name, const auto &alive) {
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        const auto start = clock::now();
        while (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (since(start) > 60 || !alive()) {
                ::close(fd);
                return -1;
            }
            ::usleep(20000);
        }
        return fd;
    };
    std::string machine;
    const keeper mine(
        [&](const auto &alive) {
            return take(protections::lockname(), alive) >= 0 && !(machine = settings()).empty();
        },
        [&] {
            std::istringstream values(machine);
            for (const char *name : protections::names) {
                std::string v;
                std::getline(values, v);
                std::ofstream f(std::string("/proc/sys/fs/") + name);
                f << v << "\n";
            }
        });
    ASSERT_TRUE(mine.done) << "the kernel's protections could not be held";
    // The copies' lock, in this test's folder, which goes with it even if
    // this test is killed.
    const std::string own = at("protections.lock").string();
    // Whether the copies' keepers are done: their lock is free.
    const auto settled = [&] {
        const int fd = take(own, [] { return true; });
        if (fd >= 0) {
            ::close(fd);
        }
        return fd >= 0;
    };
    const auto oracle = [&] { return rerun("shelloracle.*", "VEXMARL_TESTS_PROTECTIONS_LOCK", own); };
    for (const char *start : {"0\n", "1\n"}) {
        if (!set(start)) {
            GTEST_SKIP() << "unchecked: the keeper of the kernel's protections; they cannot be set here";
        }
        const std::string before = settings();
        for (const int ms : {500, 1000, 2000}) {
            const pid_t pid = oracle();
            ::usleep(static_cast<useconds_t>(ms) * 1000);
            ::kill(pid, SIGKILL);
            (void)::waitpid(pid, nullptr, 0);
            EXPECT_TRUE(settled()) << "killed at " << ms << " ms: the keeper did not end";
            EXPECT_EQ(settings(), before) << "killed at " << ms << " ms, from " << start;
        }
        // Two copies side by side, one of them killed.
        const pid_t whole = oracle();
        const pid_t killed = oracle();
        ::usleep(700000);
        ::kill(killed, SIGKILL);
        (void)::waitpid(killed, nullptr, 0);
        int status = 0;
        (void)::waitpid(whole, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copy that ran to its end failed";
        EXPECT_TRUE(settled());
        EXPECT_EQ(settings(), before) << "two copies, one killed, from " << start;
    }
    fs::remove(own);
}

// ---------------------------------------------------------------------
// Locks: one byte far past any data, waited for a bounded time.

// A target that is the source is refused as soon as both are open: that
// rests on which file it is, not on what it holds, so another run reading
// the file (which holds it shared) is not waited for first.
TEST_F(citizen, a_target_that_is_the_source_is_refused_without_waiting_for_its_readers)
{
    if (!native()) {
        GTEST_SKIP() << "POSIX locks of another process, on a native build";
    }
    const holder reader(at("in.gif"), F_RDLCK, lockbyte, 1, lockseconds + 5);
    const auto start = clock::now();
    const outcome o = run({"in.gif", "in.gif"});
    EXPECT_LT(since(start), lockseconds / 2.0) << "waited for the reader's lock";
    EXPECT_EQ(o.out, "Cant open target file in.gif for writing\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(readfile(at("in.gif")) == source) << "the source was changed";
}

// A file the run opened itself is locked by its own open (an open file
// description's lock, F_OFD_SETLK), which no other descriptor of the
// process shares; a standard stream's description is the caller's, shared
// with whatever else holds it, and is locked as the process's (F_SETLK).
TEST_F(citizen, the_runs_own_files_take_their_opens_locks_and_a_stream_the_processs)
{
    if (!native() || !hasstrace()) {
        GTEST_SKIP() << "needs strace and a native build";
    }
    const std::string own = "F_OFD_SETLK, {l_type=F_WRLCK";
    const std::string process = "F_SETLK, {l_type=F_WRLCK";
    const struct {
        const char *line;
        bool stream; // the target is a standard stream
    } cases[] = {{"in.gif out.txt", false}, {"in.gif /dev/stdout > out.txt", true}};
    for (const auto &c : cases) {
        fs::remove(at("out.txt"));
        const outcome o = runshell(traced("-o trace.txt -e trace=fcntl") + " " + c.line);
        EXPECT_EQ(o.status, 0) << c.line;
        const std::string trace = readfile(at("trace.txt"));
        EXPECT_NE(trace.find("F_OFD_SETLK, {l_type=F_RDLCK"), std::string::npos) << c.line << ": " << trace;
        EXPECT_NE(trace.find(c.stream ? process : own), std::string::npos) << c.line << ": " << trace;
        EXPECT_EQ(trace.find(c.stream ? own : process), std::string::npos) << c.line << ": " << trace;
    }
}

// A file system that keeps no locks (some network mounts) fails the lock
// with one of ENOLCK, EOPNOTSUPP, EINVAL and ENOSYS: the file is read or
// written without one. A lock that another holds fails with EAGAIN or
// EACCES (or a try is interrupted, EINTR): it is tried again, and taken.
// Any other failure refuses it. Each is injected on the first try at the
// lock of the source and of the target.
TEST_F(citizen, a_file_system_without_locks_is_used_without_them)
{
    if (!native() || !hasstrace()) {
        GTEST_SKIP() << "needs strace and a native build";
    }
    const struct {
        const char *error;
        bool locks;             // the file system keeps none, or the next try takes it, and the run goes on
        const char *when = "2"; // which fcntl calls of the file fail
    } cases[] = {{"ENOLCK", true},
                 {"EOPNOTSUPP", true},
                 // EINVAL from a description's lock is a kernel older than
                 // them, and the process's lock is tried; from both, a file
                 // system that keeps neither.
                 {"EINVAL", true},
                 {"EINVAL", true, "2..3"},
                 {"ENOSYS", true},
                 {"EAGAIN", true},
                 {"EACCES", true},
                 {"EINTR", true},
                 {"EIO", false},
                 {"EBADF", false}};
    for (const auto &c : cases) {
        for (const char *file : {"in.gif", "out.txt"}) {
            writefile(at("out.txt"), "");
            // The file's second fcntl is its lock: the first is fdopen's.
            const outcome o = runfaulted(at(file), "fcntl", c.error, c.when, "in.gif out.txt");
            const std::string why = std::string(c.error) + " on fcntl " + c.when + ", the lock of " + file;
            if (c.locks) {
                EXPECT_EQ(o.out, "") << why;
                EXPECT_EQ(o.status, 0) << why;
                EXPECT_TRUE(readfile(at("out.txt")) == reference(at("in.gif"))) << why;
            } else {
                const std::string name = file;
                EXPECT_EQ(o.out,
                          name == "in.gif" ? "Cant open gifimage in.gif for reading\n"
                                           : "Cant open target file out.txt for writing\n")
                    << why;
                EXPECT_EQ(o.status, 1) << why;
                EXPECT_EQ(readfile(at("out.txt")), "") << why;
            }
        }
    }
}

// A target this run made with its name is none of the files the shell
// opened for it, even where a standard stream may be any file: if another
// run opens it and writes it before this run holds it, this run cuts it
// and writes its own text once it does, as one run after the other
// would. Here there is no /proc (so the target is made with its name at
// once), standard output is a file that /sys cannot tell from the target
// (the folder's disk lists its parts as no folder), and this run's lock
// is held back by strace until the other run has written.
TEST_F(citizen, a_target_made_and_written_by_another_before_the_lock_is_cut_and_written)
{
    if (!native() || sanitized || !hasstrace() ||
        std::system("unshare -m sh -c 'mount -t tmpfs none /proc && mount -t tmpfs none /sys/dev/block' "
                    "2>/dev/null") != 0) {
        GTEST_SKIP() << "unchecked: a made target written by another before the lock; needs root, unshare, "
                        "strace and a native build";
    }
    struct stat folder {};
    ASSERT_EQ(::stat(dir.c_str(), &folder), 0);
    const std::string disk =
        std::to_string(major(folder.st_dev)) + ":" + std::to_string(minor(folder.st_dev));
    writefile(at("a.gif"), randombytes(3000, 91));
    writefile(at("b.gif"), randombytes(2000, 92));
    const fs::path log = fs::path("/dev/shm") / ("vexmarl-made-" + std::to_string(::getpid()) + ".log");
    // The target's lock is this run's seventh fcntl: three for the
    // standard streams, fdopen's and the lock of the source, fdopen's of
    // the target.
    const outcome o =
        runshell("unshare -m sh -c 'mount -t tmpfs none /proc && mount -t tmpfs none /sys/dev/block && mkdir "
                 "/sys/dev/block/" +
                 disk + " && touch /sys/dev/block/" + disk + "/slaves && cd \"$0\" && { " +
                 "strace -f -qq -o /dev/null -e trace=fcntl -e inject=fcntl:delay_enter=2000000:when=7 "
                 "\"$@\" a.gif t >> " +
                 log.string() +
                 " 2> err.txt; echo $? > status; } & sleep 1; \"$@\" b.gif t; echo $? > other; wait' \"" +
                 dir.string() + "\" \"$@\"");
    std::error_code ec;
    fs::remove(log, ec);
    EXPECT_EQ(readfile(at("other")), "0\n") << "the other run";
    EXPECT_EQ(readfile(at("status")), "0\n") << readfile(at("err.txt"));
    EXPECT_TRUE(readfile(at("t")) == reference(at("a.gif"))) << "not the text of the run that made the file";
    (void)o;
}

// The file a run makes is seen under its name only once the run holds it:
// here the maker's lock (its seventh fcntl: three look at the standard
// streams, then come the source's F_GETFL and lock and the target's
// F_GETFL) is held back, by strace, while another run reads X. The
// reader finds no X, or waits for the whole of it; it never encodes the
// new, empty file.
TEST_F(citizen, a_file_being_made_is_not_seen_before_it_is_held)
{
    if (!hasstrace() || !launcher().empty()) {
        GTEST_SKIP() << "needs strace and a native build";
    }
    writefile(at("a"), randombytes(3000, 37));
    const std::string maker =
        traced("-o /dev/null -e trace=fcntl,fcntl64 -e inject=fcntl,fcntl64:delay_enter=600000:when=7") +
        " a X";
    const outcome o = runshell("{ " + maker +
                               " > o1 2>&1; echo $? > r1; } & sleep 0.3; \"$@\" X Y > o2 2>&1; "
                               "echo $? > r2; wait; cat r1 r2");
    EXPECT_TRUE(readfile(at("X")) == reference(at("a")));
    if (o.out == "0\n0\n") {
        EXPECT_TRUE(readfile(at("Y")) == reference(at("X"))) << "the reader encoded X before it was whole";
    } else {
        EXPECT_EQ(o.out, "0\n1\n");
        EXPECT_EQ(readfile(at("o2")), "Cant open gifimage X for reading\n");
        EXPECT_FALSE(fs::exists(at("Y")));
    }
}

// Another's > cuts a run's target under it, which no lock can stop (here
// the shell's own ": > X", while the run's source, a FIFO, is slow to
// come): the run sees that the file is shorter than what it has written,
// and fails rather than go on after a hole of zeros, with nothing more
// written.
// A cut that comes while the run's last write is made (here its only
// one, whose return strace holds back while the shell's : > X cuts the
// file) is seen once the write is done: the file does not reach where the
// write ended, and the run fails rather than report a text that is gone.
TEST_F(citizen, a_target_cut_during_its_last_write_fails_the_run)
{
    if (!native() || !hasstrace()) {
        GTEST_SKIP() << "needs strace and a native build";
    }
    writefile(at("X"), "old");
    const outcome o = runshell("{ " +
                               traced("-o /dev/null -P '" + at("X").string() +
                                      "' -e trace=write -e inject=write:delay_exit=600000") +
                               " in.gif X > o 2>&1; echo $? > r; } & sleep 0.3; : > X; wait; cat r o");
    EXPECT_EQ(o.out, "1\nCant write target file X\n");
}

TEST_F(citizen, a_run_whose_target_is_cut_under_it_fails)
{
    writefile(at("big"), randombytes(600000, 36));
    const outcome o =
        runshell("mkfifo fifo; { head -c 300000 big; sleep 0.6; tail -c +300001 big; } > fifo & "
                 "{ \"$@\" fifo X > o 2>&1; echo $? > r; } & sleep 0.3; : > X; wait; cat r o");
    EXPECT_EQ(o.out, "1\nCant write target file X\n");
    const std::string x = readfile(at("X"));
    EXPECT_EQ(x.find('\0'), std::string::npos) << "X holds a hole of zeros";
    EXPECT_TRUE(x.empty()) << "the run wrote on after the cut: " << x.size() << " bytes";
}

// A stream is the caller's, and is never cut: the shell's > cut its file
// before the run began, and what another wrote there after that (here
// while strace holds the run's lock back, its ninth fcntl) is written
// over from where the stream stands, and what lies past the text stays.
// The shell's > is a step of its own, and another's run fell after it.
TEST_F(citizen, what_another_wrote_after_the_shells_cut_is_written_over_and_not_cut)
{
    if (!native() || !hasstrace()) {
        GTEST_SKIP() << "needs strace and a native build";
    }
    const std::string longer = randombytes(50000, 93);
    writefile(at("long"), longer);
    const outcome o =
        runshell("{ " + traced("-o trace.txt -e trace=fcntl -e inject=fcntl:delay_enter=1000000:when=9") +
                 " in.gif /dev/stdout > X; echo $? > status; } & sleep 0.5; dd if=long of=X conv=notrunc "
                 "2>/dev/null; wait");
    const std::string trace = readfile(at("trace.txt"));
    if (trace.find("F_WRLCK") == std::string::npos || trace.find("(DELAYED)") < trace.find("F_WRLCK")) {
        GTEST_SKIP() << "the target's lock is not the ninth fcntl here";
    }
    EXPECT_EQ(readfile(at("status")), "0\n");
    const std::string text = reference(at("in.gif"));
    EXPECT_TRUE(readfile(at("X")) == text + longer.substr(text.size())) << "X was cut, or not written from 0";
    (void)o;
}

TEST_F(citizen, a_lock_held_past_the_bound_refuses_the_run_and_keeps_the_file)
{
    if (!native()) {
        GTEST_SKIP() << "POSIX locks of another process, on a native build";
    }
    writefile(at("old.txt"), "old text\n");
    writefile(at("in2.gif"), source);
    const struct {
        const char *held;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"in.gif", {"in.gif", "out.txt"}, "Cant open gifimage in.gif for reading\n"},
        {"old.txt", {"in2.gif", "old.txt"}, "Cant open target file old.txt for writing\n"},
    };
    std::vector<std::unique_ptr<holder>> holders;
    for (const auto &c : cases) {
        // A run writing the file holds its byte exclusively.
        holders.push_back(std::make_unique<holder>(at(c.held), F_WRLCK, lockbyte, 1, lockseconds + 5));
    }
    // Both runs at once, each with its own streams.
    std::string script;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string n = std::to_string(i);
        script += "{ \"$@\" " + cases[i].args[0] + " " + cases[i].args[1] + " >out" + n +
                  " 2>&1; echo $? >status" + n + "; } & ";
    }
    const auto start = clock::now();
    runshell(script + "wait");
    const double took = since(start);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(readfile(at("out" + n)), cases[i].message) << cases[i].held;
        EXPECT_EQ(readfile(at("status" + n)), "1\n") << cases[i].held;
    }
    EXPECT_GE(took, lockseconds - 0.5) << "not waited for";
    EXPECT_LE(took, lockseconds + 1.0) << "waited past the bound";
    EXPECT_FALSE(fs::exists(at("out.txt")));
    EXPECT_EQ(readfile(at("old.txt")), "old text\n");
    EXPECT_TRUE(readfile(at("in.gif")) == source) << "the source was changed";
}

TEST_F(citizen, a_lock_let_go_within_the_bound_is_waited_for)
{
    if (!native()) {
        GTEST_SKIP() << "POSIX locks of another process, on a native build";
    }
    // A run that writes in.gif holds its byte: this run's read waits.
    const holder h(at("in.gif"), F_WRLCK, lockbyte, 1, 1.0);
    const auto start = clock::now();
    const outcome o = run({"in.gif", "out.txt"});
    EXPECT_GE(since(start), 0.8);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(readfile(at("out.txt")) == reference(at("in.gif")));
    if (!hasstrace()) {
        std::printf("unchecked here: how many tries a wait takes (no strace)\n");
        return;
    }
    // The pause between tries grows from 1 ms to 50 ms: a wait of a second
    // is a few dozen tries, not a thousand.
    const holder again(at("in.gif"), F_WRLCK, lockbyte, 1, 1.0);
    const outcome watched = runshell(traced("-o trace.txt -e trace=fcntl") + " in.gif out2.txt");
    EXPECT_EQ(watched.status, 0);
    const std::string trace = readfile(at("trace.txt"));
    std::size_t tries = 0;
    for (std::size_t i = trace.find("F_OFD_SETLK, {l_type=F_RDLCK"); i != std::string::npos;
         i = trace.find("F_OFD_SETLK, {l_type=F_RDLCK", i + 1)) {
        ++tries;
    }
    EXPECT_GE(tries, 5U) << "the held lock was not waited for";
    EXPECT_LE(tries, 100U) << "a wait of a second took " << tries << " tries";
}

// Another program's locks on a file's bytes (a database's, say) and the
// run's meet nowhere: neither waits for the other.
TEST_F(citizen, other_programs_byte_range_locks_neither_wait_nor_are_waited_for)
{
    if (!native()) {
        GTEST_SKIP() << "POSIX locks of another process, on a native build";
    }
    writefile(at("db"), "old text\n");
    {
        // Held on every byte of the source a file could hold, and on
        // some of the target's, for longer than the bound.
        const holder a(at("in.gif"), F_WRLCK, 0, lockbyte, lockseconds + 5);
        const holder b(at("db"), F_WRLCK, 0, 100, lockseconds + 5);
        const auto start = clock::now();
        const outcome o = run({"in.gif", "db"});
        EXPECT_LT(since(start), 2.0) << "the run waited for another program's lock";
        EXPECT_EQ(o.status, 0);
        EXPECT_TRUE(readfile(at("db")) == reference(at("in.gif")));
    }
    // And during a run, whose target is a FIFO that is slow to be read:
    // the source's bytes stay another's to lock.
    EXPECT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    std::thread reader([&] {
        ::usleep(500000);
        const int fd = ::open(at("fifo").c_str(), O_RDONLY);
        char buf[4096];
        while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
        }
        ::close(fd);
    });
    std::thread during([&] {
        ::usleep(250000);
        EXPECT_TRUE(lockable(at("in.gif"), F_WRLCK, 0, lockbyte)) << "the run locks the source's bytes";
    });
    const outcome o = run({"in.gif", "fifo"});
    reader.join();
    during.join();
    EXPECT_EQ(o.status, 0);
}

// The byte that a run holds: its lock byte, and no other, shared for the
// source and exclusive for the target.
TEST_F(citizen, a_run_holds_its_lock_byte_and_no_other)
{
    if (!native()) {
        GTEST_SKIP() << "POSIX locks of another process, on a native build";
    }
    writefile(at("target.txt"), "");
    EXPECT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    std::atomic<bool> stop{false};
    const std::string text = reference(at("in.gif"));
    // The run reads the FIFO, into target.txt, and holds target.txt
    // while its source is slow to come; then in.gif, into the FIFO.
    std::thread feeder([&] {
        const int fd = openwriter(at("fifo"), stop);
        if (fd >= 0) {
            ::usleep(800000);
            (void)::write(fd, "x", 1);
            ::close(fd);
        }
    });
    struct probe {
        off_t start;
        short type;
        bool free;
    };
    const probe probes[] = {
        {0, F_WRLCK, true},
        {lockbyte - 1, F_WRLCK, true},
        {lockbyte, F_RDLCK, false},
        {lockbyte, F_WRLCK, false},
        {lockbyte + 1, F_WRLCK, true},
    };
    std::thread during([&] {
        ::usleep(400000);
        for (const auto &p : probes) {
            EXPECT_EQ(lockable(at("target.txt"), p.type, p.start, 1), p.free)
                << "byte " << p.start << (p.type == F_RDLCK ? " shared" : " exclusive");
        }
    });
    const outcome o = run({"fifo", "target.txt"});
    stop = true;
    feeder.join();
    during.join();
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(readfile(at("target.txt")), "eA==\r\n");
}

// Two runs that each read what the other writes would wait for each
// other for ever if each held its source while it waited for its
// target: a run holds no lock while it waits, so the two go one after
// the other, both whole. Here the first run's target lock comes late
// (strace holds back its first fcntl calls on b), so that the second
// holds b and finds a held.
TEST_F(citizen, two_runs_that_each_want_the_others_source_go_one_after_the_other)
{
    if (!native() || !hasstrace()) {
        GTEST_SKIP() << "needs strace and a native build";
    }
    const std::string a = randombytes(3000, 1);
    const std::string b = randombytes(3000, 2);
    writefile(at("a"), a);
    writefile(at("b"), b);
    writefile(at("a.old"), a);
    writefile(at("b.old"), b);
    const std::string first = traced("-o /dev/null -P '" + at("b").string() +
                                     "' -e trace=fcntl -e inject=fcntl:delay_enter=400000:when=1..3") +
                              " a b";
    const auto start = clock::now();
    std::string shell =
        "(" + first +
        "; echo \"first $?\" > first) & sleep 0.2; \"$@\" b a; echo \"second $?\"; wait; cat first";
    const outcome o = runshell(shell);
    EXPECT_LT(since(start), 5.0) << "the runs waited for each other";
    EXPECT_EQ(o.out, "second 0\nfirst 0\n");
    // One after the other: the first's text of a in b, then the second's
    // of that b in a; or the other way round.
    writefile(at("b.first"), reference(at("a.old")));
    writefile(at("a.first"), reference(at("b.old")));
    const bool firstfirst =
        readfile(at("b")) == readfile(at("b.first")) && readfile(at("a")) == reference(at("b.first"));
    const bool secondfirst =
        readfile(at("a")) == readfile(at("a.first")) && readfile(at("b")) == reference(at("a.first"));
    EXPECT_TRUE(firstfirst || secondfirst) << "no order of the two runs leaves a and b as they are";
}

// How a run that a caller prepared ended (a caller may arm an alarm, or
// block or ignore a signal, before it execs a program), and after how
// long.
struct ending {
    bool signalled;
    int code; // the signal, or the exit status
    double seconds;
};

// Runs vexmarl in the test's folder from a process that first does what
// prepare says, killing it past limit seconds. What it prints goes to
// log.txt.
ending runprepared(const fs::path &dir, const std::function<void()> &prepare, std::vector<std::string> args,
                   double limit)
{
    args.insert(args.begin(), binary());
    std::vector<char *> argv = pointers(args);
    const auto start = clock::now();
    const pid_t pid = forkhelper();
    if (pid == 0) {
        const int log = ::open((dir / "log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log < 0 || ::dup2(log, STDOUT_FILENO) < 0 || ::dup2(log, STDERR_FILENO) < 0 ||
            ::chdir(dir.c_str()) != 0) {
            ::_exit(126);
        }
        prepare();
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (since(start) > limit) {
            ::kill(pid, SIGKILL);
            (void)::waitpid(pid, &status, 0);
            break;
        }
        ::usleep(10000);
    }
    return {WIFSIGNALED(status), WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), since(start)};
}

// An alarm that the caller armed before exec is the caller's: it fires
// as it would have, and ends the run by its default effect. Here the run
// waits for its target, a FIFO that no one reads.
TEST_F(citizen, an_alarm_the_caller_armed_ends_the_run_at_its_time)
{
    if (!native()) {
        GTEST_SKIP() << "POSIX alarms, on a native build";
    }
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    const ending e = runprepared(
        dir, [] { ::alarm(1); }, {"in.gif", "fifo"}, 6);
    EXPECT_TRUE(e.signalled && e.code == SIGALRM)
        << "ended by " << e.code << (e.signalled ? " (signal)" : "");
    EXPECT_GE(e.seconds, 0.9);
    EXPECT_LT(e.seconds, 3.0) << "the caller's alarm was lost";
}

// A SIGALRM that another process sends has its default effect: the run
// ends at once, by the signal, with no "Read error", while its read waits
// on a FIFO that is slow to come.
TEST_F(citizen, an_alarm_another_sends_ends_the_run_by_the_signal)
{
    if (!native()) {
        GTEST_SKIP() << "POSIX signals, on a native build";
    }
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    // The FIFO's writer writes a little, then nothing for a while.
    const std::string script = "(printf abc; sleep 5) > fifo & writer=$!; \"$@\" fifo out.txt & run=$!; "
                               "sleep 0.5; kill -ALRM $run; wait $run; echo \"status $?\"; kill $writer";
    const auto start = clock::now();
    const outcome o = runshell(script);
    EXPECT_LT(since(start), 3.0);
    // A shell gives 128 and the signal's number for a process it ended.
    EXPECT_EQ(o.out, "status " + std::to_string(128 + SIGALRM) + "\n");
}

// The bound on a wait for a lock needs no signal: a caller that blocked
// SIGALRM (a mask is kept through exec), or ignores it, still sees the
// run refused at the bound, and the file kept.
TEST_F(citizen, the_bound_holds_whatever_the_caller_did_with_sigalrm)
{
    if (!native()) {
        GTEST_SKIP() << "POSIX locks of another process, on a native build";
    }
    writefile(at("old.txt"), "old text\n");
    const holder h(at("old.txt"), F_WRLCK, lockbyte, 1, 3 * lockseconds);
    const struct {
        const char *how;
        std::function<void()> prepare;
    } callers[] = {
        {"blocked",
         [] {
             sigset_t set;
             sigemptyset(&set);
             sigaddset(&set, SIGALRM);
             (void)::sigprocmask(SIG_BLOCK, &set, nullptr);
         }},
        {"ignored", [] { (void)std::signal(SIGALRM, SIG_IGN); }},
    };
    for (const auto &c : callers) {
        const ending e = runprepared(dir, c.prepare, {"in.gif", "old.txt"}, 2 * lockseconds);
        EXPECT_FALSE(e.signalled) << c.how;
        EXPECT_EQ(e.code, 1) << c.how;
        EXPECT_GE(e.seconds, lockseconds - 0.5) << c.how;
        EXPECT_LT(e.seconds, lockseconds + 0.5) << c.how << ": waited past the bound";
        EXPECT_EQ(readfile(at("log.txt")), "Cant open target file old.txt for writing\n") << c.how;
        EXPECT_EQ(readfile(at("old.txt")), "old text\n") << c.how;
    }
}

// One deadline bounds the whole opening: another that holds the target
// and, every 3 s, puts a new file it holds in the name's place and lets
// the old one go keeps the run trying again and again, and the run is
// refused at the bound all the same.
TEST_F(citizen, one_deadline_bounds_every_try_of_the_target)
{
    if (!native()) {
        GTEST_SKIP() << "POSIX locks of another process, on a native build";
    }
    writefile(at("t"), "old text\n");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t mover = forkhelper();
    if (mover == 0) {
        ::close(ready[0]);
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_start = lockbyte;
        l.l_len = 1;
        int held = ::open(at("t").c_str(), O_RDWR);
        (void)::fcntl(held, F_OFD_SETLK, &l);
        (void)::write(ready[1], "1", 1);
        const std::string next = at("t.next").string();
        for (int k = 0; k < 10; ++k) {
            ::usleep(3000000);
            const int fd = ::open(next.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            (void)::write(fd, "old text\n", 9);
            (void)::fcntl(fd, F_OFD_SETLK, &l);
            (void)::rename(next.c_str(), at("t").c_str());
            ::close(held);
            held = fd;
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    const auto start = clock::now();
    const outcome o = run({"in.gif", "t"});
    const double took = since(start);
    ::kill(mover, SIGKILL);
    (void)::waitpid(mover, nullptr, 0);
    EXPECT_EQ(o.out, "Cant open target file t for writing\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_GE(took, lockseconds - 0.5);
    EXPECT_LT(took, lockseconds + 0.5) << "each try had a bound of its own";
    EXPECT_EQ(readfile(at("t")), "old text\n");
}

// The run changes no timer and no disposition of SIGALRM, whether it
// waits for a lock or not.
TEST_F(citizen, no_run_touches_a_timer_or_sigalrm)
{
    if (!native() || !hasstrace()) {
        GTEST_SKIP() << "needs strace and a native build";
    }
    const holder h(at("in.gif"), F_WRLCK, lockbyte, 1, 0.5);
    const std::string calls = "-e trace=setitimer,alarm,rt_sigaction,timer_create";
    const outcome waited = runshell(traced("-o waited.log " + calls) + " in.gif out.txt");
    EXPECT_EQ(waited.status, 0);
    const outcome plain = runshell(traced("-o plain.log " + calls) + " in.gif out2.txt");
    EXPECT_EQ(plain.status, 0);
    for (const char *log : {"waited.log", "plain.log"}) {
        const std::string trace = readfile(at(log));
        for (const char *call : {"setitimer", "alarm(", "timer_create", "SIGALRM"}) {
            EXPECT_EQ(trace.find(call), std::string::npos) << log << ":\n" << trace;
        }
    }
}

// ---------------------------------------------------------------------
// Standard input named as the source is read where the shell left it.

TEST_F(citizen, standard_input_named_is_read_from_where_the_shell_left_it)
{
    if (!native()) {
        GTEST_SKIP() << "the names of the standard streams are POSIX's";
    }
    writefile(at("rest"), source.substr(10));
    const std::string rest = reference(at("rest"));
    writefile(at("hello"), "hello");
    const std::string hello = reference(at("hello"));
    for (const char *name : {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"}) {
        // A file the shell has read 10 bytes of.
        outcome o = runshell(std::string("{ dd bs=10 count=1 of=/dev/null 2>/dev/null; \"$@\" ") + name +
                             " out.txt; } < in.gif");
        EXPECT_EQ(o.status, 0) << name;
        EXPECT_TRUE(readfile(at("out.txt")) == rest) << name << ": not read from where the shell left it";
        // A FIFO whose writer has gone: its bytes are there, and no other
        // writer will come.
        fs::remove(at("fifo"));
        ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
        o = runshell(std::string("(printf hello > fifo &); timeout 5 \"$@\" ") + name + " out.txt < fifo");
        EXPECT_EQ(o.status, 0) << name << (o.status == 124 ? ": it waited for another writer" : "");
        EXPECT_TRUE(readfile(at("out.txt")) == hello) << name;
    }
}

// A terminal that a session leader (a service) opens without O_NOCTTY
// becomes its controlling terminal, whose hangup would kill the run. Here
// the run leads a session of its own and reads a pseudo-terminal whose
// other side is then closed: it ends of itself, not by SIGHUP.
TEST_F(citizen, a_terminal_source_never_becomes_the_runs_controlling_terminal)
{
    if (!native()) {
        GTEST_SKIP() << "POSIX terminals, on a native build";
    }
    int master = -1;
    int slave = -1;
    char name[256];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    const std::string bin = binary();
    const pid_t pid = forkhelper();
    if (pid == 0) {
        ::close(master);
        ::setsid();
        const int out = ::open(at("o.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execl(bin.c_str(), bin.c_str(), name, at("out.txt").c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::usleep(300000);
    (void)::write(master, "abc\n", 4);
    ::usleep(300000);
    ::close(master);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// ---------------------------------------------------------------------
// Files taken for what they are.

// A pseudo file reports a length it does not hold (sysfs 4096, /proc 0)
// and is read whole all the same.
TEST_F(citizen, pseudo_files_are_read_whole)
{
    for (const char *name : {"/sys/class/net/lo/mtu",
                             "/sys/devices/system/cpu/online",
                             "/sys/kernel/mm/transparent_hugepage/enabled",
                             "/proc/sys/kernel/ostype"}) {
        const std::string bytes = readfile(name);
        if (bytes.empty()) {
            continue;
        }
        writefile(at("copy"), bytes);
        const outcome o = run({name, "out.txt"});
        EXPECT_EQ(o.out, "") << name;
        EXPECT_EQ(o.status, 0) << name;
        EXPECT_TRUE(readfile(at("out.txt")) == reference(at("copy"))) << name;
    }
}

// Two regular files on one file system are one only if they are one
// inode: no walk of /sys is made for them.
TEST_F(citizen, files_on_one_file_system_are_compared_without_sys)
{
    if (!native() || !hasstrace()) {
        GTEST_SKIP() << "needs strace and a native build";
    }
    const outcome o =
        runshell(traced("-o trace.log -e trace=open,openat,stat,newfstatat,statx") + " in.gif out.txt");
    EXPECT_EQ(o.status, 0);
    const std::string trace = readfile(at("trace.log"));
    EXPECT_EQ(trace.find("\"/sys/"), std::string::npos) << trace;
}

// Where /sys is hidden, or cannot be read for want of descriptors, a run
// decides from what is left: a disk holds only itself, and a loop
// device's own answer still tells what it stands for.
TEST_F(citizen, a_run_without_sys_or_descriptors_to_read_it_decides_from_what_is_left)
{
    if (!native() || std::system("unshare -m sh -c 'mount -t tmpfs none /sys' 2>/dev/null") != 0) {
        GTEST_SKIP() << "unchecked: runs without /sys; hiding it needs root, unshare and a native build";
    }
    writefile(at("ref"), reference(at("in.gif")));
    fs::create_directory(at("t"));
    // The source on the test folder's disk, the targets there and on a
    // tmpfs; each run's status and whether its text is whole.
    const std::string script =
        "unshare -m sh -c 'mount -t tmpfs none /sys && mount -t tmpfs none \"$0/t\" && cd \"$0\" && "
        "for t in t/out.txt out.txt; do rm -f $t; \"$@\" in.gif $t; echo \"$t $?\"; cmp -s $t ref && "
        "echo whole; done; (exec 3>&- 4>&- 5</dev/null 6</dev/null; ulimit -n 7; exec \"$@\" in.gif "
        "t/few.txt); echo \"few $?\"' '" +
        dir.string() + "' \"$@\" >log 2>&1";
    runshell(script);
    EXPECT_EQ(readfile(at("log")), "t/out.txt 0\nwhole\nout.txt 0\nwhole\nfew 0\n");

    // With descriptors for the two files alone, /sys is there but cannot
    // be read: the same.
    // (A name of this test's own: another build's suite may run beside.)
    const std::string few = "/dev/shm/vexmarl-few-" + std::to_string(::getpid()) + ".txt";
    const outcome o = runshell("exec 3>&- 4>&- 5</dev/null 6</dev/null; ulimit -n 7; \"$@\" in.gif " + few +
                               "; echo \"few $?\"");
    EXPECT_EQ(o.out, "few 0\n");
    EXPECT_TRUE(readfile(few) == readfile(at("ref")));
    fs::remove(few);

    // A loop device over the source: its own answer shows that it holds
    // the source, /sys or not.
    const std::string disk = loopdevice(at("in.gif"));
    if (disk.empty()) {
        GTEST_SKIP() << "unchecked without /sys: a loop device over the source; none could be set up";
    }
    const std::string over = "unshare -m sh -c 'mount -t tmpfs none /sys && cd \"$0\" && \"$@\" " + disk +
                             " in.gif; echo \"status $?\"' '" + dir.string() + "' \"$@\"";
    const outcome l = runshell(over);
    detach(disk);
    EXPECT_TRUE(l.out.size() >= 9 && l.out.substr(l.out.size() - 9) == "status 1\n") << l.out;
    EXPECT_TRUE(readfile(at("in.gif")) == source) << "the source was changed";
}

// A mirror passes on a file's inode number, length and time; two files
// of two file systems without disks that share the number and the time,
// but not the length, are two files. Two tmpfs mounts number their first
// files alike. The source named, or on standard input, is the same file.
TEST_F(citizen, files_of_two_file_systems_without_disks_are_a_mirror_only_of_one_length)
{
    if (!native() || std::system("unshare -m sh -c 'mount -t tmpfs none /mnt' 2>/dev/null") != 0) {
        GTEST_SKIP() << "unchecked: two tmpfs files of one number; needs root, unshare and a native build";
    }
    fs::create_directory(at("a"));
    fs::create_directory(at("b"));
    for (const char *run : {"\"$@\" a/f b/f", "\"$@\" /dev/stdin b/f < a/f"}) {
        const outcome o = runshell(
            "unshare -m sh -c 'mount -t tmpfs none a && mount -t tmpfs none b && printf abcdef > a/f && "
            "printf old > b/f && touch -d @1000000000 a/f b/f && "
            "[ $(stat -c %i a/f) = $(stat -c %i b/f) ] || exit 3; " +
            std::string(run) + "; echo $?; base64 -w 72 b/f' sh \"$@\"");
        if (o.out.empty()) {
            GTEST_SKIP() << "the two mounts numbered their files apart";
        }
        EXPECT_EQ(o.out, "0\nWVdKalpHVm0NCg==\n") << run << ": refused, or not the text of a/f";
    }
}

// A mirror (a FUSE file system such as bindfs) shows a file under a
// device number of its own, but with its inode number, length and
// modification time: such a pair is refused as maybe one file, either
// way round, and the source kept whole.
TEST_F(citizen, a_mirror_of_the_source_is_refused)
{
    fs::create_directory(at("src"));
    fs::create_directory(at("mirror"));
    writefile(at("src/data.bin"), source);
    if (!native() ||
        std::system(
            ("bindfs '" + at("src").string() + "' '" + at("mirror").string() + "' 2>/dev/null").c_str()) !=
            0) {
        GTEST_SKIP() << "unchecked: a mirror of the source; bindfs needs FUSE (fuse3, bindfs, /dev/fuse) and "
                        "a native build";
    }
    const outcome a = run({"src/data.bin", "mirror/data.bin"});
    const outcome b = run({"mirror/data.bin", "src/data.bin"});
    // Another file in the mirror is written as any other.
    const outcome c = run({"src/data.bin", "mirror/other.txt"});
    const std::string other = readfile(at("mirror/other.txt"));
    EXPECT_EQ(std::system(("fusermount3 -u '" + at("mirror").string() + "'").c_str()), 0);
    EXPECT_EQ(a.out, "Cant open target file mirror/data.bin for writing\n");
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(b.out, "Cant open target file src/data.bin for writing\n");
    EXPECT_EQ(b.status, 1);
    EXPECT_TRUE(readfile(at("src/data.bin")) == source) << "the source was changed";
    EXPECT_EQ(c.status, 0);
    EXPECT_TRUE(other == reference(at("in.gif")));
}

} // namespace
