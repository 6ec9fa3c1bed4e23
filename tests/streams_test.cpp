// vexmarl run from a shell that points its standard output (and error) at
// its own source or target, as users do with >, >>, 1<> and pipes: its
// messages never land in either file, standard output as the target is
// written where the shell put it, and the source is never touched.

#include "decode64.h"
#include "program.h"

#include <sys/socket.h>

namespace {

using streams = program;

const std::string refused = "Cant open target file /dev/stdout for writing\n";

// The source's bytes and text, and the files a case may start from.
struct fixture {
    std::string source = randombytes(5000, 21);
    std::string text;
};

TEST_F(streams, messages_and_text_go_where_the_shell_points_them)
{
    fixture f;
    writefile(at("f.bin"), f.source);
    f.text = reference(at("f.bin"));
    const std::string log = "log\n";
    const std::string old(10000, 'x');
    const struct {
        std::string script;
        int status;
        std::string err;
        std::string file; // the file to look at afterwards ...
        std::string want; // ... and what it must hold
    } cases[] = {
        // Standard output is the source: refused, with the message on
        // standard error and the source whole.
        {R"("$@" f.bin /dev/stdout >> f.bin)", 1, refused, "f.bin", f.source},
        {R"("$@" f.bin /dev/stdout 1<> f.bin)", 1, refused, "f.bin", f.source},
        {R"("$@" /dev/stdin /dev/stdout < f.bin 1<> f.bin)", 1, refused, "f.bin", f.source},
        {R"("$@" f.bin f.bin >> f.bin)", 1, "Cant open target file f.bin for writing\n", "f.bin", f.source},
        {R"("$@" f.bin /dev/fd/1 >> f.bin)",
         1,
         "Cant open target file /dev/fd/1 for writing\n",
         "f.bin",
         f.source},
        // ... and standard error too: no message at all, status 1.
        {R"("$@" f.bin /dev/stdout >> f.bin 2>&1)", 1, "", "f.bin", f.source},
        // Standard output is the target: written where the shell put it,
        // never cut by vexmarl.
        {R"("$@" f.bin /dev/stdout > out.txt)", 0, "", "out.txt", f.text},
        {R"(printf 'log\n' > out.txt; "$@" f.bin /dev/stdout >> out.txt)", 0, "", "out.txt", log + f.text},
        {R"(printf 'log\n' > out.txt; "$@" f.bin /dev/fd/1 >> out.txt)", 0, "", "out.txt", log + f.text},
        {R"(printf 'log\n' > out.txt; "$@" f.bin /proc/self/fd/1 >> out.txt)",
         0,
         "",
         "out.txt",
         log + f.text},
        {R"(printf 'log\n' > out.txt; "$@" f.bin out.txt >> out.txt)", 0, "", "out.txt", log + f.text},
        {R"(printf '%10000s' '' | tr ' ' x > out.txt; "$@" f.bin /dev/stdout 1<> out.txt)",
         0,
         "",
         "out.txt",
         f.text + old.substr(f.text.size())},
        // A failure with standard output as the target: its message goes to
        // standard error, and the target holds text only.
        {R"("$@" missing.gif /dev/stdout > out.txt)",
         1,
         "Cant open gifimage missing.gif for reading\n",
         "out.txt",
         ""},
        {R"("$@" missing.gif out.txt > out.txt)",
         1,
         "Cant open gifimage missing.gif for reading\n",
         "out.txt",
         ""},
        {R"("$@" /proc/self/mem /dev/stdout > out.txt)", 1, "Read error", "out.txt", ""},
        {R"("$@" /proc/self/mem /dev/stdout > out.txt 2>&1)", 1, "", "out.txt", ""},
        // Standard error closed: no file opened later may take its number
        // and receive the message meant for it.
        {R"("$@" /proc/self/mem /dev/stdout > out.txt <&- 2>&-)", 1, "", "out.txt", ""},
        // A character device as both ends loses nothing and runs.
        {R"("$@" /dev/null /dev/null)", 0, "", "f.bin", f.source},
        {R"("$@" /dev/null /dev/null > /dev/null)", 0, "", "f.bin", f.source},
    };
    for (const auto &c : cases) {
        writefile(at("f.bin"), f.source);
        fs::remove(at("out.txt"));
        const outcome o = runshell(c.script);
        EXPECT_EQ(o.status, c.status) << c.script;
        EXPECT_EQ(o.err, c.err) << c.script;
        EXPECT_EQ(o.out, "") << c.script;
        EXPECT_TRUE(readfile(at(c.file)) == c.want) << c.script << ": " << c.file << " holds the wrong bytes";
        EXPECT_TRUE(readfile(at("f.bin")) == f.source) << c.script << ": the source changed";
    }
}

// Through a pipe, the reader gets text and nothing else, and a reader that
// quits early leaves the write failure on standard error.
TEST_F(streams, pipe_on_standard_output_carries_text_only)
{
    writefile(at("big.bin"), randombytes(1024 * 1024, 22));
    const std::string text = reference(at("big.bin"));
    const struct {
        std::string script;
        int status;
        std::string err;
        std::string got;
    } cases[] = {
        {R"({ "$@" missing.gif /dev/stdout; echo $? > status; } | cat > got)",
         1,
         "Cant open gifimage missing.gif for reading\n",
         ""},
        {R"({ "$@" big.bin /dev/stdout; echo $? > status; } | cat > got)", 0, "", text},
        {R"({ "$@" big.bin /dev/stdout; echo $? > status; } | head -c 10 > got)",
         1,
         "Cant write target file /dev/stdout\n",
         text.substr(0, 10)},
    };
    for (const auto &c : cases) {
        const outcome o = runshell(c.script);
        EXPECT_EQ(o.status, 0) << c.script;
        EXPECT_EQ(readfile(at("status")), std::to_string(c.status) + "\n") << c.script;
        EXPECT_EQ(o.err, c.err) << c.script;
        EXPECT_TRUE(readfile(at("got")) == c.got) << c.script << ": the reader got the wrong bytes";
    }
}

// A terminal as both ends loses nothing and loops on nothing: what is
// typed, up to the end of input, comes back as its text. script(1) gives
// the run a terminal of its own and types into it.
TEST_F(streams, terminal_as_both_ends_runs)
{
    if (std::system("script --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no script(1) here";
    }
    const outcome o = runshell(R"(cmd=; for a in "$@"; do cmd="$cmd '$a'"; done
printf 'hi\n\004' | timeout 20 script -qec "$cmd /dev/tty /dev/tty" /dev/null)");
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find("aGkK\r"), std::string::npos) << "the text of \"hi\\n\" on the terminal: " << o.out;
    EXPECT_EQ(o.out.find("Cant"), std::string::npos) << o.out;
}

// A socket on standard output, as a service manager may give a service,
// cannot be opened again by its name: /dev/stdout as the target is
// written through standard output all the same.
TEST_F(streams, socket_on_standard_output_takes_the_text)
{
    writefile(at("f.bin"), randombytes(5000, 26));
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The text, under 7 KB, fits the socket's buffer, so it waits there
    // until the run has ended.
    const outcome o = spawn(invocation({"f.bin", "/dev/stdout"}), sv[0]);
    ::close(sv[0]);
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(sv[1], buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(sv[1]);
    EXPECT_EQ(o.status, 0) << got;
    EXPECT_TRUE(got == reference(at("f.bin"))) << "the socket's reader got: " << got.substr(0, 80);
}

// A read that fails part way, with the target on standard output: the
// message goes to standard error and the text before it stays whole.
TEST_F(streams, read_error_mid_source_on_standard_output_keeps_the_text)
{
    if (std::system("strace -V >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no strace here";
    }
    const std::string data = randombytes(1000000, 23);
    writefile(at("in.gif"), data);
    const outcome o =
        runshell("ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null -P '" + at("in.gif").string() +
                 "' -e trace=read -e inject=read:error=EIO:when=2 \"$@\" in.gif /dev/stdout > out.txt");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Read error");

    std::string lf = readfile(at("out.txt"));
    lf.erase(std::remove(lf.begin(), lf.end(), '\r'), lf.end());
    std::vector<unsigned char> back;
    ASSERT_EQ(decode64(lf, back), "") << "the target is text alone";
    EXPECT_GT(back.size(), 0U);
    EXPECT_TRUE(std::string(back.begin(), back.end()) == data.substr(0, back.size()))
        << "the target is the source's start";
}

} // namespace
