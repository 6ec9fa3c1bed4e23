// The program's promise over generated compositions: every kind of
// source, against every kind of target, under every binding of standard
// output and standard error that a shell can give, with /proc seen and,
// where a mount namespace can be made, hidden. No case is written by
// hand; each run is held to the invariants the program promises, and a
// failure names its composition. A terminal on the streams is left to
// streams_test, which has to type into one.

#include "program.h"

#include <poll.h>
#include <sys/wait.h>

#include <array>
#include <map>
#include <thread>

namespace {

enum class src { regular, empty, readonly, link, hardlink, fifo, null, directory, absent, dangling };
enum class tgt {
    absent,
    empty,
    data,
    source,
    linktosource,
    hardtosource,
    dangling,
    chain,
    missingfolder,
    loop,
    directory,
    fifo,
    null,
    full,
    stdoutname,
    stderrname
};
enum class bind { log, sourcetrunc, sourceappend, targettrunc, targetappend, closed, full, pipe };

constexpr std::array<src, 10> sources = {src::regular,
                                         src::empty,
                                         src::readonly,
                                         src::link,
                                         src::hardlink,
                                         src::fifo,
                                         src::null,
                                         src::directory,
                                         src::absent,
                                         src::dangling};
constexpr std::array<tgt, 16> targets = {tgt::absent,
                                         tgt::empty,
                                         tgt::data,
                                         tgt::source,
                                         tgt::linktosource,
                                         tgt::hardtosource,
                                         tgt::dangling,
                                         tgt::chain,
                                         tgt::missingfolder,
                                         tgt::loop,
                                         tgt::directory,
                                         tgt::fifo,
                                         tgt::null,
                                         tgt::full,
                                         tgt::stdoutname,
                                         tgt::stderrname};
constexpr std::array<bind, 8> bindings = {bind::log,
                                          bind::sourcetrunc,
                                          bind::sourceappend,
                                          bind::targettrunc,
                                          bind::targetappend,
                                          bind::closed,
                                          bind::full,
                                          bind::pipe};

const char *name(src s)
{
    constexpr const char *names[] = {"a regular source",
                                     "an empty source",
                                     "a read-only source",
                                     "a link to the source",
                                     "a hard link to the source",
                                     "a FIFO with a writer",
                                     "/dev/null",
                                     "a directory",
                                     "an absent source",
                                     "a dangling link as the source"};
    return names[static_cast<int>(s)];
}

const char *name(tgt t)
{
    constexpr const char *names[] = {"an absent target",
                                     "an empty target",
                                     "a target holding data",
                                     "the source by its name",
                                     "a link to the source",
                                     "a hard link to the source",
                                     "a dangling link",
                                     "a chain of links to an absent name",
                                     "a link into a missing folder",
                                     "a link loop",
                                     "a directory",
                                     "a FIFO with a reader",
                                     "/dev/null",
                                     "/dev/full",
                                     "/dev/stdout",
                                     "/dev/stderr"};
    return names[static_cast<int>(t)];
}

const char *name(bind b)
{
    constexpr const char *names[] = {"a log",
                                     "> the source",
                                     ">> the source",
                                     "> the target",
                                     ">> the target",
                                     "closed",
                                     "/dev/full",
                                     "a pipe"};
    return names[static_cast<int>(b)];
}

// The source's name in the folder, or the device it is.
std::string sourcename(src s)
{
    switch (s) {
    case src::link:
        return "src.lnk";
    case src::hardlink:
        return "src.hard";
    case src::fifo:
        return "src.fifo";
    case src::null:
        return "/dev/null";
    case src::directory:
        return "srcdir";
    case src::absent:
        return "missing.bin";
    case src::dangling:
        return "src.dang";
    default:
        return "src.bin";
    }
}

// Whether the source's name reaches a regular file of the folder.
bool regularsource(src s)
{
    return s == src::regular || s == src::empty || s == src::readonly || s == src::link || s == src::hardlink;
}

std::string targetname(src s, tgt t)
{
    switch (t) {
    case tgt::source:
        return sourcename(s);
    case tgt::linktosource:
        return "tgt.lnk";
    case tgt::hardtosource:
        return "tgt.hard";
    case tgt::dangling:
    case tgt::chain:
    case tgt::missingfolder:
    case tgt::loop:
        return "out.lnk";
    case tgt::directory:
        return "outdir";
    case tgt::fifo:
        return "out.fifo";
    case tgt::null:
        return "/dev/null";
    case tgt::full:
        return "/dev/full";
    case tgt::stdoutname:
        return "/dev/stdout";
    case tgt::stderrname:
        return "/dev/stderr";
    default:
        return "out.txt";
    }
}

// The file of the folder that the target's name reaches or makes, if it
// is one: the one whose bytes may change.
std::string targetfile(src s, tgt t)
{
    switch (t) {
    case tgt::absent:
    case tgt::empty:
    case tgt::data:
        return "out.txt";
    case tgt::source:
    case tgt::linktosource:
    case tgt::hardtosource:
        return regularsource(s) ? "src.bin" : "";
    case tgt::dangling:
    case tgt::chain:
        return "made.txt";
    default:
        return "";
    }
}

const char *const messages[] = {"Usage: vexmarl source.gif target.txt\n",
                                "Cant open gifimage ",
                                "Cant open target file ",
                                "Read error",
                                "Cant write target file "};

// Whether some text holds one of the program's messages.
bool hasmessage(const std::string &s)
{
    for (const char *m : messages) {
        if (s.find(m) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Whether some text is exactly one of the program's messages, naming the
// given paths.
bool onemessage(const std::string &s, const std::string &source, const std::string &target)
{
    return s == "Cant open gifimage " + source + " for reading\n" ||
           s == "Cant open target file " + target + " for writing\n" || s == "Read error" ||
           s == "Cant write target file " + target + "\n";
}

bool startswith(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

class compose : public program, public ::testing::WithParamInterface<src> {
protected:
    std::string data = randombytes(5000, 61);
    std::string fifodata = randombytes(3000, 62);
    std::string text;     // of data
    std::string fifotext; // of fifodata

    void SetUp() override
    {
        program::SetUp();
        writefile(at("ref.bin"), data);
        text = reference(at("ref.bin"));
        writefile(at("ref.bin"), fifodata);
        fifotext = reference(at("ref.bin"));
    }

    void clear()
    {
        for (const auto &e : fs::directory_iterator(dir)) {
            if (!e.is_symlink()) {
                fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
            }
            fs::remove_all(e.path());
        }
    }

    // The folder for a composition, as the shell leaves it once it has made
    // the redirections (which the run gets as its descriptors).
    void lay(src s, tgt t)
    {
        clear();
        if (regularsource(s)) {
            writefile(at("src.bin"), s == src::empty ? "" : data);
        }
        if (s == src::readonly) {
            fs::permissions(at("src.bin"),
                            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        }
        if (s == src::link) {
            fs::create_symlink("src.bin", at("src.lnk"));
        }
        if (s == src::hardlink) {
            fs::create_hard_link(at("src.bin"), at("src.hard"));
        }
        if (s == src::fifo) {
            ASSERT_EQ(::mkfifo(at("src.fifo").c_str(), 0644), 0);
        }
        if (s == src::directory) {
            fs::create_directory(at("srcdir"));
        }
        if (s == src::dangling) {
            fs::create_symlink("nowhere.bin", at("src.dang"));
        }
        switch (t) {
        case tgt::empty:
            writefile(at("out.txt"), "");
            break;
        case tgt::data:
            writefile(at("out.txt"), "old\n");
            break;
        case tgt::linktosource:
            fs::create_symlink(sourcename(s), at("tgt.lnk"));
            break;
        case tgt::hardtosource:
            fs::create_hard_link(at("src.bin"), at("tgt.hard"));
            break;
        case tgt::dangling:
            fs::create_symlink("made.txt", at("out.lnk"));
            break;
        case tgt::chain:
            fs::create_symlink("c1", at("out.lnk"));
            fs::create_symlink("made.txt", at("c1"));
            break;
        case tgt::missingfolder:
            fs::create_symlink("nodir/made.txt", at("out.lnk"));
            break;
        case tgt::loop:
            fs::create_symlink("out2.lnk", at("out.lnk"));
            fs::create_symlink("out.lnk", at("out2.lnk"));
            break;
        case tgt::directory:
            fs::create_directory(at("outdir"));
            break;
        case tgt::fifo:
            ASSERT_EQ(::mkfifo(at("out.fifo").c_str(), 0644), 0);
            break;
        default:
            break;
        }
    }

    // Every regular file of the folder and what it holds.
    std::map<std::string, std::string> snapshot() const
    {
        std::map<std::string, std::string> files;
        for (const auto &e : fs::recursive_directory_iterator(dir)) {
            std::error_code ec;
            if (!e.is_symlink(ec) && e.is_regular_file(ec)) {
                files[fs::relative(e.path(), dir).string()] = readfile(e.path());
            }
        }
        return files;
    }

    // A descriptor for a stream's binding, or -1 for a closed stream; -2
    // where the shell could not make the redirection. pipe gets a pipe,
    // whose read end is returned in drain.
    int open(bind b, src s, tgt t, const std::string &log, int &drain) const
    {
        const auto file = [&](const std::string &path, int flags) {
            if (path.empty()) {
                return -2;
            }
            const int fd = ::open(at(path).c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | flags, 0644);
            struct stat st {};
            if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                if (fd >= 0) {
                    ::close(fd);
                }
                return -2;
            }
            ::fcntl(fd, F_SETFL, flags & O_APPEND);
            return fd;
        };
        switch (b) {
        case bind::log:
            return file(log, O_TRUNC);
        case bind::sourcetrunc:
            return regularsource(s) ? file(sourcename(s), O_TRUNC) : -2;
        case bind::sourceappend:
            return regularsource(s) ? file(sourcename(s), O_APPEND) : -2;
        case bind::targettrunc:
        case bind::targetappend:
            if (targetname(s, t)[0] == '/' || t == tgt::fifo) {
                return -2;
            }
            return file(targetname(s, t), b == bind::targettrunc ? O_TRUNC : O_APPEND);
        case bind::closed:
            return -1;
        case bind::full:
            return ::open("/dev/full", O_WRONLY);
        case bind::pipe: {
            int p[2];
            if (::pipe(p) != 0) {
                return -2;
            }
            drain = p[0];
            return p[1];
        }
        }
        return -2;
    }

    // Runs one composition with the streams on the given descriptors (-1:
    // closed) and holds it to the promise.
    void check(src s, tgt t, bind out, bind err, int ofd, int efd, int drainout, int drainerr, bool hidden,
               const std::string &why);
};

// The file of the folder a binding points a stream at, if it is one.
std::string boundfile(bind b, src s, tgt t, const std::string &log)
{
    switch (b) {
    case bind::log:
        return log;
    case bind::sourcetrunc:
    case bind::sourceappend:
        return "src.bin";
    case bind::targettrunc:
    case bind::targetappend:
        return targetfile(s, t).empty() ? targetname(s, t) : targetfile(s, t);
    default:
        return "";
    }
}

// Reads a descriptor to its end in the background.
struct drainer {
    int fd = -1;
    std::string got;
    std::thread reader;

    void start(int from)
    {
        fd = from;
        if (fd >= 0) {
            reader = std::thread([this] {
                char buf[65536];
                ssize_t n;
                while ((n = ::read(fd, buf, sizeof buf)) > 0) {
                    got.append(buf, static_cast<std::size_t>(n));
                }
            });
        }
    }
    void finish()
    {
        if (reader.joinable()) {
            reader.join();
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

void compose::check(src s, tgt t, bind out, bind err, int ofd, int efd, int drainout, int drainerr,
                    bool hidden, const std::string &why)
{
    const std::string source = sourcename(s);
    const std::string target = targetname(s, t);
    const std::map<std::string, std::string> before = snapshot();

    // What the target's name reaches: a file of the folder, the FIFO's
    // reader, or a stream's file or pipe.
    std::string tfile = targetfile(s, t);
    bool tpipe = false;
    bool tappend = false; // written through a stream that >> opened
    const bind tstream = t == tgt::stdoutname ? out : t == tgt::stderrname ? err : bind::closed;
    if (t == tgt::stdoutname || t == tgt::stderrname) {
        tfile = boundfile(tstream, s, t, t == tgt::stdoutname ? "log1.txt" : "log2.txt");
        tpipe = tstream == bind::pipe;
        tappend = tstream == bind::sourceappend || tstream == bind::targetappend;
    } else if (!tfile.empty()) {
        tappend = (boundfile(out, s, t, "log1.txt") == tfile && out == bind::targetappend) ||
                  (boundfile(err, s, t, "log2.txt") == tfile && err == bind::targetappend) ||
                  (boundfile(out, s, t, "log1.txt") == tfile && out == bind::sourceappend) ||
                  (boundfile(err, s, t, "log2.txt") == tfile && err == bind::sourceappend);
    }
    // The text of the source as the run finds it: > on the source has
    // emptied it.
    const auto found = before.find("src.bin");
    const bool hasdata = regularsource(s) && found != before.end() && !found->second.empty();
    const std::string expected = s == src::fifo ? fifotext : hasdata ? text : "";

    // A writer for a FIFO source and a reader for a FIFO target, each
    // let go once the run is over.
    std::atomic<bool> stop{false};
    std::thread writer;
    if (s == src::fifo) {
        writer = std::thread([&] {
            const int fd = openwriter(at("src.fifo"), stop);
            if (fd >= 0) {
                (void)::write(fd, fifodata.data(), fifodata.size());
                ::close(fd);
            }
        });
    }
    // The reader opens at once, without waiting for a writer, so that it
    // is there however late its thread starts, and reads until the run's
    // writer has come and gone, or the run is over without one.
    std::string fiforead;
    std::thread reader;
    const int fiforeader = t == tgt::fifo ? ::open(at("out.fifo").c_str(), O_RDONLY | O_NONBLOCK) : -1;
    if (fiforeader >= 0) {
        reader = std::thread([&] {
            char buf[65536];
            for (;;) {
                struct pollfd p {
                    fiforeader, POLLIN, 0
                };
                const int ready = ::poll(&p, 1, 10);
                const ssize_t n = ready > 0 ? ::read(fiforeader, buf, sizeof buf) : -1;
                if (n > 0) {
                    fiforead.append(buf, static_cast<std::size_t>(n));
                } else if ((ready > 0 && (p.revents & POLLHUP) != 0) || (ready == 0 && stop)) {
                    break;
                }
            }
            ::close(fiforeader);
        });
    }
    drainer dout;
    drainer derr;
    dout.start(drainout);
    derr.start(drainerr);

    std::vector<std::string> argv;
    if (hidden) {
        argv = {"unshare", "-m", "sh", "-c", "mount -t tmpfs none /proc && exec \"$@\"", "sh"};
    }
    argv.push_back(binary());
    argv.push_back(source);
    argv.push_back(target);
    std::vector<char *> cargv = pointers(argv);
    const pid_t pid = forkhelper();
    if (pid == 0) {
        (void)std::signal(SIGPIPE, SIG_DFL);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::chdir(dir.c_str()) != 0) {
            ::_exit(126);
        }
        if (ofd >= 0 ? ::dup2(ofd, 1) < 0 : ::close(1) != 0) {
            ::_exit(126);
        }
        if (efd >= 0 ? ::dup2(efd, 2) < 0 : ::close(2) != 0) {
            ::_exit(126);
        }
        for (int fd = 3; fd < 64; ++fd) {
            ::close(fd);
        }
        ::execvp(cargv[0], cargv.data());
        ::_exit(127);
    }
    for (int fd : {ofd, efd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int status = 0;
    bool hung = true;
    for (int waited = 0; waited < 10000; ++waited) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            hung = false;
            break;
        }
        ::usleep(1000);
    }
    if (hung) {
        ::kill(pid, SIGKILL);
        (void)::waitpid(pid, &status, 0);
    }
    stop = true;
    if (writer.joinable()) {
        writer.join();
    }
    if (reader.joinable()) {
        reader.join();
    }
    dout.finish();
    derr.finish();

    ASSERT_FALSE(hung) << why << ": it did not end within 10 s";
    ASSERT_TRUE(WIFEXITED(status)) << why << ": ended by signal " << WTERMSIG(status);
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == 1) << why << ": status " << code;

    // What each stream and the target got.
    const std::map<std::string, std::string> after = snapshot();
    const auto now = [&](const std::string &f) {
        const auto it = after.find(f);
        return it == after.end() ? std::string() : it->second;
    };
    const auto was = [&](const std::string &f) {
        const auto it = before.find(f);
        return it == before.end() ? std::string() : it->second;
    };
    const std::string gotout = out == bind::pipe ? dout.got : out == bind::log ? now("log1.txt") : "";
    const std::string goterr = err == bind::pipe ? derr.got : err == bind::log ? now("log2.txt") : "";
    const bool outistarget =
        t == tgt::stdoutname || (!tfile.empty() && boundfile(out, s, t, "log1.txt") == tfile);
    const bool erristarget =
        t == tgt::stderrname || (!tfile.empty() && boundfile(err, s, t, "log2.txt") == tfile);
    std::string gottarget = tpipe            ? (tstream == out ? dout.got : derr.got)
                            : t == tgt::fifo ? fiforead
                                             : now(tfile);
    const std::string prior = tappend ? was(tfile) : "";

    // Every file that was there and is not the target is as it was, the
    // logs aside, which may take a message; and no file but the target is
    // made.
    for (const auto &[f, content] : before) {
        if (f == tfile || (f == "log1.txt" && out == bind::log) || (f == "log2.txt" && err == bind::log)) {
            continue;
        }
        EXPECT_TRUE(after.count(f) == 1 && now(f) == content) << why << ": " << f << " changed";
    }
    for (const auto &[f, content] : after) {
        if (before.count(f) == 0 && f != tfile) {
            ADD_FAILURE() << why << ": " << f << " was made";
        }
    }
    // No message lands in the source or the target: the target holds what
    // it held through >>, then a start of the text or all of it.
    if (!tfile.empty() || tpipe || t == tgt::fifo) {
        const bool untouched = before.count(tfile) == 1 && gottarget == was(tfile);
        const bool text =
            startswith(gottarget, prior) && startswith(expected, gottarget.substr(prior.size()));
        EXPECT_TRUE(untouched || text)
            << why << ": the target holds what is not the text: " << gottarget.substr(0, 80);
        EXPECT_FALSE(hasmessage(gottarget)) << why << ": a message in the target";
    }
    if (code == 0) {
        // Success: the whole text, and nothing said.
        if (!tfile.empty() || tpipe || t == tgt::fifo) {
            EXPECT_TRUE(gottarget == prior + expected) << why << ": success, but the target lacks the text";
        }
        EXPECT_TRUE(outistarget || gotout.empty()) << why << ": success, but standard output got " << gotout;
        EXPECT_TRUE(erristarget || goterr.empty()) << why << ": success, but standard error got " << goterr;
        return;
    }
    // A failure is told on the first stream that can take it: one that is
    // neither the source nor the target, and open, and not full. Where /proc
    // is hidden, the program may not know, and keeps silent or tells the
    // other stream instead.
    const auto cantake = [&](bind b, bool istarget) {
        return (b == bind::log || b == bind::pipe) && !istarget;
    };
    const std::string said = !outistarget && !gotout.empty() ? gotout : !erristarget ? goterr : "";
    if (!said.empty()) {
        EXPECT_TRUE(onemessage(said, source, target)) << why << ": said " << said;
    }
    if (!outistarget && !erristarget && !gotout.empty() && !goterr.empty()) {
        ADD_FAILURE() << why << ": told twice";
    }
    if (!hidden && cantake(out, outistarget)) {
        EXPECT_FALSE(gotout.empty()) << why << ": a failure not told on standard output, which could take it";
    } else if (!hidden && cantake(err, erristarget)) {
        EXPECT_FALSE(goterr.empty()) << why << ": a failure not told on standard error, which could take it";
    }
}

// Two runs started together on one target, absent or there, each with
// its own source: where both succeed, the target holds one of the two
// texts whole, never a mix; through >>, both texts whole, one after the
// other. Many rounds, for the window where they mix is narrow.
TEST_F(program, two_runs_started_together_leave_whole_texts)
{
    writefile(at("small.bin"), randombytes(3000, 51));
    writefile(at("big.bin"), randombytes(300000, 52));
    const std::string small = reference(at("small.bin"));
    const std::string big = reference(at("big.bin"));
    const bool wine = launcher().find("wine") != std::string::npos;
    // Under an emulator or the sanitizers a run is many times slower.
    const int rounds = !launcher().empty() ? 10 : sanitized ? 60 : 500;
    const struct {
        std::string before; // what the shell does before the round
        std::string a, b;   // the two runs' arguments and redirections
        bool appended;
        const char *why;
    } cases[] = {
        {"rm -f t", "small.bin t", "big.bin t", false, "an absent target"},
        {"printf 'old' > t", "small.bin t", "big.bin t", false, "a target that is there"},
        {"printf 'log\\n' > t", "small.bin t >> t", "big.bin /dev/stdout >> t", true, "appending through >>"},
    };
    for (const auto &c : cases) {
        if (c.appended && wine) {
            continue; // Windows has no /dev/stdout
        }
        int both = 0;
        for (int round = 0; round < rounds; ++round) {
            const outcome o = runshell(c.before + "; \"$@\" " + c.a + " & a=$!; \"$@\" " + c.b +
                                       " & b=$!; wait $a; echo $?; wait $b; echo $?");
            const std::string got = readfile(at("t"));
            const std::string why = std::string(c.why) + ", round " + std::to_string(round);
            if (o.out != "0\n0\n") {
                // Windows refuses a second open of a target by name.
                EXPECT_TRUE(wine) << why << ": " << o.out;
                EXPECT_TRUE(got == small || got == big) << why << ": neither text whole";
                continue;
            }
            ++both;
            const bool whole = c.appended ? got == "log\n" + small + big || got == "log\n" + big + small
                                          : got == small || got == big;
            if (!whole) {
                ADD_FAILURE() << why << ": not whole texts (" << got.size() << " bytes)";
                break;
            }
        }
        EXPECT_TRUE(wine || both == rounds) << c.why << ": " << both << " of " << rounds << " rounds";
    }
}

// A run that writes a file another run reads as its source, the two
// started together: the reader's text is of the file as it was, or, if
// the writer came first, of the writer's text; never of a mix.
TEST_F(program, a_run_that_writes_another_runs_source_leaves_it_a_whole_text)
{
    writefile(at("small.bin"), randombytes(3000, 63));
    writefile(at("big.bin"), randombytes(300000, 64));
    writefile(at("smalltext.bin"), reference(at("small.bin")));
    const std::string old = reference(at("big.bin"));
    const std::string rewritten = reference(at("smalltext.bin"));
    const int rounds = !launcher().empty() ? 10 : sanitized ? 60 : 300;
    for (int round = 0; round < rounds; ++round) {
        writefile(at("source.bin"), readfile(at("big.bin")));
        const outcome o = runshell(R"("$@" source.bin out.txt & a=$!; "$@" small.bin source.bin & b=$!;
wait $a; echo $?; wait $b; echo $?)");
        const std::string got = readfile(at("out.txt"));
        if (o.out != "0\n0\n") {
            // Windows refuses a writer while a reader holds the file.
            EXPECT_NE(launcher().find("wine"), std::string::npos) << "round " << round << ": " << o.out;
            continue;
        }
        if (!(got == old || got == rewritten)) {
            ADD_FAILURE() << "round " << round << ": the reader's text is of neither state (" << got.size()
                          << " bytes)";
            break;
        }
    }
}

// Whether root can hide /proc in a mount namespace of the run's own.
bool canhideproc()
{
    static const bool can =
        !sanitized && std::system("unshare -m sh -c 'mount -t tmpfs none /proc' 2>/dev/null") == 0;
    return can;
}

TEST_P(compose, every_composition_keeps_the_promise)
{
    if (!launcher().empty()) {
        GTEST_SKIP() << "the compositions are POSIX descriptors and devices, for a native build";
    }
    std::signal(SIGPIPE, SIG_IGN);
    const src s = GetParam();
    int runs = 0;
    for (const bool hidden : {false, true}) {
        if (hidden && !canhideproc()) {
            std::printf(
                "unchecked here: the compositions with /proc hidden (no mount namespace can be made)\n");
            continue;
        }
        for (const tgt t : targets) {
            if (t == tgt::hardtosource && !regularsource(s)) {
                continue;
            }
            for (int which = 0; which < 2; ++which) {
                for (const bind b : bindings) {
                    if (which == 1 && b == bind::log) {
                        continue; // the same as standard output's log, with both on logs
                    }
                    const bind out = which == 0 ? b : bind::log;
                    const bind err = which == 0 ? bind::log : b;
                    lay(s, t);
                    int drainout = -1;
                    int drainerr = -1;
                    const int ofd = open(out, s, t, "log1.txt", drainout);
                    const int efd = open(err, s, t, "log2.txt", drainerr);
                    if (ofd == -2 || efd == -2) {
                        for (int fd : {ofd, efd, drainout, drainerr}) {
                            if (fd >= 0) {
                                ::close(fd);
                            }
                        }
                        continue; // a redirection no shell could make
                    }
                    const std::string why = std::string(name(s)) + ", " + name(t) + ", standard output " +
                                            name(out) + ", standard error " + name(err) +
                                            (hidden ? ", /proc hidden" : "");
                    ++runs;
                    check(s, t, out, err, ofd, efd, drainout, drainerr, hidden, why);
                    if (HasFailure()) {
                        return; // one composition at a time is enough to read
                    }
                }
            }
        }
    }
    std::printf("%d compositions run\n", runs);
}

INSTANTIATE_TEST_SUITE_P(sources, compose, ::testing::ValuesIn(sources), [](const auto &info) {
    std::string n = name(info.param);
    for (auto &c : n) {
        c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    }
    return n;
});

} // namespace
