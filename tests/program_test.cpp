// The program as a user runs it: in a folder of its own, looking at what
// it prints, its exit status and the files it leaves.

#include "decode64.h"
#include "program.h"

#include <csignal>

#include <optional>
#include <sstream>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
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

// A target that holds something is cut to nothing first: an empty source
// leaves it empty.
TEST_F(program, existing_target_is_cut_and_rewritten)
{
    for (const std::size_t size : {100, 0}) {
        writefile(at("in.gif"), randombytes(size, 1));
        writefile(at("out.txt"), std::string(10000, 'x'));
        const outcome o = run({"in.gif", "out.txt"});
        EXPECT_EQ(o.status, 0) << size;
        EXPECT_EQ(readfile(at("out.txt")), reference(at("in.gif"))) << "source of " << size << " bytes";
    }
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

// A target name that is a symbolic link to an absent name, or a chain of
// them, makes the file the last link names, as a shell's > does; a link
// that can reach no file (into a missing folder, a loop) and a name too
// long are refused at once, with the message, and make nothing. A run
// that does not end within its time is a hang (status 124).
TEST_F(program, a_link_to_an_absent_name_makes_it_and_one_that_reaches_nothing_is_refused)
{
    writefile(at("in.gif"), randombytes(3000, 50));
    const std::string text = reference(at("in.gif"));
    fs::create_directory(at("d"));
    const std::string toolong(300, 'n'); // longer than a name may be
    // A full path of 4095 characters, the most a link holds, of names
    // each short enough, under a folder that is not there.
    std::string longest;
    while (longest.size() + 201 <= 4095) {
        longest += "/" + std::string(200, 'x');
    }
    longest += "/" + std::string(4095 - longest.size() - 1, 'y');
    // A chain of n links, t to c1 and on, the last to made.txt.
    const auto chain = [](int n) {
        std::vector<std::pair<std::string, std::string>> links;
        for (int i = 0; i < n; ++i) {
            links.emplace_back(i == 0 ? "t" : "c" + std::to_string(i),
                               i == n - 1 ? "made.txt" : "c" + std::to_string(i + 1));
        }
        return links;
    };
    const struct {
        std::vector<std::pair<std::string, std::string>> links; // name, what it points to
        std::string target;
        std::string made; // the file the text must be in, or "" for a refusal
        const char *why;
    } cases[] = {
        {{{"t", "made.txt"}}, "t", "made.txt", "a dangling link"},
        {{{"t", "c1"}, {"c1", "c2"}, {"c2", "made.txt"}},
         "t",
         "made.txt",
         "a chain of links to an absent name"},
        {chain(40), "t", "made.txt", "a chain of 40 links, as deep as a name is followed"},
        {chain(41), "t", "", "a chain of 41 links"},
        {{{"t", longest}}, "t", "", "a link to the longest name a link holds, into missing folders"},
        {{{"t", at("made.txt").string()}}, "t", "made.txt", "a link by its full path"},
        {{{"d/t", "made.txt"}}, "d/t", "d/made.txt", "a relative link, from the folder it is in"},
        {{{"d/t", "../made.txt"}}, "d/t", "made.txt", "a relative link out of its folder"},
        {{{"t", "nodir/made.txt"}}, "t", "", "a link into a missing folder"},
        {{{"t", "u"}, {"u", "t"}}, "t", "", "a link loop"},
        {{{"t", "t"}}, "t", "", "a link to itself"},
        {{}, toolong, "", "a name too long"},
        {{{"t", toolong}}, "t", "", "a link to a name too long"},
    };
    for (const auto &c : cases) {
        if (c.links.size() == 1 && c.links[0].second == toolong &&
            launcher().find("wine") != std::string::npos) {
            continue; // Wine gives no error a Windows program can tell this by
        }
        if (c.links.size() > 3 && launcher().find("wine") != std::string::npos) {
            continue; // how deep Windows follows links is its own
        }
        for (const auto &[name, to] : c.links) {
            fs::create_symlink(to, at(name));
        }
        std::vector<std::string> argv = {"timeout", "10"};
        const std::vector<std::string> program = invocation({"in.gif", c.target});
        argv.insert(argv.end(), program.begin(), program.end());
        const outcome o = runcommand(argv);
        if (c.made.empty()) {
            EXPECT_EQ(o.out, "Cant open target file " + c.target + " for writing\n") << c.why;
            EXPECT_EQ(o.status, 1) << c.why << " (124: it hung)";
        } else {
            EXPECT_EQ(o.out, "") << c.why;
            EXPECT_EQ(o.status, 0) << c.why << " (124: it hung)";
            EXPECT_TRUE(readfile(at(c.made)) == text) << c.why << ": " << c.made << " lacks the text";
            fs::remove(at(c.made));
        }
        for (const auto &[name, to] : c.links) {
            EXPECT_TRUE(fs::is_symlink(at(name))) << c.why << ": " << name << " is no longer a link";
            fs::remove(at(name));
        }
        std::vector<std::string> left = entries();
        EXPECT_EQ(left, (std::vector<std::string>{"d", "in.gif"})) << c.why << ": files made";
        EXPECT_TRUE(fs::is_empty(at("d"))) << c.why;
    }
}

// A file that reports no length (a /proc file) yields its bytes all the
// same: its text is whole and the run succeeds.
TEST_F(program, a_file_that_reports_no_length_is_read_whole)
{
    if (!fs::exists("/proc/version") || fs::file_size("/proc/version") != 0) {
        GTEST_SKIP() << "no /proc/version of length 0 here";
    }
    writefile(at("version"), readfile("/proc/version"));
    const outcome o = run({"/proc/version", "out.txt"});
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(readfile(at("out.txt")) == reference(at("version"))) << "the text of /proc/version";
}

// A target the run makes has the mode a shell's > gives: 0666, less what
// the umask takes away.
TEST_F(program, a_target_made_has_the_mode_the_umask_leaves)
{
    writefile(at("in.gif"), "GIF89a");
    for (const auto &[mask, mode] : {std::pair{"000", 0666}, std::pair{"027", 0640}}) {
        fs::remove(at("out.txt"));
        const outcome o = runshell(std::string("umask ") + mask + "; \"$@\" in.gif out.txt");
        EXPECT_EQ(o.status, 0) << "umask " << mask;
        struct stat st {};
        ASSERT_EQ(::stat(at("out.txt").c_str(), &st), 0) << "umask " << mask;
        EXPECT_EQ(st.st_mode & 07777, static_cast<unsigned>(mode)) << "umask " << mask;
    }
}

// A name that goes through a file as if it were a folder (in.gif/x)
// reaches no file: it is not the file on standard output, which takes
// the message. A name that is a link reaches what the link does: a
// forgotten target whose link reaches standard output's file keeps the
// usage line out of it.
TEST_F(program, names_through_a_file_or_a_link_reach_what_they_name)
{
    writefile(at("in.gif"), "GIF89a");
    fs::create_symlink("in.gif", at("in.lnk"));
    const struct {
        std::string script;
        std::string out, err;
    } cases[] = {
        {R"("$@" in.gif/x out.txt > log.txt; cat log.txt)", "Cant open gifimage in.gif/x for reading\n", ""},
        {R"("$@" missing.gif in.gif/x > log.txt; cat log.txt)",
         "Cant open gifimage missing.gif for reading\n",
         ""},
        {R"("$@" in.lnk >> in.gif)", "", usage},
    };
    for (const auto &c : cases) {
        const outcome o = runshell(c.script);
        EXPECT_EQ(o.out, c.out) << c.script;
        EXPECT_EQ(o.err, c.err) << c.script;
        EXPECT_EQ(readfile(at("in.gif")), "GIF89a") << c.script << ": in.gif changed";
    }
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
        GTEST_SKIP()
            << "unchecked: a disk as both ends under two nodes, a loop device and its file, two loop "
               "devices over one file, and one that cannot say its file; a loop device needs root, "
               "losetup and a free device";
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
        // A file that no link of the stack names: only the answer the
        // loop device could not give refuses it.
        {disk, "other.txt", noioctl},
    };
    writefile(at("other.txt"), "other\n");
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

// A loop device that the user may not open by its name, given on standard
// input by a shell that may (root's): named, it is the stream's file, read
// through standard input, and what it stands for is what the stream's own
// descriptor answers. Run as the user nobody.
TEST_F(program, a_disk_on_standard_input_that_the_user_cannot_open_is_read_through_it)
{
    const std::string data = randombytes(64 * 1024, 31);
    writefile(at("disk.img"), data);
    const std::string disk = loopdevice(at("disk.img"));
    if (disk.empty()) {
        GTEST_SKIP() << "unchecked: a disk on standard input that the user cannot open; a loop device needs "
                        "root, losetup and a free device";
    }
    std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups --";
    for (const std::string &word : invocation({disk, "out.txt"}, readablecopy())) {
        command += " '" + word + "'";
    }
    const outcome o = runshell(command + " < " + disk);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(readfile(at("out.txt")) == reference(at("disk.img"))) << "not the disk's text";
    detach(disk);
}

// A loop device set up over nothing stands for no file: on standard input
// it is read (it holds no bytes), and no target is refused for it.
TEST_F(program, a_disk_over_nothing_on_standard_input_stands_for_no_file)
{
    // A free loop device, set up over nothing. Another test beside this
    // one (or any losetup) may set the same device up over a file while
    // the run reads it. Its disk sequence number, which each setting up
    // and letting go moves on, is read before the device is seen free and
    // after the run, when it must still be free: the same number shows it
    // stayed free throughout, and a run it does not is tried again on the
    // next free device.
    outcome o{};
    bool ran = false;
    for (int tries = 0; ::geteuid() == 0 && !ran && tries < 5; ++tries) {
        const std::string disk = firstline("PATH=$PATH:/sbin:/usr/sbin losetup --find 2>/dev/null");
        if (disk.rfind("/dev/loop", 0) != 0 || !fs::exists(disk)) {
            break;
        }
        const std::string sequence = "/sys/block/" + disk.substr(5) + "/diskseq";
        const std::string backing = "/sys/block/" + disk.substr(5) + "/loop/backing_file";
        const std::string before = fs::exists(sequence) ? readfile(sequence) : "";
        if (fs::exists(backing)) {
            continue; // set up already, since it was found
        }
        fs::remove(at("out.txt"));
        o = runshell("\"$@\" /dev/stdin out.txt < " + disk);
        ran = (fs::exists(sequence) ? readfile(sequence) : "") == before && !fs::exists(backing);
    }
    if (!ran) {
        GTEST_SKIP() << "unchecked: a disk over nothing on standard input; needs root, losetup and a free "
                        "device that stays free for a run";
    }
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(readfile(at("out.txt")), "");
}

// A loop device over a file, as the target, with standard output
// appending to that file: the text goes into the device, over the file's
// bytes from its start, as a disk is written; never through standard
// output, which only holds what the device holds.
TEST_F(program, a_disk_over_the_file_on_standard_output_is_written_as_the_disk)
{
    writefile(at("in.gif"), randombytes(3000, 32));
    writefile(at("disk.img"), std::string(64 * 1024, '\0'));
    const std::string disk = loopdevice(at("disk.img"));
    if (disk.empty()) {
        GTEST_SKIP() << "unchecked: a disk as the target over standard output's file; a loop device needs "
                        "root, losetup and a free device";
    }
    const outcome o = runshell("\"$@\" in.gif " + disk + " >> disk.img 2> err.txt");
    EXPECT_EQ(o.status, 0) << readfile(at("err.txt"));
    (void)std::system(("sync; PATH=$PATH:/sbin:/usr/sbin blockdev --flushbufs " + disk).c_str());
    detach(disk);
    const std::string image = readfile(at("disk.img"));
    const std::string text = reference(at("in.gif"));
    EXPECT_EQ(image.size(), std::size_t{64 * 1024}) << "standard output's file grew: written through it";
    EXPECT_TRUE(image.compare(0, text.size(), text) == 0) << "the disk does not start with the text";
}

// A loop device is asked what it stands for through a descriptor of it,
// which must still be the device the name was looked up as: a name that
// reaches another device by the time it is opened tells nothing of the
// first. Here dev0, a node of a loop device over a loop device, is
// swapped for a node of one over the log while the lookup's open is held
// back. With the wrong number of arguments the name is looked up for the
// usage line's sake, and since what it stands for cannot be said, it may
// be the log, which takes no message.
TEST_F(program, a_loop_device_is_asked_what_it_stands_for_only_as_the_device_looked_up)
{
    writefile(at("d.img"), randombytes(64 * 1024, 72));
    const std::string under = loopdevice(at("d.img"));
    if (under.empty() || !hasstrace() || !launcher().empty()) {
        if (!under.empty()) {
            detach(under);
        }
        GTEST_SKIP() << "unchecked: a loop device's name that reaches another device once opened; it needs "
                        "root, losetup, free loop devices, strace and a native build";
    }
    writefile(at("log.txt"), "log\n");
    const std::string over = loopdevice(under);
    const std::string logdev = loopdevice(at("log.txt"));
    ASSERT_FALSE(over.empty() || logdev.empty()) << "no more free loop devices";
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(::stat(over.c_str(), &a), 0);
    ASSERT_EQ(::stat(logdev.c_str(), &b), 0);
    ASSERT_EQ(::mknod(at("dev0").c_str(), S_IFBLK | 0600, a.st_rdev), 0);
    ASSERT_EQ(::mknod(at("devb").c_str(), S_IFBLK | 0600, b.st_rdev), 0);
    const outcome o =
        runshell("{ " +
                 traced("-o /dev/null -P '" + at("dev0").string() +
                        "' -e trace=openat,open -e inject=openat,open:delay_enter=600000:when=1") +
                 " '" + at("dev0").string() +
                 R"(' 2>&1 >> log.txt | cat > err.txt; } & sleep 0.3; mv devb dev0; wait)");
    EXPECT_EQ(readfile(at("log.txt")), "log\n") << "a message in a file the name may stand for";
    EXPECT_EQ(readfile(at("err.txt")), "Usage: vexmarl source.gif target.txt\n");
    detach(logdev);
    detach(over);
    detach(under);
}

// A disk holds the bytes of everything stacked on it and under it: a loop
// device over a loop device over a file is that file, and a disk holds
// every file of a file system on it, or on a partition of it, and a loop
// device over the disk that holds a file system. Each such pair as source and target
// is refused, and the disk left whole; a file elsewhere is written as any
// other. The stacks are made of loop devices over files of the test's own,
// with a file system on a partition mounted in the test's folder.
TEST_F(program, disks_are_followed_down_their_stack)
{
    const std::string data = randombytes(1024 * 1024, 57);
    writefile(at("disk.img"), data);
    const std::string l0 = loopdevice(at("disk.img"));
    if (l0.empty()) {
        GTEST_SKIP() << "unchecked: loop devices over loop devices, and files on a disk's partitions; "
                        "they need root, losetup and free loop devices";
    }
    const std::string l1 = loopdevice(l0);
    ASSERT_FALSE(l1.empty()) << "no loop device over " << l0;
    // A second stack of two over the same file: its bytes are the same.
    const std::string m0 = loopdevice(at("disk.img"));
    const std::string m1 = m0.empty() ? "" : loopdevice(m0);
    ASSERT_FALSE(m1.empty()) << "no second stack of loop devices";

    // An image with one partition, from sector 2048 to its end, holding a
    // file system.
    std::string image(8 * 1024 * 1024, '\0');
    const unsigned char entry[16] = {0, 0, 0, 0, 0x83, 0, 0, 0, 0x00, 0x08, 0, 0, 0x00, 0x38, 0, 0};
    std::copy(std::begin(entry), std::end(entry), image.begin() + 446);
    image[510] = '\x55';
    image[511] = '\xAA';
    writefile(at("fs.img"), image);
    const std::string whole = loopdevice(at("fs.img"), "-P");
    // A kernel without the partition tables' code makes no partition: the
    // file system is then on the whole disk, and the partition's cases are
    // left out, and said to be.
    const bool parted = !whole.empty() && fs::exists(whole + "p1");
    const std::string part = parted ? whole + "p1" : whole;
    if (!parted) {
        std::printf("unchecked here: a partition and its disk (no partition of %s was made)\n",
                    whole.c_str());
    }
    fs::create_directory(at("mnt"));
    const bool mounted = !whole.empty() && std::system(("PATH=$PATH:/sbin:/usr/sbin; mkfs.ext4 -q " + part +
                                                        " && mount " + part + " '" + at("mnt").string() + "'")
                                                           .c_str()) == 0;
    const std::string overpart = mounted ? loopdevice(part) : "";
    writefile(at("small.bin"), randombytes(3000, 58));
    // A file system on a loop device over a loop device over its image,
    // mounted on mnt2: the image, and the device between, hold its files.
    writefile(at("fs2.img"), std::string(4 << 20, '\0'));
    fs::create_directory(at("mnt2"));
    const std::string under2 =
        std::system(
            ("PATH=$PATH:/sbin:/usr/sbin; mkfs.ext4 -q -F '" + at("fs2.img").string() + "'").c_str()) == 0
            ? loopdevice(at("fs2.img"))
            : "";
    const std::string over2 = under2.empty() ? "" : loopdevice(under2);
    const bool mounted2 =
        !over2.empty() && std::system(("mount " + over2 + " '" + at("mnt2").string() + "'").c_str()) == 0;

    struct stackcase {
        std::string source;
        std::string target;
        bool refused;
    };
    std::vector<stackcase> cases = {
        {"disk.img", l1, true},
        {l0, l1, true},
        {l1, "disk.img", true},
        {l1, l0, true},
        {l1, m1, true},
        {m1, l1, true},
        {whole, "mnt/out.txt", true},
        {part, "mnt/out.txt", true},
        {"fs.img", "mnt/out.txt", true},
        {overpart, "mnt/out.txt", true},
        {"small.bin", "mnt/out.txt", false},
        {l1, "out.txt", false},
        {"fs2.img", "mnt2/out.txt", true},
        {under2, "mnt2/out.txt", true},
        {"small.bin", "mnt2/out.txt", false},
    };
    if (parted) {
        cases.push_back({whole, part, true});
        cases.push_back({part, whole, true});
    }
    for (const auto &c : cases) {
        const bool onmnt = c.target.rfind("mnt/", 0) == 0 || c.target.rfind("mnt2/", 0) == 0;
        if (onmnt && !(c.target.rfind("mnt2/", 0) == 0 ? mounted2 : mounted)) {
            ADD_FAILURE() << "no file system could be made and mounted for " << c.target;
            continue;
        }
        const std::string why = c.source + " " + c.target;
        std::error_code ec;
        if (onmnt || c.target == "out.txt") {
            fs::remove(at(c.target), ec);
        }
        const outcome o = run({c.source, c.target});
        if (c.refused) {
            EXPECT_EQ(o.out, "Cant open target file " + c.target + " for writing\n") << why;
            EXPECT_EQ(o.status, 1) << why;
            EXPECT_TRUE(!onmnt || !fs::exists(at(c.target)) || fs::file_size(at(c.target)) == 0)
                << why << ": text was written";
        } else {
            EXPECT_EQ(o.out, "") << why;
            EXPECT_EQ(o.status, 0) << why;
        }
        EXPECT_TRUE(readfile(at("disk.img")) == data) << why << ": disk.img changed";
    }
    // Standard output on the disk that holds the target's file system is
    // not the target: the text must never be written onto the disk.
    if (mounted) {
        writefile(at("mnt/out.txt"), "old");
        const std::string start = readfile(at("fs.img")).substr(0, 4096);
        const outcome o = runshell("\"$@\" small.bin mnt/out.txt > " + part);
        EXPECT_EQ(o.err, "Cant open target file mnt/out.txt for writing\n") << "standard output on " << part;
        EXPECT_EQ(o.status, 1) << "standard output on " << part;
        EXPECT_EQ(readfile(at("mnt/out.txt")), "old") << "standard output on " << part;
        EXPECT_TRUE(readfile(at("fs.img")).substr(0, 4096) == start) << "the text was written onto " << part;
    }
    if (!overpart.empty()) {
        detach(overpart);
    }
    if (mounted2) {
        EXPECT_EQ(std::system(("umount '" + at("mnt2").string() + "'").c_str()), 0);
    }
    if (!over2.empty()) {
        detach(over2);
    }
    if (!under2.empty()) {
        detach(under2);
    }
    if (mounted) {
        EXPECT_EQ(std::system(("umount '" + at("mnt").string() + "'").c_str()), 0);
    }
    if (!whole.empty()) {
        detach(whole);
    }
    detach(m1);
    detach(m0);
    detach(l1);
    detach(l0);
}

// A loop device whose own answer cannot be had (its LOOP_GET_STATUS64
// fails, here with ENXIO by strace) is known by what /sys says of it: two
// loop devices over two files are two disks, and the text of the one is
// written onto the other; a loop device and the file it is over are one,
// and refused either way round.
TEST_F(program, a_loop_device_that_gives_no_answer_is_known_by_sys)
{
    writefile(at("a.img"), randombytes(64 * 1024, 91));
    writefile(at("b.img"), std::string(128 * 1024, '\0'));
    const std::string a = hasstrace() && launcher().empty() ? loopdevice(at("a.img")) : "";
    if (a.empty()) {
        GTEST_SKIP() << "unchecked: loop devices that give no answer of their own; they need root, losetup, "
                        "strace, free loop devices and a native build";
    }
    const std::string b = loopdevice(at("b.img"));
    ASSERT_FALSE(b.empty()) << "no second loop device";
    const std::string silent = traced("-o /dev/null -e trace=ioctl -e inject=ioctl:error=ENXIO");
    const outcome two = runshell(silent + " " + a + " " + b);
    const outcome one = runshell(silent + " a.img " + a + "; " + silent + " " + a + " a.img");
    detach(b);
    detach(a);
    EXPECT_EQ(two.out, "");
    EXPECT_EQ(two.status, 0);
    const std::string text = reference(at("a.img"));
    EXPECT_TRUE(readfile(at("b.img")).compare(0, text.size(), text) == 0)
        << "the text is not on the other disk";
    EXPECT_EQ(one.out,
              "Cant open target file " + a + " for writing\nCant open target file a.img for writing\n");
}

// A test killed part way leaves no loop device and no mount behind: its
// folder's keeper lets them go before it removes the folder. The test of
// disk stacks is run in a process of its own, over a temporary folder of
// this test's, and killed once it holds a loop device, and once it has
// mounted a file system.
TEST_F(program, a_test_killed_leaves_no_loop_device_or_mount_behind)
{
    if (::geteuid() != 0 || !launcher().empty()) {
        GTEST_SKIP() << "unchecked: the loop devices and mounts of a killed test; they need root and a "
                        "native build";
    }
    const fs::path tmp = at("tmp");
    fs::create_directory(tmp);
    const std::string within = tmp.string() + "/";
    const auto devices = [&] { return loopdevicesover(tmp).size(); };
    const auto mounts = [&] { return !mountsin(tmp).empty(); };
    for (const bool mounted : {false, true}) {
        const pid_t pid = rerun("program.disks_are_followed_down_their_stack", "TMPDIR", tmp.string());
        // Ten minutes at most, as another suite may hold the loop devices.
        bool seen = false;
        for (int i = 0; i < 60000 && !seen; ++i) {
            seen = mounted ? mounts() : devices() > 0;
            if (!seen) {
                ::usleep(10000);
            }
        }
        ::kill(pid, SIGKILL);
        (void)::waitpid(pid, nullptr, 0);
        ASSERT_TRUE(seen) << "the killed test never "
                          << (mounted ? "mounted a file system" : "set up a device");
        bool left = true;
        for (int i = 0; i < 6000 && left; ++i) {
            left = devices() > 0 || mounts() || !fs::is_empty(tmp);
            if (left) {
                ::usleep(10000);
            }
        }
        EXPECT_EQ(devices(), 0U) << "loop devices left, killed " << (mounted ? "with" : "before")
                                 << " a mount:\n"
                                 << firstline("losetup -a | grep -F '" + within + "'");
        EXPECT_FALSE(mounts()) << "a file system left mounted";
        EXPECT_TRUE(fs::is_empty(tmp)) << "the killed test's folder was left";
    }
}

// A test killed while runs it started wait leaves none of them running:
// not a run a timeout started, nor one a shell put in the background, nor
// one as another user, none of which dies with the test as its own helpers
// do. A test of its own runs in a child, over a temporary folder of this
// test's, and is killed once its runs wait for readers of FIFOs that no
// one reads: alone, and with every process under it, found by their
// parents, as ctest ends a test at its timeout. Its folder goes too.
TEST_F(program, a_test_killed_leaves_no_process_behind)
{
    if (!launcher().empty()) {
        GTEST_SKIP() << "unchecked: the processes of a killed test; its runs are watched as native processes";
    }
    const fs::path tmp = at("tmp");
    fs::create_directory(tmp);
    fs::permissions(tmp, fs::perms::all);
    const bool root = ::geteuid() == 0;
    const std::size_t expected = root ? 3 : 2;
    const auto runs = [&] {
        std::size_t n = 0;
        for (const pid_t p : processesin(tmp)) {
            n += readsys("/proc/" + std::to_string(p) + "/comm") == "vexmarl\n" ? 1 : 0;
        }
        return n;
    };
    // A process and those under it, by the parents /proc gives.
    const auto tree = [](pid_t top) {
        std::vector<pid_t> found{top};
        for (std::size_t i = 0; i < found.size(); ++i) {
            std::error_code ec;
            for (fs::directory_iterator e("/proc", ec), end; !ec && e != end; e.increment(ec)) {
                const std::string stat = readsys(e->path() / "stat");
                const std::size_t close = stat.rfind(')');
                std::istringstream fields(close == std::string::npos ? "" : stat.substr(close + 1));
                std::string state;
                long parent = 0;
                fields >> state >> parent;
                if (parent == found[i]) {
                    found.push_back(static_cast<pid_t>(std::stol(e->path().filename().string())));
                }
            }
        }
        return found;
    };
    for (const bool whole : {false, true}) {
        const char *how = whole ? "killed with every process under it" : "killed alone";
        const pid_t pid = forkhelper();
        if (pid == 0) {
            (void)::setenv("TMPDIR", tmp.c_str(), 1);
            struct alone : program {
                void TestBody() override {}
                void start(bool root)
                {
                    SetUp();
                    writefile(at("in.gif"), "GIF89a");
                    for (const char *name : {"f1", "f2", "f3"}) {
                        (void)::mkfifo(at(name).c_str(), 0666);
                        (void)::chmod(at(name).c_str(), 0666);
                    }
                    std::string script = "timeout 600 \"$0\" in.gif f1 & \"$0\" in.gif f2 & ";
                    if (root) {
                        script += "setpriv --reuid=65534 --regid=65534 --clear-groups -- \"$1\" in.gif f3 & ";
                    }
                    (void)spawn({"sh", "-c", script + "wait", binary(), readablecopy()});
                }
            } test;
            test.start(root);
            ::_exit(0);
        }
        std::size_t seen = 0;
        for (int i = 0; i < 6000 && seen < expected; ++i) {
            seen = runs();
            ::usleep(10000);
        }
        for (const pid_t p : whole ? tree(pid) : std::vector<pid_t>{pid}) {
            ::kill(p, SIGKILL);
        }
        (void)::waitpid(pid, nullptr, 0);
        ASSERT_EQ(seen, expected) << how << ": the test's runs never all waited";
        bool left = true;
        for (int i = 0; i < 6000 && left; ++i) {
            left = !processesin(tmp).empty() || !fs::is_empty(tmp);
            if (left) {
                ::usleep(10000);
            }
        }
        const std::vector<pid_t> running = processesin(tmp);
        EXPECT_TRUE(running.empty()) << how << ": " << running.size() << " processes left running, the first "
                                     << readsys("/proc/" + std::to_string(running.empty() ? 0 : running[0]) +
                                                "/cmdline");
        EXPECT_TRUE(fs::is_empty(tmp)) << how << ": the killed test's folder was left";
        for (const pid_t p : running) {
            ::kill(p, SIGKILL);
        }
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(tmp, ec)) {
            fs::remove_all(e.path(), ec);
        }
    }
}

