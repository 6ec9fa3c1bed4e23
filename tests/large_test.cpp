// A source past 4 GiB, which no 32-bit count or offset can hold. It is
// sparse, so it costs no disk, and the target goes through a pipe that the
// test reads, keeping only its length and its first and last lines.

#include "program.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cstdint>
#include <thread>

namespace {

TEST_F(program, source_past_4_gib_is_encoded_whole)
{
    const std::uint64_t size = (std::uint64_t{1} << 32) + 1000;
    const std::string head = randombytes(3 * 54, 7);
    const std::string tail = randombytes(2000, 8);
    {
        const int fd = ::open(at("big.gif").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
                  static_cast<ssize_t>(tail.size()));
        ASSERT_EQ(::close(fd), 0);
    }
    ASSERT_EQ(::mkfifo(at("out.txt").c_str(), 0644), 0);

    std::uint64_t length = 0;
    std::string first;
    std::string last;
    std::thread reader([&] {
        const int fd = ::open(at("out.txt").c_str(), O_RDONLY);
        // A larger pipe halves the time the 5.9 GB take to pass.
        ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
        static char buf[1 << 20];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) {
            length += static_cast<std::uint64_t>(n);
            if (first.size() < 4096) {
                first.append(buf, static_cast<std::size_t>(n));
            }
            last.append(buf, static_cast<std::size_t>(n));
            if (last.size() > (2 << 20)) {
                last.erase(0, last.size() - 4096);
            }
        }
        ::close(fd);
    });
    const outcome o = run({"big.gif", "out.txt"});
    releasereader(at("out.txt"));
    reader.join();
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 0);

    const std::uint64_t q = (size + 2) / 3;
    EXPECT_EQ(length, 4 * q + 2 * ((q + 17) / 18));

    // The source's first three lines, and everything from the start of the
    // line that holds its last 2000 bytes, encoded on their own.
    writefile(at("head.gif"), head);
    const std::string headtext = reference(at("head.gif"));
    EXPECT_EQ(first.substr(0, headtext.size()), headtext);
    const std::uint64_t laststart = (size - tail.size() + 53) / 54 * 54;
    writefile(at("tail.gif"), tail.substr(static_cast<std::size_t>(laststart - (size - tail.size()))));
    const std::string tailtext = reference(at("tail.gif"));
    ASSERT_GE(last.size(), tailtext.size());
    EXPECT_EQ(last.substr(last.size() - tailtext.size()), tailtext);
    EXPECT_EQ(tailtext.substr(tailtext.size() - 3), "=\r\n") << "2^32 + 1000 bytes end in a group of two";
}

} // namespace

namespace {

// A run ended by SIGKILL, which no handler sees, at several points of a
// 1 GiB source, leaves its target taking no more than its bytes, in
// whole blocks, and the window of 64 MiB that was reserved ahead of its
// writes.
TEST_F(program, a_run_killed_part_way_strands_at_most_the_window)
{
    struct statfs where {};
    const bool reserves =
        ::statfs(dir.c_str(), &where) == 0 && (where.f_type == 0xEF53 || where.f_type == 0x58465342);
    if (!launcher().empty() || !reserves) {
        GTEST_SKIP()
            << "unchecked: the room a killed run strands; it is reserved only on ext4 and XFS, for a "
               "native build";
    }
    {
        const int fd = ::open(at("in.gif").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
        ::close(fd);
    }
    const std::string bin = binary();
    for (const int ms : {100, 300, 600, 1000}) {
        fs::remove(at("out.txt"));
        const pid_t pid = forkhelper();
        if (pid == 0) {
            ::execl(bin.c_str(),
                    bin.c_str(),
                    at("in.gif").c_str(),
                    at("out.txt").c_str(),
                    static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::usleep(static_cast<useconds_t>(ms) * 1000);
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        struct stat st {};
        if (::stat(at("out.txt").c_str(), &st) != 0) {
            continue; // killed before its target had its name
        }
        const auto block = static_cast<std::uint64_t>(st.st_blksize);
        const std::uint64_t bound =
            (static_cast<std::uint64_t>(st.st_size) + block - 1) / block * block + (std::uint64_t{64} << 20);
        EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, bound)
            << "killed at " << ms << " ms: " << st.st_size << " bytes take " << st.st_blocks * 512;
    }
}

} // namespace
