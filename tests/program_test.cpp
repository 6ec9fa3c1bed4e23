// The program as a user runs it: in a folder of its own, looking at what
// it prints, its exit status and the files it leaves.

#include "decode64.h"
#include "program.h"

#include <csignal>
#include <thread>

namespace {

TEST_F(program, wrong_argument_counts_print_usage_and_touch_nothing)
{
    writefile(at("in.gif"), "GIF89a");
    const std::vector<std::vector<std::string>> cases = {
        {}, {"in.gif"}, {"in.gif", "out.txt", "extra.txt"}, {"in.gif", "out.txt", "a", "b"}};
    for (const auto &args : cases) {
        const outcome o = run(args);
        EXPECT_EQ(o.out, usage) << args.size() << " arguments";
        EXPECT_EQ(o.status, 1) << args.size() << " arguments";
        EXPECT_EQ(entries(), std::vector<std::string>{"in.gif"}) << args.size() << " arguments";
    }
}

// Sizes at the block boundaries; every target compared with the system's
// base64 tool. A full block is 1480 bytes of target; an empty source
// gives an empty target.
TEST_F(program, targets_match_an_independent_encoder)
{
    const struct {
        std::size_t size;
        std::size_t target;
    } cases[] = {{0, 0}, {1, 6}, {1080, 1480}, {1081, 1486}, {2500, 3430}, {3 * 1024 * 1024 + 7, 4310826}};
    for (const auto &c : cases) {
        writefile(at("in.gif"), randombytes(c.size, static_cast<unsigned>(c.size)));
        const outcome o = run({"in.gif", "out.txt"});
        EXPECT_EQ(o.status, 0) << c.size;
        EXPECT_EQ(o.out, "") << c.size;
        const std::string target = readfile(at("out.txt"));
        EXPECT_EQ(target.size(), c.target) << c.size;
        EXPECT_TRUE(target == reference(at("in.gif"))) << "source of " << c.size << " bytes";
    }
}

TEST_F(program, existing_target_is_cut_and_rewritten)
{
    writefile(at("in.gif"), randombytes(100, 1));
    writefile(at("out.txt"), std::string(10000, 'x'));
    const outcome o = run({"in.gif", "out.txt"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(readfile(at("out.txt")), reference(at("in.gif")));
}

TEST_F(program, missing_source_is_reported_and_target_left_alone)
{
    writefile(at("old.txt"), "keep me");
    for (const std::string target : {"new.txt", "old.txt"}) {
        const outcome o = run({"missing.gif", target});
        EXPECT_EQ(o.out, "Cant open gifimage missing.gif for reading\n") << target;
        EXPECT_EQ(o.status, 1) << target;
    }
    EXPECT_FALSE(fs::exists(at("new.txt")));
    EXPECT_EQ(readfile(at("old.txt")), "keep me");
}

TEST_F(program, directory_source_is_refused)
{
    fs::create_directory(at("pictures"));
    const outcome o = run({"pictures", "out.txt"});
    EXPECT_EQ(o.out, "Cant open gifimage pictures for reading\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_FALSE(fs::exists(at("out.txt")));
}

TEST_F(program, target_that_cannot_be_created_is_reported)
{
    writefile(at("in.gif"), "GIF89a");
    fs::create_directory(at("folder"));
    const std::vector<std::string> targets = {"nodir/out.txt", "folder"};
    for (const auto &t : targets) {
        const outcome o = run({"in.gif", t});
        EXPECT_EQ(o.out, "Cant open target file " + t + " for writing\n");
        EXPECT_EQ(o.status, 1) << t;
    }
    EXPECT_FALSE(fs::exists(at("nodir")));
    EXPECT_TRUE(fs::is_empty(at("folder")));
    EXPECT_EQ(readfile(at("in.gif")), "GIF89a");
}

// The cases that rest on permission bits, which bind only a user who is
// not root: each run drops to the user nobody.
using asuser = program;

constexpr fs::perms readonly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;

TEST_F(asuser, read_only_source_is_encoded)
{
    writefile(at("in.gif"), randombytes(5000, 2));
    fs::permissions(at("in.gif"), readonly);
    const outcome o = run({"in.gif", "out.txt"}, true);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(readfile(at("out.txt")), reference(at("in.gif")));
}

TEST_F(asuser, unreadable_source_is_reported)
{
    writefile(at("in.gif"), "GIF89a");
    fs::permissions(at("in.gif"), fs::perms::none);
    const outcome o = run({"in.gif", "out.txt"}, true);
    EXPECT_EQ(o.out, "Cant open gifimage in.gif for reading\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_FALSE(fs::exists(at("out.txt")));
}

TEST_F(asuser, unwritable_target_is_reported_and_kept)
{
    writefile(at("in.gif"), "GIF89a");
    writefile(at("locked.txt"), "keep me");
    fs::permissions(at("locked.txt"), readonly);
    const outcome o = run({"in.gif", "locked.txt"}, true);
    EXPECT_EQ(o.out, "Cant open target file locked.txt for writing\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(readfile(at("locked.txt")), "keep me");
}

// Cutting or writing the target would destroy the source, so every name
// for the source as target must be refused, and the source left whole.
TEST_F(program, target_that_is_the_source_is_refused)
{
    const std::string data = randombytes(3000, 3);
    writefile(at("a.gif"), data);
    fs::create_directory(at("sub"));
    fs::create_hard_link(at("a.gif"), at("hard.gif"));
    fs::create_symlink("a.gif", at("soft.gif"));
    const std::vector<std::string> targets = {"a.gif", "./a.gif", "sub/../a.gif", "hard.gif", "soft.gif"};
    for (const auto &t : targets) {
        const outcome o = run({"a.gif", t});
        EXPECT_EQ(o.out, "Cant open target file " + t + " for writing\n")
            << t << ", standard error: " << o.err;
        EXPECT_EQ(o.status, 1) << t;
        EXPECT_TRUE(readfile(at("a.gif")) == data) << t;
    }
    const outcome o = run({"soft.gif", "a.gif"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(readfile(at("a.gif")) == data);
}

// A FIFO has no length to cut, but one read and written at once would
// never end: the same one as source and target is refused at once, under
// any spelling.
TEST_F(program, fifo_that_is_both_source_and_target_is_refused)
{
    ASSERT_EQ(::mkfifo(at("ff").c_str(), 0644), 0);
    std::signal(SIGPIPE, SIG_IGN);
    const struct {
        std::string source;
        std::string target;
    } cases[] = {
        {"ff", "ff"}, {"ff", "./ff"}, {at("ff").string(), "ff"}, {"ff", "/dev/../" + at("ff").string()}};
    for (const auto &c : cases) {
        // The source FIFO opens once it has a writer.
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            const int fd = openwriter(at("ff"), stop);
            if (fd >= 0) {
                (void)::write(fd, "abc", 3);
                ::close(fd);
            }
        });
        std::vector<std::string> argv = {"timeout", "20"};
        const std::vector<std::string> program = invocation({c.source, c.target});
        argv.insert(argv.end(), program.begin(), program.end());
        const outcome o = runcommand(argv);
        stop = true;
        writer.join();
        EXPECT_EQ(o.out, "Cant open target file " + c.target + " for writing\n") << c.source;
        EXPECT_EQ(o.status, 1) << c.source << " " << c.target << " (124: it ran on)";
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"ff"});
}

// Reading a disk while writing it would destroy what is on it, and a
// loop device holds the bytes of the file it stands for: the same disk
// under any node, a loop device and its file, or two loop devices over
// one file, as source and target is refused, and the disk and the file
// left whole. So is a loop device that cannot say what it stands for
// (its LOOP_GET_STATUS64 failed), for it may stand for the file; then a
// file on standard output may be it too, so the message is read through a
// pipe. The
// disks are loop devices over a file of the test's own, one with a second
// node of its own.
TEST_F(program, disk_that_is_the_source_is_refused_under_any_node)
{
    const std::string data = randombytes(256 * 1024, 24);
    writefile(at("disk.img"), data);
    const std::string disk = loopdevice(at("disk.img"));
    if (disk.empty()) {
        GTEST_SKIP() << "a loop device needs root, losetup and a free device";
    }
    const std::string second = loopdevice(at("disk.img"));
    struct stat st {};
    ASSERT_EQ(::stat(disk.c_str(), &st), 0);
    ASSERT_EQ(::mknod(at("alias").c_str(), S_IFBLK | 0600, st.st_rdev), 0) << "no second node of " << disk;
    const std::string noioctl = traced("-o /dev/null -e trace=ioctl -e inject=ioctl:error=EIO") + " ";
    const struct {
        std::string source;
        std::string target;
        std::string how; // the shell words that run vexmarl, "" for a plain run
    } cases[] = {
        {disk, disk, ""},
        {disk, "alias", ""},
        {"alias", disk, ""},
        {disk, "disk.img", ""},
        {"disk.img", disk, ""},
        {disk, second, ""},
        {"disk.img", disk, noioctl},
        {disk, "disk.img", noioctl},
    };
    for (const auto &c : cases) {
        if (c.target == second && second.empty()) {
            ADD_FAILURE() << "no second loop device could be set up";
            continue;
        }
        const std::string why = c.source + " " + c.target + (c.how.empty() ? "" : ", no LOOP_GET_STATUS64");
        outcome o{};
        if (c.how.empty()) {
            o = run({c.source, c.target});
        } else {
            o = runshell("{ " + c.how + "'" + c.source + "' '" + c.target + "'; echo $? > status; } | cat");
            o.status = std::stoi(readfile(at("status")));
        }
        EXPECT_EQ(o.out, "Cant open target file " + c.target + " for writing\n") << why;
        EXPECT_EQ(o.status, 1) << why;
        EXPECT_TRUE(readfile(at("disk.img")) == data) << why << ": the disk is whole";
    }
    if (!second.empty()) {
        detach(second);
    }
    detach(disk);
}

// A target pipe whose reader goes away fails the next write, which is
// reported like any failed write, and the run ends with status 1 instead
// of being killed by the signal.
TEST_F(program, pipe_target_whose_reader_quits_is_a_write_failure)
{
    writefile(at("in.gif"), randombytes(1024 * 1024, 10));
    ASSERT_EQ(::mkfifo(at("out.txt").c_str(), 0644), 0);
    std::string got;
    std::thread reader([&] {
        const int fd = ::open(at("out.txt").c_str(), O_RDONLY);
        char buf[10];
        ssize_t n = 1;
        while (fd >= 0 && got.size() < sizeof buf && n > 0) {
            n = ::read(fd, buf, sizeof buf - got.size());
            got.append(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        }
        ::close(fd);
    });
    const outcome o = run({"in.gif", "out.txt"});
    releasereader(at("out.txt"));
    reader.join();
    EXPECT_EQ(got, reference(at("in.gif")).substr(0, 10));
    EXPECT_EQ(o.out, "Cant write target file out.txt\n");
    EXPECT_EQ(o.status, 1);
}

TEST_F(program, read_error_is_reported_after_the_loop)
{
    // Reading this process's own memory at offset 0 fails with EIO.
    if (!fs::exists("/proc/self/mem")) {
        GTEST_SKIP() << "no /proc/self/mem here";
    }
    const outcome o = run({"/proc/self/mem", "out.txt"});
    EXPECT_EQ(o.out, "Read error");
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(fs::exists(at("out.txt")));
    EXPECT_EQ(fs::file_size(at("out.txt")), 0U);
}

// A read that fails after part of the source was read, made with strace's
// fault injection on the second read of the source: what came before the
// failure is encoded, written and kept.
TEST_F(program, read_error_mid_source_keeps_what_was_read)
{
    if (!hasstrace()) {
        GTEST_SKIP() << "no strace here";
    }
    const std::string data = randombytes(1000000, 9);
    writefile(at("in.gif"), data);
    const outcome o = runshell(traced("-o /dev/null -P '" + at("in.gif").string() +
                                      "' -e trace=read -e inject=read:error=EIO:when=2") +
                               " in.gif out.txt");
    EXPECT_EQ(o.out, "Read error");
    EXPECT_EQ(o.status, 1);

    std::string lf = readfile(at("out.txt"));
    EXPECT_EQ(std::count(lf.begin(), lf.end(), '\r'), std::count(lf.begin(), lf.end(), '\n'));
    lf.erase(std::remove(lf.begin(), lf.end(), '\r'), lf.end());
    std::vector<unsigned char> back;
    ASSERT_EQ(decode64(lf, back), "");
    EXPECT_GT(back.size(), 0U);
    EXPECT_LT(back.size(), data.size());
    EXPECT_TRUE(std::string(back.begin(), back.end()) == data.substr(0, back.size()))
        << "the target is the source's start";
}

// A file-size limit stops a write as a full disk does: the failure is
// reported, and what was written stays, instead of the run being killed.
TEST_F(program, file_size_limit_is_a_write_failure)
{
    writefile(at("in.gif"), randombytes(300000, 28));
    const outcome o = runshell(R"(ulimit -f 100; "$@" in.gif out.txt)");
    EXPECT_EQ(o.out, "Cant write target file out.txt\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 1);
    // The limit's unit is the shell's own (512 or 1024 bytes).
    const std::string got = readfile(at("out.txt"));
    const std::string text = reference(at("in.gif"));
    EXPECT_TRUE(got.size() == 51200 || got.size() == 102400) << got.size();
    EXPECT_TRUE(got == text.substr(0, got.size())) << "the text's start";
}

// Two runs on one target at once leave one run's whole text: the second
// waits for the first (POSIX), or is refused its open while the first
// writes (Windows). The first run reads a FIFO that is fed part of its
// source, writes some of its text, and is held there while the second
// starts; then the rest of its source comes.
TEST_F(program, two_runs_on_one_target_leave_one_text)
{
    writefile(at("big.bin"), randombytes(400000, 29));
    writefile(at("small.bin"), randombytes(3000, 30));
    ASSERT_EQ(::mkfifo(at("slow.gif").c_str(), 0644), 0);
    const outcome o = runshell(R"(
"$@" slow.gif same.txt & first=$!
exec 3> slow.gif
head -c 300000 big.bin >&3
tries=0
while [ ! -s same.txt ] && [ $tries -lt 2000 ]; do sleep 0.01; tries=$((tries + 1)); done
"$@" small.bin same.txt 3>&- & second=$!
sleep 0.5
tail -c +300001 big.bin >&3
exec 3>&-
wait $first; echo "first $?"
wait $second; echo "second $?")");
    const std::string got = readfile(at("same.txt"));
    if (launcher().find("wine") == std::string::npos) {
        EXPECT_EQ(o.out, "first 0\nsecond 0\n") << "the second run must wait, not be refused";
        EXPECT_TRUE(got == reference(at("small.bin"))) << "same.txt is not the second run's text";
    } else {
        EXPECT_EQ(o.out, "Cant open target file same.txt for writing\nfirst 0\nsecond 1\n");
        EXPECT_TRUE(got == reference(at("big.bin"))) << "same.txt is not the first run's text";
    }
}

TEST_F(program, write_failure_is_reported)
{
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full here";
    }
    // A small target fails only when it is flushed at the close; a big one
    // fails in the loop.
    const std::size_t sizes[] = {10, 1024 * 1024};
    for (std::size_t size : sizes) {
        writefile(at("in.gif"), randombytes(size, 4));
        const outcome o = run({"in.gif", "/dev/full"});
        EXPECT_EQ(o.out, "Cant write target file /dev/full\n") << size;
        EXPECT_EQ(o.status, 1) << size;
    }
}

// A pipe has no size and no end until its writer closes it: everything
// that comes through is encoded and the run ends.
TEST_F(program, pipe_source_is_encoded_to_its_end)
{
    const std::string data = randombytes(200000, 6);
    writefile(at("expected.gif"), data);
    ASSERT_EQ(::mkfifo(at("pipe.gif").c_str(), 0644), 0);
    // A reader that goes away early must fail the test, not end it.
    std::signal(SIGPIPE, SIG_IGN);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const int fd = openwriter(at("pipe.gif"), stop);
        for (std::size_t i = 0; fd >= 0 && i < data.size(); i += 7000) {
            const std::size_t n = std::min<std::size_t>(7000, data.size() - i);
            if (::write(fd, data.data() + i, n) != static_cast<ssize_t>(n)) {
                break;
            }
        }
        if (fd >= 0) {
            ::close(fd);
        }
    });
    const outcome o = run({"pipe.gif", "out.txt"});
    stop = true;
    writer.join();
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(readfile(at("out.txt")) == reference(at("expected.gif")));
}

TEST_F(program, paths_are_used_and_echoed_as_typed)
{
    const std::string source = "my 100% %s file.gif";
    writefile(at(source), randombytes(200, 5));
    const outcome ok = run({source, "out %d file.txt"});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(readfile(at("out %d file.txt")), reference(at(source)));

    const outcome missing = run({"no such %s.gif", "x.txt"});
    EXPECT_EQ(missing.out, "Cant open gifimage no such %s.gif for reading\n");
    const outcome nodir = run({source, "no dir %n/x.txt"});
    EXPECT_EQ(nodir.out, "Cant open target file no dir %n/x.txt for writing\n");
}

// Paths longer than the 260 units that Windows' Win32 layer takes open as
// any other, typed relative with ".." and "/", are echoed as typed, and
// are still told apart.
TEST_F(program, long_paths_are_opened_echoed_and_told_apart)
{
    const std::string a(100, 'a');
    const std::string b(100, 'b');
    const std::string c(100, 'c');
    const std::string deep = a + "/" + b + "/" + c;
    fs::create_directories(at(deep));
    const std::string data = randombytes(5000, 25);
    writefile(at(deep + "/in.gif"), data);
    const std::string source = deep + "/../" + c + "/in.gif";
    const std::string target = deep + "/out.txt";

    const outcome ok = run({source, target});
    EXPECT_EQ(ok.out, "");
    EXPECT_EQ(ok.status, 0);
    EXPECT_TRUE(readfile(at(target)) == reference(at(deep + "/in.gif"))) << "the long target";

    const outcome same = run({deep + "/in.gif", source});
    EXPECT_EQ(same.out, "Cant open target file " + source + " for writing\n");
    EXPECT_EQ(same.status, 1);
    EXPECT_TRUE(readfile(at(deep + "/in.gif")) == data) << "the source is intact";

    const outcome missing = run({deep + "/../" + c + "/missing.gif", "x.txt"});
    EXPECT_EQ(missing.out, "Cant open gifimage " + deep + "/../" + c + "/missing.gif for reading\n");
    EXPECT_EQ(missing.status, 1);
}

// Names beyond ASCII reach the file system and the messages as typed:
// Latin, CJK and characters outside the Basic Multilingual Plane, and a
// full-width letter that a narrow code page would turn into its ASCII
// look-alike.
TEST_F(program, names_beyond_ascii_are_used_and_echoed_as_typed)
{
    const std::string cafe = "café€.gif";
    const std::string data = randombytes(500, 11);
    writefile(at(cafe), data);
    const outcome same = run({cafe, cafe});
    EXPECT_EQ(same.out, "Cant open target file " + cafe + " for writing\n");
    EXPECT_EQ(same.status, 1);
    EXPECT_TRUE(readfile(at(cafe)) == data) << "the source is intact";

    writefile(at("ａ.gif"), randombytes(300, 12));
    writefile(at("a.gif"), randombytes(300, 13));
    EXPECT_EQ(run({"ａ.gif", "wide.txt"}).status, 0);
    EXPECT_EQ(run({"a.gif", "narrow.txt"}).status, 0);
    EXPECT_TRUE(readfile(at("wide.txt")) == reference(at("ａ.gif"))) << "ａ.gif";
    EXPECT_TRUE(readfile(at("narrow.txt")) == reference(at("a.gif"))) << "a.gif";

    const std::string source = "bild-ü-日本-😀.gif";
    const std::string target = "ziel-ß-中文-🎉.txt";
    writefile(at(source), randombytes(5000, 14));
    const outcome ok = run({source, target});
    EXPECT_EQ(ok.out, "");
    EXPECT_EQ(ok.status, 0);
    EXPECT_TRUE(readfile(at(target)) == reference(at(source))) << target;

    const outcome missing = run({"fehlt-ö-日本-😀.gif", "x.txt"});
    EXPECT_EQ(missing.out, "Cant open gifimage fehlt-ö-日本-😀.gif for reading\n");
    EXPECT_EQ(missing.status, 1);
    const outcome nodir = run({source, "ordner-ø-文書-🗂/x.txt"});
    EXPECT_EQ(nodir.out, "Cant open target file ordner-ø-文書-🗂/x.txt for writing\n");
    EXPECT_EQ(nodir.status, 1);
}

} // namespace