// A disk holds the files of a file system on a partition of it, or on a
// device made of it (a mapper or RAID device, whose slaves it is), as
// /sys/dev/block tells; where /sys says the file system's disk is a
// partition but not of which disk, that disk may be any. No device of
// these kinds can be made everywhere, so the run is given a /sys/dev/block
// of the test's own, in a mount namespace: the test folder's disk is made
// a partition of, or a device made of, a loop device over an image.
TEST_F(program, a_disk_holds_the_files_of_its_partitions_and_of_what_is_made_of_it)
{
    writefile(at("disk.img"), randombytes(64 * 1024, 67));
    const std::string disk = loopdevice(at("disk.img"));
    if (disk.empty() ||
        std::system("unshare -m sh -c 'mount -t tmpfs none /sys/dev/block' 2>/dev/null") != 0) {
        if (!disk.empty()) {
            detach(disk);
        }
        GTEST_SKIP()
            << "unchecked: a disk holding its partitions' and its mapper devices' files; a loop device "
               "and a /sys/dev/block of the test's own need root, losetup and unshare";
    }
    struct stat folder {};
    struct stat node {};
    ASSERT_EQ(::stat(dir.c_str(), &folder), 0);
    ASSERT_EQ(::stat(disk.c_str(), &node), 0);
    const std::string here =
        std::to_string(major(folder.st_dev)) + ":" + std::to_string(minor(folder.st_dev));
    const std::string loop = std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev));
    // The loop device as /sys shows one, and the test folder's disk.
    const std::string base = "mkdir -p " + loop + "/loop " + here + " && echo '" + at("disk.img").string() +
                             "' > " + loop + "/loop/backing_file";
    // An ext4 file system on a loop device of its own, mounted on mnt in
    // each run's namespace, over an image in the test folder.
    writefile(at("fs.img"), std::string(4 << 20, '\0'));
    const std::string fsdev =
        std::system(
            ("PATH=$PATH:/sbin:/usr/sbin; mkfs.ext4 -q -F '" + at("fs.img").string() + "'").c_str()) == 0
            ? loopdevice(at("fs.img"))
            : "";
    if (fsdev.empty()) {
        detach(disk);
        FAIL() << "no file system could be made on a loop device";
    }
    struct stat fsnode {};
    ASSERT_EQ(::stat(fsdev.c_str(), &fsnode), 0);
    const std::string fsloop =
        std::to_string(major(fsnode.st_rdev)) + ":" + std::to_string(minor(fsnode.st_rdev));
    fs::create_directory(at("mnt"));
    writefile(at("in.gif"), randombytes(3000, 68));
    // A stack m disks deep under a loop device, as /sys tells it: the
    // device over n1, each over the next, nm over nothing. The nodes are
    // the test's own, of numbers no disk has.
    const auto chain = [&](const std::string &top, int m) {
        std::string layout = "echo '" + at("n1").string() + "' > " + top + "/loop/backing_file";
        for (int i = 1; i <= m; ++i) {
            const std::string n = "7:" + std::to_string(200 + i);
            layout += " && mkdir -p " + n;
            if (i < m) {
                layout += " && mkdir " + n + "/loop && echo '" + at("n" + std::to_string(i + 1)).string() +
                          "' > " + n + "/loop/backing_file";
            }
        }
        return layout;
    };
    for (int i = 1; i <= 17; ++i) {
        ASSERT_EQ(::mknod(at("n" + std::to_string(i)).c_str(),
                          S_IFBLK | 0600,
                          makedev(7, static_cast<unsigned>(200 + i))),
                  0);
    }
    // The folder's disk made of n disks, each of its own number.
    const auto slaves = [&](int n) {
        std::string made = "mkdir -p";
        std::string named;
        for (int i = 0; i < n; ++i) {
            const std::string number = "8:" + std::to_string(400 + i);
            const std::string slave = here + "/slaves/s" + std::to_string(i);
            made += " " + slave + " " + number;
            named += " && echo " + number + " > " + slave + "/dev";
        }
        return made + named;
    };
    // The folder's disk made of a disk, made of a disk, m deep.
    const auto slavechain = [&](int m) {
        std::string layout = "true";
        std::string above = here;
        for (int i = 0; i < m; ++i) {
            const std::string number = "8:" + std::to_string(600 + i);
            layout += " && mkdir -p " + above + "/slaves/s " + number + " && echo " + number + " > " + above +
                      "/slaves/s/dev";
            above = number;
        }
        return layout;
    };
    // A node of the folder's own disk, only ever looked at.
    ASSERT_EQ(::mknod(at("herenode").c_str(), S_IFBLK | 0600, folder.st_dev), 0);
    // The file system's device, seen as none over nothing: its
    // LOOP_GET_STATUS64 fails with ENXIO, by strace.
    const std::string overnothing = hasstrace() ? "env ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o "
                                                  "/dev/null -e trace=ioctl -e inject=ioctl:error=ENXIO"
                                                : "";
    const struct {
        std::string layout;
        bool refused;
        const char *why;
        std::string target = "out.txt";
        std::string source = "";
        std::string prefix = ""; // what runs vexmarl
    } cases[] = {
        {"", false, "the folder's disk is no part of the loop device"},
        {"rmdir " + here, false, "the folder's disk is no disk /sys lists"},
        // A loop device that says it stands for disk.img, where /sys
        // names another backing, may stand for anything.
        {chain(loop, 1), true, "a loop device whose /sys backing is not the one it gives"},
        // A stack is followed down 16 disks; one deeper is not known
        // whole.
        {chain(fsloop, 16), false, "a file system over a stack 16 disks deep", "mnt/out.txt", "t/in.gif"},
        {chain(fsloop, 17), true, "a file system over a stack 17 disks deep", "mnt/out.txt", "t/in.gif"},
        // The loop device as the source: the file it is over is looked
        // for down the same 16 disks, and its own answer is followed down
        // as deep as /sys's backing is.
        {chain(fsloop, 16),
         false,
         "a loop device onto a file system over a stack 16 disks deep",
         "mnt/out.txt"},
        {"mkdir " + here + "/loop && " + chain(here, 15),
         false,
         "a loop device over a file on a disk over a stack 15 disks deep, onto a file system",
         "mnt/out.txt"},
        // Through its image, a file on a disk 15 disks over the bottom,
        // and then one more.
        {"mkdir " + here + "/loop && " + chain(here, 15),
         false,
         "a file system over its image, on a disk over a stack 15 disks deep",
         "mnt/out.txt",
         "t/in.gif"},
        {"mkdir " + here + "/loop && " + chain(here, 16),
         true,
         "a file system over its image, on a disk over a stack 16 disks deep",
         "mnt/out.txt",
         "t/in.gif"},
        {"", true, "a file system on the disk that is the source", "mnt/out.txt", fsdev, overnothing},
        // That device read as the source, onto a file elsewhere: what it
        // stands for is followed down the 16 disks /sys tells, and no
        // deeper.
        {chain(fsloop, 16),
         false,
         "a loop device over a stack 16 disks deep, as the source",
         "out.txt",
         fsdev,
         overnothing},
        {chain(fsloop, 17),
         true,
         "a loop device over a stack 17 disks deep, as the source",
         "out.txt",
         fsdev,
         overnothing},
        {"touch " + here + "/partition && echo " + loop + " > dev && rm -r " + loop + "/loop && ln -s loop " +
             loop + "/loop",
         true,
         "a partition of a disk /sys cannot say is a loop device or not",
         "out.txt",
         "t/in.gif"},
        {"ln -s partition " + here + "/partition", true, "a disk /sys cannot say is a partition or not"},
        // What could not be said stays unsaid, however many disks below
        // are known not to hold the file.
        {"ln -s partition " + here + "/partition && " + slaves(3),
         true,
         "a disk /sys cannot say is a partition or not, made of 3 disks"},
        // A partition's disk is one disk below it: a partition of a disk
        // over a stack 15 disks deep is within the 16 followed.
        {"touch " + here + "/partition && echo " + loop + " > dev && " + chain(loop, 15),
         false,
         "a partition of a disk over a stack 15 disks deep",
         "out.txt",
         "t/in.gif"},
        {"touch " + here + "/partition && echo " + loop + " > dev && " + chain(loop, 16),
         true,
         "a partition of a disk over a stack 16 disks deep",
         "out.txt",
         "t/in.gif"},
        {"ln -s slaves " + here + "/slaves", true, "a disk whose parts /sys cannot list"},
        {"rmdir " + here + " && ln -s " + here + " " + here,
         true,
         "a target on tmpfs, against a loop device over a file on a disk /sys cannot say is one",
         "t/out.txt"},
        {"rmdir " + here + " && ln -s " + here + " " + here,
         true,
         "a source on tmpfs, against a file system on a loop device over a file on a disk /sys cannot say is "
         "one",
         "mnt/out.txt",
         "t/in.gif"},
        {"touch " + here + "/partition && echo " + loop + " > dev", true, "a partition of the loop device"},
        {"mkdir -p " + here + "/slaves/loop && echo " + loop + " > " + here + "/slaves/loop/dev",
         true,
         "made of the loop device"},
        {"mkdir -p " + here + "/slaves/loop", true, "made of a disk /sys does not name"},
        // The stack is searched for the one file asked about, however
        // many disks each level holds.
        {slaves(3), false, "made of 3 disks", "out.txt", "t/in.gif"},
        {slaves(24), false, "made of 24 disks", "out.txt", "t/in.gif"},
        {slaves(30), false, "made of 30 disks", "out.txt", "t/in.gif"},
        {slaves(100), false, "made of 100 disks", "out.txt", "t/in.gif"},
        // Each disk a disk is made of is one level deeper.
        {slavechain(16), false, "made of a disk made of a disk, 16 deep", "out.txt", "t/in.gif"},
        {slavechain(17), true, "made of a disk made of a disk, 17 deep", "out.txt", "t/in.gif"},
        // A search looks at 4096 disks at most: the target's file, its
        // disk and that disk's parts.
        {slaves(4094), false, "made of 4094 disks, the most one search looks at", "out.txt", "t/in.gif"},
        {slaves(4095), true, "made of 4095 disks, one more than a search looks at", "out.txt", "t/in.gif"},
        {slaves(100) + " && mkdir 8:457/loop && echo '" + at("t/in.gif").string() +
             "' > 8:457/loop/backing_file",
         true,
         "made of 100 disks, one a loop device over the source",
         "out.txt",
         "t/in.gif"},
        // The folder's disk as a loop device: over nothing, over a file
        // since removed, over itself.
        {"mkdir " + here + "/loop",
         false,
         "a disk that is a loop device over nothing",
         "out.txt",
         "t/in.gif"},
        {"mkdir " + here + "/loop && echo /removed.img > " + here + "/loop/backing_file",
         true,
         "a disk that is a loop device over a file since removed",
         "out.txt",
         "t/in.gif"},
        {"mkdir " + here + "/loop && echo '" + at("herenode").string() + "' > " + here + "/loop/backing_file",
         false,
         "a disk that is a loop device over itself",
         "out.txt",
         "t/in.gif"},
        {"touch " + here + "/partition", true, "a partition of a disk /sys does not name"},
        {"touch " + here + "/partition dev", true, "a partition of a disk /sys names as nothing"},
        {"rm " + loop + "/loop/backing_file && mkdir " + loop + "/loop/backing_file",
         true,
         "a loop device whose backing /sys cannot say"},
        {"echo " + disk + " > " + loop + "/loop/backing_file",
         true,
         "a loop device over itself, down without end"},
    };
    fs::create_directory(at("t"));
    for (const auto &c : cases) {
        if (c.source == fsdev && c.prefix.empty()) {
            std::printf("unchecked here: %s (no strace)\n", c.why);
            continue;
        }
        fs::remove(at("out.txt"));
        const std::string withfs = base + " && mkdir -p " + fsloop + "/loop && echo '" +
                                   at("fs.img").string() + "' > " + fsloop + "/loop/backing_file";
        // The layout, made in /sys/dev/block by a script, as a long one is
        // more than one argument may hold.
        writefile(at("layout.sh"), withfs + (c.layout.empty() ? "" : " && " + c.layout) + "\n");
        // Through a pipe, for a file on the folder's disk can take no
        // message where that disk is the source's; t is a tmpfs of the
        // run's own, whose files lie on no disk, and mnt the file system.
        outcome o = runshell("{ unshare -m sh -c 'mount -t tmpfs none /sys/dev/block && mount -t tmpfs none "
                             "\"$0/t\" && cd /sys/dev/block && sh \"$0/layout.sh\" && cd \"$0\" && mount " +
                             fsdev + " mnt && cp in.gif t/in.gif && exec " + c.prefix + " \"$@\"' '" +
                             dir.string() + "' \"$@\" " + (c.source.empty() ? disk : c.source) + " " +
                             c.target + "; echo $? > status; } | cat");
        o.status = std::stoi(readfile(at("status")));
        if (c.refused) {
            EXPECT_EQ(o.out, "Cant open target file " + c.target + " for writing\n") << c.why;
            EXPECT_EQ(o.status, 1) << c.why;
        } else {
            EXPECT_EQ(o.out, "") << c.why;
            EXPECT_EQ(o.status, 0) << c.why;
            // A target on the run's own mounts is gone with them, and a
            // file system's device changes once it is unmounted.
            if (c.target == "out.txt" && c.source != fsdev) {
                const fs::path from = c.source.empty() ? at("disk.img") : at("in.gif");
                EXPECT_TRUE(readfile(at(c.target)) == reference(from)) << c.why;
            }
        }
    }

    // A run that compares more disks than it keeps stacks of (the usage
    // line, every name looked up: 40 disks, none of them the log's) keeps
    // each stack whole, and the log takes the message. The nodes are of a
    // major that no loop device has, so that nothing is opened.
    std::string names;
    std::string disks = base;
    for (int i = 0; i < 40; ++i) {
        const auto number = makedev(8, static_cast<unsigned>(300 + i));
        ASSERT_EQ(::mknod(at("b" + std::to_string(i)).c_str(), S_IFBLK | 0600, number), 0);
        names += " b" + std::to_string(i);
        disks += " && mkdir 8:" + std::to_string(300 + i);
    }
    const outcome many =
        runshell("unshare -m sh -c 'mount -t tmpfs none /sys/dev/block && cd /sys/dev/block && " + disks +
                 " && cd \"$0\" && exec \"$@\"' '" + dir.string() + "' \"$@\"" + names + " > log.txt");
    EXPECT_EQ(readfile(at("log.txt")), "Usage: vexmarl source.gif target.txt\n") << "40 disks compared";
    EXPECT_EQ(many.err, "") << "40 disks compared";
    detach(fsdev);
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

