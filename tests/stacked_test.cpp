// vexmarl where one file is seen through two file systems (an overlay, a
// FUSE union or mirror) or where /sys answers only in part: no name of
// the source is ever written, and no run is refused for a fact that is
// only missing. Each case runs in a mount and process namespace of its
// own, so that its mounts and the FUSE daemons it starts end with it,
// however the test ends.

#include "program.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <sstream>

namespace {

class stacked : public program {
protected:
    // Runs a shell script in the test's folder, in a mount and process
    // namespace of its own ("$@" stands for vexmarl): every mount it makes
    // is gone when it ends, and every process it started with it. Its
    // status 77 stands for a mount that could not be made.
    outcome isolated(const std::string &script) const
    {
        writefile(at("case.sh"), "set -u\n" + script);
        return runshell("unshare -m -p -f --kill-child --mount-proc sh case.sh \"$@\"");
    }

    // Whether this test may mount: root, and a namespace of its own.
    static bool maymount()
    {
        return ::geteuid() == 0 && launcher().empty() &&
               std::system("unshare -m -p -f --kill-child true 2>/dev/null") == 0;
    }

    static bool has(const std::string &tool)
    {
        return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
    }
};

// What a run's line says: the pair of names, then its status.
std::string refusal(const std::string &pair, const std::string &target)
{
    return "Cant open target file " + target + " for writing\n" + pair + " 1\n";
}

// The shell lines that run vexmarl on each pair and print the pair and
// the run's status.
std::string runs(const std::vector<std::string> &pairs)
{
    std::string lines;
    for (const auto &p : pairs) {
        lines += "\"$@\" " + p + "; echo \"" + p + " $?\"\n";
    }
    return lines;
}

// An overlay shows a file of its lower layer under the lower file's inode
// number, and a file changed through it (copied up) with the upper file's
// length and times but another inode number: each is the other name's
// file, either way round. A new name in the merged folder is written.
TEST_F(stacked, a_file_through_an_overlay_is_the_file_of_its_layer)
{
    if (!maymount()) {
        GTEST_SKIP() << "unchecked: an overlay's files against its layers'; mounting needs root and unshare";
    }
    for (const char *d : {"lower", "upper", "work", "merged"}) {
        fs::create_directory(at(d));
    }
    const std::string f = randombytes(3000, 481);
    const std::string h = randombytes(3000, 482);
    writefile(at("lower/f"), f);
    writefile(at("lower/h"), h);
    const std::vector<std::string> pairs = {"merged/f upper/f",
                                            "upper/f merged/f",
                                            "merged/h lower/h",
                                            "lower/h merged/h",
                                            "lower/h merged/new.txt"};
    const outcome o =
        isolated("mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work merged "
                 "2>/dev/null || exit 77\n"
                 "printf more >> merged/f\n" +
                 runs(pairs));
    if (o.status == 77) {
        GTEST_SKIP() << "unchecked: an overlay's files against its layers'; no overlay could be mounted";
    }
    EXPECT_EQ(o.out,
              refusal(pairs[0], "upper/f") + refusal(pairs[1], "merged/f") + refusal(pairs[2], "lower/h") +
                  refusal(pairs[3], "merged/h") + pairs[4] + " 0\n");
    EXPECT_TRUE(readfile(at("upper/f")) == f + "more") << "the copied-up file was changed";
    EXPECT_TRUE(readfile(at("lower/h")) == h) << "the lower file was changed";
    // Opened for writing through the overlay, the lower file is copied up
    // as it is, as the shell's > would copy it.
    EXPECT_TRUE(!fs::exists(at("upper/h")) || readfile(at("upper/h")) == h) << "the file was changed";
    EXPECT_TRUE(readfile(at("upper/new.txt")) == reference(at("lower/h")));
}

// A FUSE union that numbers its files anew shows a branch's file with
// its length and times, to the nanosecond: the view's file and the
// branch's are one, either way round. A new name in the view is written.
TEST_F(stacked, a_file_through_a_fuse_union_is_the_file_of_its_branch)
{
    if (!maymount()) {
        GTEST_SKIP()
            << "unchecked: a FUSE union's files against its branch's; mounting needs root and unshare";
    }
    const struct {
        const char *tool;
        const char *mount;
    } unions[] = {
        {"mergerfs", "mergerfs -f branch view"},
        {"unionfs", "unionfs -f branch=RW view"},
    };
    int tried = 0;
    for (const auto &u : unions) {
        if (!has(u.tool)) {
            std::printf("unchecked here: a union by %s, which is not installed\n", u.tool);
            continue;
        }
        fs::remove_all(at("branch"));
        fs::create_directory(at("branch"));
        fs::create_directory(at("view"));
        const std::string f = randombytes(4000, 483);
        writefile(at("branch/f"), f);
        const std::vector<std::string> pairs = {
            "view/f branch/f", "branch/f view/f", "branch/f view/new.txt"};
        const outcome o = isolated(std::string(u.mount) + " 2>/dev/null &\n" +
                                   "for i in $(seq 100); do [ -e view/f ] && break; sleep 0.05; done\n"
                                   "[ -e view/f ] || exit 77\n" +
                                   runs(pairs));
        if (o.status == 77) {
            std::printf("unchecked here: a union by %s, which could not mount\n", u.tool);
            continue;
        }
        ++tried;
        EXPECT_EQ(o.out, refusal(pairs[0], "branch/f") + refusal(pairs[1], "view/f") + pairs[2] + " 0\n")
            << u.tool;
        EXPECT_TRUE(readfile(at("branch/f")) == f) << u.tool << ": the source was changed";
        EXPECT_TRUE(readfile(at("branch/new.txt")) == reference(at("branch/f"))) << u.tool;
    }
    if (tried == 0) {
        GTEST_SKIP() << "unchecked: a FUSE union's files against its branch's; neither mergerfs nor "
                        "unionfs-fuse could mount";
    }
}

// A file being written changes its length and times between two looks.
// A mirror (bindfs) passes its inode number on, and a union (mergerfs)
// shows its length and times as they are once asked afresh: while an
// application appends to the branch's log every 2 ms, every run of the
// mirror's or the view's name onto the branch's, and back, is refused,
// and the log only ever grows. In some of the runs strace holds back the
// target's open by 20 ms, so that the log surely changes between the
// looks at the source around the target's.
TEST_F(stacked, a_file_being_written_is_refused_through_a_mirror_and_a_union)
{
    if (!maymount()) {
        GTEST_SKIP()
            << "unchecked: a file being written, through a mirror and a union; mounting needs root and "
               "unshare";
    }
    const bool slowed = hasstrace();
    if (!slowed) {
        std::printf("unchecked here: runs whose target's open is held back; they need strace\n");
    }
    int tried = 0;
    for (const char *tool : {"bindfs", "mergerfs"}) {
        if (!has(tool)) {
            std::printf("unchecked here: a view by %s, which is not installed\n", tool);
            continue;
        }
        fs::remove_all(at("branch"));
        fs::create_directory(at("branch"));
        fs::create_directory(at("view"));
        writefile(at("branch/app.log"), "");
        const outcome o = isolated(std::string(tool) +
                                   " -f branch view 2>/dev/null &\n"
                                   "for i in $(seq 100); do [ -e view/app.log ] && break; sleep 0.05; done\n"
                                   "[ -e view/app.log ] || exit 77\n"
                                   "(i=0; while :; do echo \"line $i\" >> branch/app.log; i=$((i+1)); "
                                   "sleep 0.002; done) &\n"
                                   "sleep 0.2\n"
                                   "for k in $(seq 20); do\n"
                                   "  \"$@\" view/app.log branch/app.log > /dev/null; echo \"to branch $?\"\n"
                                   "  \"$@\" branch/app.log view/app.log > /dev/null; echo \"to view $?\"\n"
                                   "done\n" +
                                   (slowed ? "late='-qq -e trace=openat -e inject=openat:delay_enter=20000'\n"
                                             "for k in $(seq 5); do\n"
                                             "  ASAN_OPTIONS=detect_leaks=0 strace $late -P branch/app.log "
                                             "\"$@\" view/app.log branch/app.log"
                                             " > /dev/null; echo \"to branch $?\"\n"
                                             "  ASAN_OPTIONS=detect_leaks=0 strace $late -P view/app.log "
                                             "\"$@\" branch/app.log view/app.log"
                                             " > /dev/null; echo \"to view $?\"\n"
                                             "done\n"
                                           : ""));
        if (o.status == 77) {
            std::printf("unchecked here: a view by %s, which could not mount\n", tool);
            continue;
        }
        ++tried;
        std::string expected;
        for (int k = 0; k < (slowed ? 25 : 20); ++k) {
            expected += "to branch 1\nto view 1\n";
        }
        EXPECT_EQ(o.out, expected) << tool;
        // Every line the writer appended is there, in order, and nothing
        // else.
        std::istringstream log(readfile(at("branch/app.log")));
        std::string line;
        int n = 0;
        bool whole = true;
        while (std::getline(log, line)) {
            whole = whole && line == "line " + std::to_string(n++);
        }
        EXPECT_TRUE(whole && n > 0) << tool << ": the log was changed, at line " << n;
    }
    if (tried == 0) {
        GTEST_SKIP() << "unchecked: a file being written, through a mirror and a union; neither bindfs nor "
                        "mergerfs could mount";
    }
}

// Where no file system stacks on another, two files on two devices are
// told apart by their numbers alone: a log being written, read while its
// length and times change between the looks (strace holds back the
// target's open by 20 ms while it grows every 2 ms), is encoded onto a
// file on another device like any other source, each time.
TEST_F(stacked, a_file_being_written_is_encoded_where_nothing_stacks)
{
    struct statfs here {};
    ASSERT_EQ(::statfs(dir.c_str(), &here), 0);
    const bool plain = here.f_type == 0xEF53 /* ext2, 3, 4 */ || here.f_type == 0x01021994 /* tmpfs */ ||
                       here.f_type == 0x58465342 /* XFS */ || here.f_type == 0x9123683E /* btrfs */;
    if (!maymount() || !hasstrace() || !plain) {
        GTEST_SKIP()
            << "unchecked: a file being written, where nothing stacks; it needs root, unshare, strace "
               "and the test's folder on a disk file system or tmpfs";
    }
    writefile(at("app.log"), "");
    fs::create_directory(at("other"));
    const outcome o =
        isolated("mount -t tmpfs none other || exit 77\n"
                 "(i=0; while :; do echo \"line $i\" >> app.log; i=$((i+1)); sleep 0.002; done) &\n"
                 "sleep 0.1\n"
                 "for k in $(seq 5); do\n"
                 "  ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null -e trace=openat -e "
                 "inject=openat:delay_enter=20000 "
                 "-P other/out.txt \"$@\" app.log other/out.txt; echo \"to other $?\"\n"
                 "done\n");
    if (o.status == 77) {
        GTEST_SKIP() << "unchecked: a file being written, where nothing stacks; tmpfs could not mount";
    }
    std::string expected;
    for (int k = 0; k < 5; ++k) {
        expected += "to other 0\n";
    }
    EXPECT_EQ(o.out, expected);
}

// Just after the branch's file is written anew, one byte longer each
// time, the kernel's cache may still hold the view's old length and
// times: they are asked afresh, and every run from the view onto the
// branch, and back, is refused. A run from the view onto another file
// then reads it as it is now, and is not refused for a length the
// cache held.
TEST_F(stacked, a_file_just_rewritten_is_refused_through_a_union)
{
    if (!maymount() || !has("mergerfs")) {
        GTEST_SKIP()
            << "unchecked: a file just rewritten, through a union; it needs root, unshare and mergerfs";
    }
    fs::create_directory(at("branch"));
    fs::create_directory(at("view"));
    writefile(at("branch/f"), "first");
    const std::string rewrite = "stat view/f > /dev/null; n=$((n+1)); printf \"%${n}s\" '' > branch/f\n";
    // A refused run leaves the file as it was: "Read error" is a
    // failure too, once the source was cut.
    const std::string check = "[ \"$(wc -c < branch/f)\" -eq $n ] || echo \"branch/f changed\"\n";
    // Where the view's length and times cannot be had afresh (strace
    // fails its statx), it may be any file.
    const bool unfresh = hasstrace();
    const std::string strace = "ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null -P view/f -e trace=statx "
                               "-e inject=statx:error=EIO ";
    const outcome o = isolated(
        "mergerfs -f branch view 2>/dev/null &\n"
        "for i in $(seq 100); do [ -e view/f ] && break; sleep 0.05; done\n"
        "[ -e view/f ] || exit 77\n"
        "n=5\n"
        "for k in $(seq 20); do\n" +
        rewrite + "  \"$@\" view/f branch/f > /dev/null; echo \"to branch $?\"\n" + check + rewrite +
        "  \"$@\" branch/f view/f > /dev/null; echo \"to view $?\"\n" + check + "done\n" +
        (unfresh ? "for k in 1 2; do\n" + rewrite + strace +
                       "\"$@\" view/f branch/f > /dev/null; echo \"to branch $?\"\n" + check + rewrite +
                       strace + "\"$@\" branch/f view/f > /dev/null; echo \"to view $?\"\n" + check + "done\n"
                 : std::string()) +
        "stat view/f > /dev/null; printf new > branch/f\n"
        "\"$@\" view/f out.txt; echo \"elsewhere $?\"\n");
    if (o.status == 77) {
        GTEST_SKIP() << "unchecked: a file just rewritten, through a union; mergerfs could not mount";
    }
    std::string expected;
    for (int k = 0; k < (unfresh ? 22 : 20); ++k) {
        expected += "to branch 1\nto view 1\n";
    }
    expected += "elsewhere 0\n";
    EXPECT_EQ(o.out, expected);
    EXPECT_EQ(readfile(at("branch/f")), "new");
    EXPECT_EQ(readfile(at("out.txt")), "bmV3\r\n");
}

// Two files that are not one are written: a copy made with cp -p, in a
// union, with the source's length and times but not its change time
// (which no user can set), and a btrfs snapshot's file, which shares the
// live file's inode number, length and times, on a device of its own.
TEST_F(stacked, a_copy_and_a_snapshot_are_other_files)
{
    if (!maymount() || !has("mergerfs")) {
        GTEST_SKIP() << "unchecked: a copy with the source's times, in a union; it needs root, unshare and "
                        "mergerfs";
    }
    fs::create_directory(at("branch"));
    fs::create_directory(at("view"));
    const std::string original = randombytes(3000, 484);
    writefile(at("in.gif"), original);
    writefile(at("orig"), original);
    const outcome copy = isolated("mergerfs -f branch view 2>/dev/null &\n"
                                  "for i in $(seq 100); do [ -e view/.ready ] && break; touch branch/.ready; "
                                  "sleep 0.05; done\n"
                                  "[ -e view/.ready ] || exit 77\n"
                                  "cp -p in.gif view/one; cp -p in.gif view/two\n" +
                                  runs({"in.gif view/one", "view/two in.gif"}));
    if (copy.status == 77) {
        GTEST_SKIP() << "unchecked: a copy with the source's times, in a union; mergerfs could not mount";
    }
    EXPECT_EQ(copy.out, "in.gif view/one 0\nview/two in.gif 0\n");
    EXPECT_TRUE(readfile(at("branch/one")) == reference(at("orig")));
    EXPECT_TRUE(readfile(at("in.gif")) == reference(at("orig")));

    if (!has("mkfs.btrfs") && !has("/sbin/mkfs.btrfs")) {
        GTEST_SKIP() << "unchecked: a btrfs snapshot's file; mkfs.btrfs (btrfs-progs) is not installed";
    }
    writefile(at("btrfs.img"), "");
    fs::resize_file(at("btrfs.img"), 16 << 20);
    fs::create_directory(at("mnt"));
    const std::string live = randombytes(3000, 485);
    writefile(at("live"), live);
    const outcome snap =
        isolated("PATH=$PATH:/sbin:/usr/sbin\n"
                 "mkfs.btrfs -q --mixed btrfs.img > /dev/null 2>&1 && mount -o loop btrfs.img mnt "
                 "2>/dev/null || exit 77\n"
                 "btrfs -q subvolume create mnt/sv > /dev/null && cp live mnt/sv/f && "
                 "btrfs -q subvolume snapshot mnt/sv mnt/snap > /dev/null || exit 77\n"
                 "[ $(stat -c %i mnt/sv/f) = $(stat -c %i mnt/snap/f) ] || exit 78\n"
                 "" +
                 runs({"mnt/snap/f mnt/sv/f"}) + "cat mnt/sv/f > out.txt; cat mnt/snap/f > snap\n");
    if (snap.status == 77 || snap.status == 78) {
        GTEST_SKIP() << "unchecked: a btrfs snapshot's file; no btrfs could be made, or it numbered apart";
    }
    EXPECT_EQ(snap.out, "mnt/snap/f mnt/sv/f 0\n");
    EXPECT_TRUE(readfile(at("snap")) == live) << "the snapshot was changed";
    EXPECT_TRUE(readfile(at("out.txt")) == reference(at("live")));
}

// A source on standard input that a union shows is looked at afresh
// through its descriptor, 0, like any other: it is encoded onto a file of
// another file system, and a failure's message goes to a log there, which
// is not the source.
TEST_F(stacked, standard_input_from_a_union_is_encoded_elsewhere)
{
    if (!maymount() || !has("mergerfs")) {
        GTEST_SKIP() << "unchecked: standard input from a union; it needs root, unshare and mergerfs";
    }
    fs::create_directory(at("branch"));
    fs::create_directory(at("view"));
    writefile(at("branch/f"), randombytes(3000, 487));
    const outcome o = isolated("mergerfs -f branch view 2>/dev/null &\n"
                               "for i in $(seq 100); do [ -e view/f ] && break; sleep 0.05; done\n"
                               "[ -e view/f ] || exit 77\n"
                               "\"$@\" /dev/stdin out.txt < view/f; echo \"status $?\"\n"
                               "\"$@\" /dev/stdin missing/out.txt < view/f > log 2>&1; cat log\n");
    if (o.status == 77) {
        GTEST_SKIP() << "unchecked: standard input from a union; mergerfs could not mount";
    }
    EXPECT_EQ(o.out, "status 0\nCant open target file missing/out.txt for writing\n");
    EXPECT_TRUE(readfile(at("out.txt")) == reference(at("branch/f")));
}

// Times are compared to the nanosecond: a union's file and a file of
// another file system, of one length, are two files where their
// modification times, or their change times, are of one second but not
// of one nanosecond; and one is written onto the other. Changes made in
// one tick of the kernel's clock, by which it stamps files, share their
// change time to the nanosecond: the times set in one, or a tick apart.
TEST_F(stacked, files_of_one_length_and_second_are_two_files)
{
    if (!maymount() || !has("mergerfs") || !has("python3")) {
        GTEST_SKIP()
            << "unchecked: times to the nanosecond, in a union; it needs root, unshare, mergerfs and "
               "python3";
    }
    fs::create_directory(at("branch"));
    fs::create_directory(at("view"));
    const struct {
        const char *why;
        const char *stamp;            // sets the two files' modification times
        const char *same;             // the times that must be of one nanosecond
        const char *apart;            // the times that must be one second, not one nanosecond
        const char *other = "ghijkl"; // g's bytes
    } cases[] = {
        {"modification times a nanosecond apart",
         "python3 -c 'import os; os.utime(\"view/f\", ns=(0, 10**18 + 1)); os.utime(\"g\", ns=(0, 10**18 + "
         "2))'",
         "%z",
         "%y"},
        {"change times a tick apart",
         "python3 -c 'import os; os.utime(\"view/f\", ns=(0, 10**18))'; sleep 0.02; "
         "python3 -c 'import os; os.utime(\"g\", ns=(0, 10**18))'",
         "%y",
         "%z"},
        // Both times of one nanosecond, but two lengths.
        {"times of one nanosecond, lengths apart",
         "python3 -c 'import os; os.utime(\"view/f\", ns=(0, 10**18)); os.utime(\"g\", ns=(0, 10**18))'",
         "%y.%z",
         "%s",
         "ghi"},
    };
    for (const auto &c : cases) {
        const outcome o =
            isolated(std::string("mergerfs -f branch view 2>/dev/null &\n"
                                 "for i in $(seq 100); do [ -e view/.ready ] && break; "
                                 "touch branch/.ready; sleep 0.05; done\n"
                                 "[ -e view/.ready ] || exit 77\n"
                                 "same() { [ \"$(stat -c \"$1\" view/f)\" = \"$(stat -c \"$1\" g)\" ]; }\n"
                                 "for try in $(seq 20); do\n"
                                 "  printf abcdef > view/f; printf ") +
                     c.other + " > g; " + c.stamp + "\n  same " + c.same + " && ! same " + c.apart +
                     " && same %Y.%Z && break\n"
                     "done\n"
                     "same " +
                     c.same + " && ! same " + c.apart + " && same %Y.%Z || exit 78\n" + runs({"view/f g"}));
        if (o.status == 77 || o.status == 78) {
            std::printf("unchecked here: %s; mergerfs could not mount, or no such two files could be made\n",
                        c.why);
            continue;
        }
        EXPECT_EQ(o.out, "view/f g 0\n") << c.why;
        EXPECT_EQ(readfile(at("g")), "YWJjZGVm\r\n") << c.why;
    }
}

// A loop device's own answer, and a file's device number, are facts that
// need no /sys: a loop device over the source is refused, either way
// round, where /sys/dev/block lacks its entry, and so is a second loop
// device over the same file; a disk is refused as the
// source of a file on a file system it holds, with no /sys at all; and,
// where /sys/dev/block lacks both, a loop device over a file on a disk's
// file system is refused with that disk, either way round: the one's
// bytes are that file's, which the other holds.
TEST_F(stacked, a_loop_device_and_a_disk_are_known_where_sys_lacks_them)
{
    writefile(at("lsrc"), randombytes(64 * 1024, 486));
    const std::string lsrc = readfile(at("lsrc"));
    const std::string disk = maymount() ? loopdevice(at("lsrc")) : "";
    if (disk.empty()) {
        GTEST_SKIP()
            << "unchecked: a loop device and a disk where /sys lacks them; they need root, losetup and "
               "unshare";
    }
    // A second loop device over the same file is the first.
    const std::string again = loopdevice(at("lsrc"));
    ASSERT_FALSE(again.empty()) << "no second loop device";
    const outcome o =
        isolated("mount -t tmpfs none /sys/dev/block || exit 77\n" +
                 runs({"lsrc " + disk, disk + " lsrc", disk + " " + again, again + " " + disk}));
    detach(again);
    detach(disk);
    EXPECT_EQ(o.out,
              refusal("lsrc " + disk, disk) + refusal(disk + " lsrc", "lsrc") +
                  refusal(disk + " " + again, again) + refusal(again + " " + disk, disk));
    EXPECT_TRUE(readfile(at("lsrc")) == lsrc) << "the source was changed";

    writefile(at("fs.img"), std::string(4 << 20, '\0'));
    ASSERT_EQ(
        std::system(("PATH=$PATH:/sbin:/usr/sbin; mkfs.ext4 -q -F '" + at("fs.img").string() + "'").c_str()),
        0);
    const std::string fsdev = loopdevice(at("fs.img"));
    ASSERT_FALSE(fsdev.empty());
    fs::create_directory(at("mnt"));
    const outcome held = isolated("mount " + fsdev + " mnt && umount -l /sys || exit 77\n" +
                                  runs({fsdev + " mnt/t"}) + "ls mnt\n");
    EXPECT_EQ(held.out, refusal(fsdev + " mnt/t", "mnt/t") + "lost+found\n");

    ASSERT_EQ(std::system(("mount " + fsdev + " '" + at("mnt").string() + "'").c_str()), 0);
    writefile(at("mnt/i"), lsrc);
    const std::string over = loopdevice(at("mnt/i"));
    const outcome onit = over.empty() ? outcome{}
                                      : isolated("mount -t tmpfs none /sys/dev/block || exit 77\n" +
                                                 runs({over + " " + fsdev, fsdev + " " + over}));
    if (!over.empty()) {
        detach(over);
    }
    EXPECT_EQ(std::system(("umount '" + at("mnt").string() + "'").c_str()), 0);
    detach(fsdev);
    ASSERT_FALSE(over.empty()) << "no loop device over a file of the mounted file system";
    EXPECT_EQ(onit.out, refusal(over + " " + fsdev, fsdev) + refusal(fsdev + " " + over, over));
    // A text written onto the disk would begin where ext4 keeps 1024 bytes of zeros.
    EXPECT_EQ(readfile(at("fs.img")).substr(0, 1024), std::string(1024, '\0')) << "the disk was written";
}

} // namespace