// A target name that reaches nothing is made as a file with no name, and
// named once the run holds it. A name another took meanwhile (here the
// naming fails with EEXIST, by strace) is opened as the shell opens it:
// made, or found, and written. Where that fails too (the opens of the
// name fail with EEXIST), the target is refused at once, and nothing is
// made.
TEST_F(program, a_target_name_taken_while_its_file_is_made_is_opened_as_the_shell_opens_it)
{
    if (!hasstrace() || !launcher().empty()) {
        GTEST_SKIP() << "needs strace and a native build";
    }
    writefile(at("in.gif"), randombytes(5000, 74));
    const std::string t = at("t").string();
    const struct {
        const char *faults;
        bool refused;
    } cases[] = {
        {"-e inject=linkat:error=EEXIST:when=1", false},
        {"-e inject=linkat:error=EEXIST -e inject=openat:error=EEXIST:when=1", false},
        {"-e inject=linkat:error=EEXIST -e inject=openat:error=EEXIST:when=1..2", true},
    };
    for (const auto &c : cases) {
        fs::remove(at("t"));
        const outcome o = runshell(traced("-o /dev/null -P '" + t + "' -e trace=linkat,openat " + c.faults) +
                                   " in.gif '" + t + "'");
        if (c.refused) {
            EXPECT_EQ(o.out, "Cant open target file " + t + " for writing\n") << c.faults;
            EXPECT_EQ(o.status, 1) << c.faults;
            EXPECT_FALSE(fs::exists(at("t"))) << c.faults;
        } else {
            EXPECT_EQ(o.out, "") << c.faults;
            EXPECT_EQ(o.status, 0) << c.faults;
            EXPECT_TRUE(readfile(at("t")) == reference(at("in.gif"))) << c.faults;
        }
        EXPECT_EQ(entries().size(), c.refused ? std::size_t{1} : std::size_t{2})
            << c.faults << ": a file was left behind";
    }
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
    const outcome o = runfaulted(at("in.gif"), "read", "EIO", "2", "in.gif out.txt");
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

// A target that is not there is made with no name in its folder, and
// named once the run holds it, whatever form its path takes; a name that
// ends in "/" can name no file, and no file is made for it.
TEST_F(program, a_target_not_there_is_made_unnamed_in_its_folder)
{
    if (!launcher().empty() || !hasstrace()) {
        GTEST_SKIP() << "unchecked: the unnamed making of a target; needs strace and a native build";
    }
    writefile(at("in.gif"), randombytes(2000, 42));
    fs::create_directory(at("d"));
    const struct {
        std::string target;
        std::string folder;
    } cases[] = {{"t", "\".\""},
                 {"d/t", "\"d\""},
                 {"./d/t2", "\"./d\""},
                 {"d//t3", "\"d/\""},
                 {at("d").string() + "/u", "\"" + at("d").string() + "\""}};
    for (const auto &c : cases) {
        const outcome o = runshell(traced("-o trace.txt -e trace=openat") + " in.gif " + c.target);
        EXPECT_EQ(o.status, 0) << c.target;
        const std::string trace = readfile(at("trace.txt"));
        // Its flags as strace names them, O_LARGEFILE among them on a
        // 32-bit build.
        const std::size_t made = trace.find("openat(AT_FDCWD, " + c.folder + ", O_WRONLY|");
        EXPECT_TRUE(made != std::string::npos &&
                    trace.substr(made, trace.find('\n', made) - made).find("O_TMPFILE") != std::string::npos)
            << c.target << ": " << trace;
        EXPECT_EQ(trace.find("O_CREAT"), std::string::npos)
            << c.target << ": made again with its name: " << trace;
        EXPECT_TRUE(readfile(c.target[0] == '/' ? fs::path(c.target) : at(c.target)) ==
                    reference(at("in.gif")))
            << c.target;
    }
    const outcome o = run({"in.gif", "d/"});
    EXPECT_EQ(o.out, "Cant open target file d/ for writing\n");
    EXPECT_EQ(o.status, 1);
}

// A target that starts empty, of a regular source, gets the room for its
// whole text ahead, its length kept, on ext4 and XFS and nowhere else (a
// tmpfs's pages made ahead cost more than they save); a target that
// holds data already, or appends, gets none.
TEST_F(program, the_room_for_the_text_is_reserved_only_where_the_file_system_gains)
{
    if (!launcher().empty() || !hasstrace()) {
        GTEST_SKIP() << "unchecked: the room reserved for the text; needs strace and a native build";
    }
    struct statfs where {};
    ASSERT_EQ(::statfs(dir.c_str(), &where), 0);
    const bool gains = where.f_type == 0xEF53 || where.f_type == 0x58465342;
    writefile(at("in.gif"), randombytes(100000, 41));
    const std::string length = std::to_string(reference(at("in.gif")).size());
    const struct {
        std::string line;
        bool reserved;
    } cases[] = {
        {"in.gif out.txt", gains},
        {"in.gif /dev/shm/vexmarl-room-" + std::to_string(::getpid()) + ".txt", false},
        {"in.gif /dev/stdout >> log.txt", false},
    };
    for (const auto &c : cases) {
        writefile(at("log.txt"), "log\n");
        fs::remove(at("out.txt"));
        const outcome o = runshell(traced("-o trace.txt -e trace=fallocate") + " " + c.line);
        EXPECT_EQ(o.status, 0) << c.line;
        const std::string trace = readfile(at("trace.txt"));
        const bool made = trace.find("FALLOC_FL_KEEP_SIZE, 0, " + length + ")") != std::string::npos;
        EXPECT_EQ(made, c.reserved) << c.line << ": " << trace;
        if (!c.reserved) {
            EXPECT_EQ(trace.find("fallocate("), std::string::npos) << c.line << ": " << trace;
        }
    }
    std::error_code ec;
    fs::remove("/dev/shm/vexmarl-room-" + std::to_string(::getpid()) + ".txt", ec);
}

// Whether the test's folder is on a file system where the run reserves
// room for its text ahead of its writes (ext4, XFS).
bool reservesroom(const fs::path &dir)
{
    struct statfs where {};
    return ::statfs(dir.c_str(), &where) == 0 && (where.f_type == 0xEF53 || where.f_type == 0x58465342);
}

// The bytes a file takes on its disk, and the most it may take for its
// length: whole blocks, and slack more.
std::uint64_t taken(const fs::path &file)
{
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

std::uint64_t blocksfor(const fs::path &file, std::uint64_t slack)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return 0;
    }
    const auto block = static_cast<std::uint64_t>(st.st_blksize);
    return (static_cast<std::uint64_t>(st.st_size) + block - 1) / block * block + slack;
}

// A regular target is written in pieces of the buffer's size, 131,072
// bytes, which fall on page boundaries, but for the last; and only a
// target that holds something is cut: one the run made, or found empty,
// is written as it is.
TEST_F(program, a_target_is_written_in_whole_pages_and_cut_only_if_it_holds_something)
{
    if (!launcher().empty() || !hasstrace()) {
        GTEST_SKIP() << "unchecked: the pieces a target is written in; needs strace and a native build";
    }
    writefile(at("in.gif"), randombytes(1000000, 45));
    const std::string text = reference(at("in.gif"));
    const struct {
        const char *why;
        std::optional<std::string> there; // what out.txt holds before, if it is there
        bool cut;
    } cases[] = {
        {"a target the run makes", std::nullopt, false},
        {"an empty target", std::string(), false},
        {"a target that holds something", std::string("old text"), true},
    };
    for (const auto &c : cases) {
        fs::remove(at("out.txt"));
        if (c.there) {
            writefile(at("out.txt"), *c.there);
        }
        // Traced by its name where it is there, and else by every call.
        const std::string filter = c.there ? "-P '" + at("out.txt").string() + "' " : "";
        const outcome o =
            runshell(traced("-o trace.txt " + filter + "-e trace=write,/^ftruncate") + " in.gif out.txt");
        EXPECT_EQ(o.status, 0) << c.why;
        EXPECT_TRUE(readfile(at("out.txt")) == text) << c.why;
        std::vector<std::size_t> writes;
        int cuts = 0;
        std::istringstream trace(readfile(at("trace.txt")));
        for (std::string line; std::getline(trace, line);) {
            const std::size_t eq = line.rfind("= ");
            if (line.find(" write(") != std::string::npos && eq != std::string::npos) {
                writes.push_back(std::stoul(line.substr(eq + 2)));
            }
            // ftruncate64 on a 32-bit system.
            cuts += line.find(" ftruncate") != std::string::npos ? 1 : 0;
        }
        ASSERT_FALSE(writes.empty()) << c.why;
        std::size_t total = 0;
        for (std::size_t k = 0; k < writes.size(); ++k) {
            if (k + 1 < writes.size()) {
                EXPECT_EQ(writes[k], 131072U) << c.why << ": write " << k;
            }
            total += writes[k];
        }
        EXPECT_EQ(total, text.size()) << c.why;
        EXPECT_EQ(cuts, c.cut ? 1 : 0) << c.why;
    }
}

// The room reserved ahead of the writes is a window: no reservation asks
// for more than 64 MiB past where the run's writes have reached, so that
// a run that ends however it ends leaves no more than that reserved. It
// is renewed whole, to 64 MiB past the writes or the text's end, each
// time less than half of it lies ahead, and never sooner: at every write
// half of it at least lies ahead.
TEST_F(program, the_room_reserved_ahead_is_at_most_a_window_past_the_writes)
{
    if (!launcher().empty() || !hasstrace() || !reservesroom(dir)) {
        GTEST_SKIP()
            << "unchecked: the window of room reserved ahead; it is reserved only on ext4 and XFS, and "
               "the test needs strace and a native build";
    }
    // 100 MiB of zeros, sparse, whose text is some 135 MiB.
    {
        const int fd = ::open(at("in.gif").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);
        ::close(fd);
    }
    writefile(at("out.txt"), "");
    const outcome o =
        runshell(traced("-o trace.txt -P '" + at("out.txt").string() + "' -e trace=write,fallocate") +
                 " in.gif out.txt");
    EXPECT_EQ(o.status, 0);
    const std::uint64_t final = fs::file_size(at("out.txt"));
    constexpr std::uint64_t window = 64ULL << 20;
    std::uint64_t written = 0;
    std::uint64_t reserved = 0;
    int reservations = 0;
    std::istringstream trace(readfile(at("trace.txt")));
    for (std::string line; std::getline(trace, line);) {
        const std::size_t eq = line.rfind("= ");
        if (line.find(" write(") != std::string::npos && eq != std::string::npos) {
            EXPECT_GE(reserved, std::min(final, written + window / 2)) << "less than half ahead: " << line;
            written += std::stoull(line.substr(eq + 2));
        }
        const std::size_t at = line.find("FALLOC_FL_KEEP_SIZE, ");
        if (at != std::string::npos) {
            unsigned long long offset = 0;
            unsigned long long length = 0;
            ASSERT_EQ(std::sscanf(line.c_str() + at, "FALLOC_FL_KEEP_SIZE, %llu, %llu", &offset, &length), 2);
            EXPECT_EQ(offset + length, std::min(final, written + window)) << line;
            EXPECT_GE(offset, reserved) << "reserved again: " << line;
            EXPECT_TRUE(reservations == 0 || reserved - written < window / 2)
                << "renewed with half the window ahead: " << line;
            reserved = offset + length;
            ++reservations;
        }
    }
    EXPECT_EQ(reserved, final) << "the whole text's room was not reserved";
    EXPECT_GT(reservations, 2);
    EXPECT_LE(taken(at("out.txt")), blocksfor(at("out.txt"), 0));
}

// The room for a source read through standard input from past its start
// is sized from where the read starts: a successful run leaves its
// target in the blocks its text takes, and none more.
TEST_F(program, the_room_for_standard_input_read_from_past_its_start_is_its_texts)
{
    if (!launcher().empty() || !reservesroom(dir)) {
        GTEST_SKIP()
            << "unchecked: the room for standard input read from past its start; it is reserved only on "
               "ext4 and XFS, for a native build";
    }
    writefile(at("in.gif"), randombytes(3000000, 46));
    writefile(at("rest"), readfile(at("in.gif")).substr(2900000));
    const outcome o =
        runshell("{ dd bs=100000 count=29 of=/dev/null 2>/dev/null; \"$@\" /dev/stdin out.txt; } < in.gif");
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(readfile(at("out.txt")) == reference(at("rest")));
    EXPECT_LE(taken(at("out.txt")), blocksfor(at("out.txt"), 0)) << "room is left past the text";
}

// On a disk file system the target's room is reserved ahead; a run that
// fails part way gives back what it did not write, so that its target
// takes no more room than its bytes: after a read error, at a file-size
// limit, and on a full disk (a write that fails with ENOSPC, by strace).
// Each target keeps what was written.
// A reservation that fails for want of room may have taken some of it:
// a run that then fails gives back what lies past its bytes all the same.
// Here the reservation fails with ENOSPC and the third write with it too,
// by strace, and the run cuts its target to its own length.
TEST_F(program, room_a_failed_reservation_took_is_given_back_by_a_failed_run)
{
    if (!launcher().empty() || !hasstrace() || !reservesroom(dir)) {
        GTEST_SKIP()
            << "unchecked: the room a failed reservation took; it is reserved only on ext4 and XFS, and "
               "the test needs strace and a native build";
    }
    writefile(at("in.gif"), randombytes(1000000, 49));
    writefile(at("out.txt"), "");
    const outcome o =
        runshell(traced("-o trace.txt -P '" + at("out.txt").string() +
                        "' -e trace=fallocate,write,/^ftruncate -e inject=fallocate:error=ENOSPC:when=1 "
                        "-e inject=write:error=ENOSPC:when=3") +
                 " in.gif out.txt");
    EXPECT_EQ(o.out, "Cant write target file out.txt\n");
    EXPECT_EQ(o.status, 1);
    const std::string trace = readfile(at("trace.txt"));
    const std::size_t failed = trace.find("write(");
    EXPECT_NE(trace.find(" ftruncate", failed == std::string::npos ? 0 : failed), std::string::npos)
        << "the target was not cut to its length:\n"
        << trace;
}

TEST_F(program, a_failed_run_keeps_no_room_past_its_bytes)
{
    struct statfs where {};
    ASSERT_EQ(::statfs(dir.c_str(), &where), 0);
    constexpr long ext4 = 0xEF53;
    constexpr long xfs = 0x58465342;
    if (!launcher().empty() || !hasstrace() || (where.f_type != ext4 && where.f_type != xfs)) {
        GTEST_SKIP() << "unchecked: the room a failed run gives back; it is reserved only on ext4 and XFS, "
                        "and the test needs strace and a native build";
    }
    writefile(at("in.gif"), randombytes(5000000, 39));
    const struct {
        const char *why;
        std::string script;
        std::string message;
    } cases[] = {
        {"a read error",
         traced("-o /dev/null -P '" + at("in.gif").string() +
                "' -e trace=read -e inject=read:error=EIO:when=3") +
             " in.gif out.txt",
         "Read error"},
        {"a file-size limit",
         "ulimit -f 512; exec \"$@\" in.gif out.txt",
         "Cant write target file out.txt\n"},
        {"a full disk",
         traced("-o /dev/null -P '" + at("out.txt").string() +
                "' -e trace=write -e inject=write:error=ENOSPC:when=4") +
             " in.gif out.txt",
         "Cant write target file out.txt\n"},
    };
    for (const auto &c : cases) {
        // There already, and empty, so that strace tells its calls by its
        // name.
        writefile(at("out.txt"), "");
        const outcome o = runshell(c.script);
        EXPECT_EQ(o.out, c.message) << c.why;
        EXPECT_EQ(o.status, 1) << c.why;
        struct stat st {};
        ASSERT_EQ(::stat(at("out.txt").c_str(), &st), 0) << c.why;
        EXPECT_GT(st.st_size, 0) << c.why;
        const auto block = static_cast<std::uint64_t>(st.st_blksize);
        const std::uint64_t calledfor = (static_cast<std::uint64_t>(st.st_size) + block - 1) / block * block;
        EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, calledfor)
            << c.why << ": " << st.st_size << " bytes take " << st.st_blocks * 512;
        // All but its last line, which may end where the read did, with
        // padding, is the start of the whole text.
        std::string text = readfile(at("out.txt"));
        text.erase(text.size() < 3 ? 0 : text.rfind("\r\n", text.size() - 3) + 2);
        EXPECT_TRUE(reference(at("in.gif")).compare(0, text.size(), text) == 0)
            << c.why << ": not the text's start";
    }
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
    // A write that fails ends the run there: a source without end is not
    // read on into a target that takes nothing (status 124: it ran on).
    if (fs::exists("/dev/zero")) {
        std::vector<std::string> argv = {"timeout", "20"};
        const std::vector<std::string> program = invocation({"/dev/zero", "/dev/full"});
        argv.insert(argv.end(), program.begin(), program.end());
        const outcome o = runcommand(argv);
        EXPECT_EQ(o.out, "Cant write target file /dev/full\n") << "/dev/zero";
        EXPECT_EQ(o.status, 1) << "/dev/zero (124: it read on)";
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
