// vexmarl run from a shell that points its standard output (and error) at
// its own source or target, as users do with >, >>, 1<> and pipes: its
// messages never land in either file, standard output as the target is
// written where the shell put it, and the source is never touched.

#include "decode64.h"
#include "program.h"

#include <sys/eventfd.h>

#include <sys/socket.h>

#include <map>
#include <optional>
#include <sstream>
#include <utility>

namespace {

class streams : public program {
protected:
    // The source's bytes and text, and the texts a case may expect.
    std::string source = randombytes(5000, 21);
    std::string text;
    std::string logged; // what >> leaves after the log
    std::string old = std::string(10000, 'x');
    std::string nosource = "Cant open gifimage missing.gif for reading\n";

    void SetUp() override
    {
        program::SetUp();
        writefile(at("f.bin"), source);
        text = reference(at("f.bin"));
        logged = "log\n" + text;
    }

    struct shellcase {
        std::string script;
        int status;
        std::string out;
        std::string err;
        std::string file;                // the file the case is about, or none ...
        std::optional<std::string> want; // ... and what it must hold, or none: it must not be there
    };

    // Runs each case from the source f.bin and no out.txt, and checks
    // what it printed, its status, the file it is about, that the source
    // is whole and that no other file was made.
    void expect(const std::vector<shellcase> &cases)
    {
        for (const auto &c : cases) {
            writefile(at("f.bin"), source);
            fs::remove(at("out.txt"));
            const outcome o = runshell(c.script);
            EXPECT_EQ(o.status, c.status) << c.script;
            EXPECT_EQ(o.err, c.err) << c.script;
            EXPECT_EQ(o.out, c.out) << c.script;
            if (c.file.empty() || c.file == "f.bin") {
                // f.bin is checked below for every case.
            } else if (!c.want) {
                EXPECT_FALSE(fs::exists(at(c.file))) << c.script << ": " << c.file << " was made";
            } else {
                EXPECT_TRUE(readfile(at(c.file)) == *c.want)
                    << c.script << ": " << c.file << " holds the wrong bytes";
            }
            EXPECT_TRUE(readfile(at("f.bin")) == source) << c.script << ": the source changed";
            const bool made = c.file == "out.txt" && c.want;
            const std::vector<std::string> files =
                made ? std::vector<std::string>{"f.bin", "out.txt"} : std::vector<std::string>{"f.bin"};
            EXPECT_EQ(entries(), files) << c.script << ": files made";
        }
    }
};

const std::string refused = "Cant open target file /dev/stdout for writing\n";

// Standard output (or error) is the source: the target is refused, with the
// message on the other stream, or on none, and the source whole.
TEST_F(streams, standard_output_or_error_on_the_source_is_refused_and_told_on_the_other)
{
    expect({
        // Standard output is the source: refused, with the message on
        // standard error and the source whole.
        {R"("$@" f.bin /dev/stdout >> f.bin)", 1, "", refused, "f.bin", std::nullopt},
        {R"("$@" f.bin /dev/stdout 1<> f.bin)", 1, "", refused, "f.bin", std::nullopt},
        {R"("$@" /dev/stdin /dev/stdout < f.bin 1<> f.bin)", 1, "", refused, "f.bin", std::nullopt},
        {R"("$@" f.bin f.bin >> f.bin)",
         1,
         "",
         "Cant open target file f.bin for writing\n",
         "f.bin",
         std::nullopt},
        {R"("$@" f.bin /dev/fd/1 >> f.bin)",
         1,
         "",
         "Cant open target file /dev/fd/1 for writing\n",
         "f.bin",
         std::nullopt},
        // ... and standard error too: no message at all, status 1.
        {R"("$@" f.bin /dev/stdout >> f.bin 2>&1)", 1, "", "", "f.bin", std::nullopt},
        // Standard error is the source: the message goes to standard
        // output.
        {R"("$@" f.bin /dev/stderr 2>> f.bin)",
         1,
         "Cant open target file /dev/stderr for writing\n",
         "",
         "f.bin",
         std::nullopt},
    });
}

// The usage line, with the target forgotten or a name too many, never
// lands in a file named.
TEST_F(streams, the_usage_line_never_lands_in_a_file_named)
{
    expect({
        // The usage line, with the target forgotten or a name too many,
        // never lands in a file named.
        {R"("$@" f.bin >> f.bin)", 1, "", usage, "f.bin", std::nullopt},
        {R"("$@" f.bin out.txt extra.txt >> f.bin)", 1, "", usage, "f.bin", std::nullopt},
        {R"("$@" f.bin >> f.bin 2>&1)", 1, "", "", "f.bin", std::nullopt},
        {R"("$@" out.txt 2>> out.txt)", 1, usage, "", "out.txt", ""},
    });
}

// Standard output (or error) is the target: written where the shell put
// it, never cut by vexmarl, with the messages on the other stream.
TEST_F(streams, a_standard_stream_as_the_target_is_written_where_the_shell_put_it)
{
    // Standard output opened on out.txt as a program would open it, then
    // vexmarl run with it: O_WRONLY at offset 8, and O_RDWR at offset 5000.
    const std::string at8 =
        R"(python3 -c 'import os, sys; fd = os.open("out.txt", os.O_WRONLY); )"
        R"(os.lseek(fd, 8, 0); os.dup2(fd, 1); os.execvp(sys.argv[1], sys.argv[1:])' "$@")";
    const std::string past5000 =
        R"(python3 -c 'import os, sys; fd = os.open("out.txt", os.O_RDWR); )"
        R"(os.lseek(fd, 5000, 0); os.dup2(fd, 1); os.execvp(sys.argv[1], sys.argv[1:])' "$@")";
    std::vector<shellcase> cases = {
        // Standard output is the target: written where the shell put it,
        // never cut by vexmarl.
        {R"("$@" f.bin /dev/stdout > out.txt)", 0, "", "", "out.txt", text},
        {R"(printf 'log\n' > out.txt; "$@" f.bin /dev/stdout >> out.txt)", 0, "", "", "out.txt", logged},
        {R"(printf 'log\n' > out.txt; "$@" f.bin /dev/fd/1 >> out.txt)", 0, "", "", "out.txt", logged},
        {R"(printf 'log\n' > out.txt; "$@" f.bin /proc/self/fd/1 >> out.txt)", 0, "", "", "out.txt", logged},
        {R"(printf 'log\n' > out.txt; "$@" f.bin out.txt >> out.txt)", 0, "", "", "out.txt", logged},
        {R"(printf '%10000s' '' | tr ' ' x > out.txt; "$@" f.bin /dev/stdout 1<> out.txt)",
         0,
         "",
         "",
         "out.txt",
         text + old.substr(text.size())},
        // Opened for writing alone, neither cut nor appending (as a
        // service manager's file:, or os.open(path, O_WRONLY)), at offset 8:
        // the text goes there, and what lies past it stays.
        {R"(printf 'HEADER--%10000s' '' | tr ' ' K > out.txt; )" + at8 + R"( f.bin /dev/stdout)",
         0,
         "",
         "",
         "out.txt",
         "HEADER--" + text + std::string(10000 - text.size(), 'K')},
        // Appending to a log that was cut before the run (logrotate's
        // copytruncate): the text is appended to what is there, nothing.
        {R"((exec >> out.txt; echo earlier; truncate -s 0 out.txt; "$@" f.bin /dev/stdout))",
         0,
         "",
         "",
         "out.txt",
         text},
        // 1<> on an empty file, the stream put past its end: the text goes
        // there, after a hole the caller chose.
        {R"(: > out.txt; )" + past5000 + R"( f.bin /dev/stdout)",
         0,
         "",
         "",
         "out.txt",
         std::string(5000, '\0') + text},
        // So is standard error, with the messages on standard output.
        {R"(printf 'log\n' > out.txt; "$@" f.bin /dev/stderr 2>> out.txt)", 0, "", "", "out.txt", logged},
        {R"(printf 'log\n' > out.txt; "$@" f.bin /dev/fd/2 2>> out.txt)", 0, "", "", "out.txt", logged},
        {R"(printf 'log\n' > out.txt; "$@" f.bin out.txt 2>> out.txt)", 0, "", "", "out.txt", logged},
        {R"("$@" missing.gif /dev/stderr 2> out.txt)", 1, nosource, "", "out.txt", ""},
    };
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) {
        std::printf("unchecked here: the streams a program opens with O_WRONLY or O_RDWR at an offset; "
                    "opening them needs python3\n");
        cases.erase(
            std::remove_if(cases.begin(),
                           cases.end(),
                           [](const shellcase &c) { return c.script.find("python3") != std::string::npos; }),
            cases.end());
    }
    expect(cases);
}

// Standard output named as the target is written through the stream the
// shell gave, never opened again: a FIFO whose reader has gone would hold
// a new open for ever. The reader opens the FIFO, so that the shell's >
// can, and is gone before the run starts: the write fails, and is told.
TEST_F(streams, standard_output_named_is_written_through_and_never_opened_again)
{
    if (!launcher().empty()) {
        GTEST_SKIP() << "FIFOs are POSIX's, for a native build";
    }
    ASSERT_EQ(::mkfifo(at("p").c_str(), 0600), 0);
    const outcome o = runshell(
        R"((exec 3< p) & (sleep 0.3; exec timeout 10 "$@" f.bin /dev/stdout) > p; echo "status $?" >&2)");
    EXPECT_EQ(o.err, "Cant write target file /dev/stdout\nstatus 1\n");
}

// A failure with a standard stream as the target: its message goes to the
// other stream, and the target holds text only.
TEST_F(streams, a_failure_leaves_a_standard_stream_target_text_only)
{
    expect({
        // A failure with standard output as the target: its message goes to
        // standard error, and the target holds text only.
        {R"("$@" missing.gif /dev/stdout > out.txt)", 1, "", nosource, "out.txt", ""},
        {R"("$@" missing.gif out.txt > out.txt)", 1, "", nosource, "out.txt", ""},
        {R"("$@" /proc/self/mem /dev/stdout > out.txt)", 1, "", "Read error", "out.txt", ""},
        {R"("$@" /proc/self/mem /dev/stdout > out.txt 2>&1)", 1, "", "", "out.txt", ""},
        // Standard error closed: no file opened later may take its number
        // and receive the message meant for it.
        {R"("$@" /proc/self/mem /dev/stdout > out.txt <&- 2>&-)", 1, "", "", "out.txt", ""},
    });
}

// A closed stream is neither a source nor a target: nothing is written, no
// target is made, and the message goes to the other stream.
TEST_F(streams, a_closed_stream_is_neither_source_nor_target)
{
    expect({
        // A closed stream is neither a source nor a target: nothing is
        // written, no target is made, and the message goes to the other
        // stream.
        {R"("$@" f.bin /dev/stdout >&-)", 1, "", refused, "", std::nullopt},
        {R"("$@" f.bin /dev/fd/1 >&-)",
         1,
         "",
         "Cant open target file /dev/fd/1 for writing\n",
         "",
         std::nullopt},
        {R"("$@" f.bin /proc/self/fd/1 >&-)",
         1,
         "",
         "Cant open target file /proc/self/fd/1 for writing\n",
         "",
         std::nullopt},
        {R"("$@" f.bin /dev/stderr 2>&-)",
         1,
         "Cant open target file /dev/stderr for writing\n",
         "",
         "",
         std::nullopt},
        {R"("$@" f.bin /dev/fd/2 2>&-)",
         1,
         "Cant open target file /dev/fd/2 for writing\n",
         "",
         "",
         std::nullopt},
        {R"("$@" /dev/stdin out.txt <&-)",
         1,
         "Cant open gifimage /dev/stdin for reading\n",
         "",
         "out.txt",
         std::nullopt},
        {R"("$@" /dev/fd/0 out.txt <&-)",
         1,
         "Cant open gifimage /dev/fd/0 for reading\n",
         "",
         "out.txt",
         std::nullopt},
        {R"("$@" /proc/self/fd/0 out.txt <&-)",
         1,
         "Cant open gifimage /proc/self/fd/0 for reading\n",
         "",
         "out.txt",
         std::nullopt},
    });
}

// A character device as both ends loses nothing and runs.
TEST_F(streams, a_character_device_as_both_ends_runs)
{
    expect({
        // A character device as both ends loses nothing and runs.
        {R"("$@" /dev/null /dev/null)", 0, "", "", "", std::nullopt},
        {R"("$@" /dev/null /dev/null > /dev/null)", 0, "", "", "", std::nullopt},
    });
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

// At a terminal nothing can be lost: a terminal as both ends loops on
// nothing, and what is typed, up to the end of input, comes back as its
// text; a message shows there even when the terminal is the target.
// script(1) gives the run a terminal of its own and types into it; a case
// that reads nothing gets no input at all, for script waits for input
// that no one reads.
TEST_F(streams, terminal_shows_text_and_messages)
{
    if (std::system("script --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no script(1) here";
    }
    const struct {
        std::string args;
        std::string typed;
        int status;
        std::string shows;
    } cases[] = {
        {"/dev/tty /dev/tty", R"(hi\n\004)", 0, "aGkK\r"},
        {"missing.gif /dev/stdout", "", 1, "Cant open gifimage missing.gif for reading"},
        {"missing.gif /dev/tty", "", 1, "Cant open gifimage missing.gif for reading"},
        {R"(missing.gif \"\$(tty)\")", "", 1, "Cant open gifimage missing.gif for reading"},
        {"/proc/self/mem /dev/stdout", "", 1, "Read error"},
    };
    for (const auto &c : cases) {
        const std::string input = c.typed.empty() ? "" : "printf '" + c.typed + "' | ";
        const outcome o = runshell(R"(cmd=; for a in "$@"; do cmd="$cmd '$a'"; done
)" + input + R"(timeout 20 script -qec "$cmd )" +
                                   c.args + R"(; echo \"status \$?\"" /dev/null)" +
                                   (c.typed.empty() ? " < /dev/null" : ""));
        EXPECT_NE(o.out.find(c.shows), std::string::npos) << c.args << " shows: " << o.out;
        EXPECT_NE(o.out.find("status " + std::to_string(c.status)), std::string::npos)
            << c.args << ": " << o.out;
    }
}

// A stream that takes a message may have been closed by its reader: the
// run still ends with its status, not killed by a signal.
TEST_F(streams, message_into_a_closed_pipe_keeps_the_status)
{
    const outcome o = runshell(R"({ sleep 0.3; "$@" missing.gif x; echo $? > status; } | true)");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(readfile(at("status")), "1\n");
}

// Everything a peer's end of a socket reads until the other end closes.
std::string readall(int fd)
{
    std::string got;
    char buf[65536];
    for (ssize_t n = 0; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// A socket on standard input, as a service manager or a network server may
// give, cannot be opened again by its name: /dev/stdin as the source is
// read through standard input all the same.
TEST_F(streams, socket_on_standard_input_is_the_source)
{
    const std::string data = randombytes(5000, 27);
    writefile(at("f.bin"), data);
    // A link that reaches standard input's socket is the socket too: it
    // is looked up through to what it reaches.
    fs::create_symlink("/proc/self/fd/0", at("in.lnk"));
    for (const std::string name : {"/dev/stdin", "in.lnk"}) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(::write(sv[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ::shutdown(sv[1], SHUT_WR);
        fs::remove(at("out.txt"));
        const outcome o = spawn(invocation({name, "out.txt"}), -1, sv[0]);
        ::close(sv[0]);
        ::close(sv[1]);
        EXPECT_EQ(o.status, 0) << name << ": " << o.out;
        EXPECT_EQ(o.out, "") << name;
        EXPECT_TRUE(readfile(at("out.txt")) == reference(at("f.bin")))
            << name << ": not the text of what the socket carried";
    }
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
    const std::string got = readall(sv[1]);
    ::close(sv[1]);
    EXPECT_EQ(o.status, 0) << got;
    EXPECT_TRUE(got == reference(at("f.bin"))) << "the socket's reader got: " << got.substr(0, 80);
}

// A file of no kind a file system names (an eventfd: stat reports no
// type for it) is read and written as any other stream: as standard
// input it gives its 8 bytes and then fails the next read, which is told;
// as standard output it refuses a write that is not of 8 bytes, which is
// told on standard error.
TEST_F(streams, a_file_of_no_named_kind_is_read_and_written_as_a_stream)
{
    const int in = ::eventfd(1, EFD_NONBLOCK);
    ASSERT_GE(in, 0);
    fs::remove(at("out.txt"));
    const outcome read = spawn(invocation({"/dev/stdin", "out.txt"}), -1, in);
    ::close(in);
    EXPECT_EQ(read.out, "Read error");
    EXPECT_EQ(read.status, 1);
    // The counter's value, 1, as 8 bytes of this machine's order.
    writefile(at("counter"), std::string("\x01\0\0\0\0\0\0\0", 8));
    if (launcher().empty()) {
        EXPECT_TRUE(readfile(at("out.txt")) == reference(at("counter"))) << "not the text of its 8 bytes";
    }
    const int out = ::eventfd(0, EFD_NONBLOCK);
    ASSERT_GE(out, 0);
    const outcome written = spawn(invocation({"f.bin", "/dev/stdout"}), out);
    ::close(out);
    EXPECT_EQ(written.err, "Cant write target file /dev/stdout\n");
    EXPECT_EQ(written.status, 1);
    // One eventfd as both ends is no FIFO, whose reader would lose what
    // the run writes: it is read, and its read then fails, as above.
    if (launcher().empty()) {
        const int both = ::eventfd(1, EFD_NONBLOCK);
        ASSERT_GE(both, 0);
        const outcome once = spawn(invocation({"/dev/stdin", "/dev/stdout"}), both, both);
        ::close(both);
        EXPECT_EQ(once.err, "Read error");
        EXPECT_EQ(once.status, 1);
    }
}

// A socket that keeps the bounds of its messages (SOCK_SEQPACKET,
// SOCK_DGRAM) is no stream of bytes: a read of a buffer's size would lose
// the rest of a longer message, and a write would have to fit one. As the
// source, or as the target, it is refused and told, and nothing is read
// from it or sent to it.
TEST_F(streams, a_socket_that_keeps_message_bounds_is_neither_source_nor_target)
{
    writefile(at("f.bin"), randombytes(5000, 28));
    for (const int type : {SOCK_SEQPACKET, SOCK_DGRAM}) {
        const std::string kind = type == SOCK_SEQPACKET ? "SOCK_SEQPACKET" : "SOCK_DGRAM";
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, type, 0, sv), 0);
        // A message of 200,000 bytes waits to be read, longer than the
        // run's buffer.
        int size = 1 << 20;
        ASSERT_EQ(::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
        const std::string message = randombytes(200000, 29);
        const bool sent =
            ::send(sv[1], message.data(), message.size(), 0) == static_cast<ssize_t>(message.size());
        fs::remove(at("out.txt"));
        // A run that read from it would wait for more: it is stopped.
        std::vector<std::string> reader = invocation({"/dev/stdin", "out.txt"});
        reader.insert(reader.begin(), {"timeout", "10"});
        const outcome in = spawn(reader, -1, sv[0]);
        EXPECT_EQ(in.out, "Cant open gifimage /dev/stdin for reading\n") << kind;
        EXPECT_EQ(in.status, 1) << kind;
        EXPECT_FALSE(fs::exists(at("out.txt"))) << kind << ": a target was made";
        if (sent) {
            std::string got(message.size() + 1, '\0');
            EXPECT_EQ(::recv(sv[0], got.data(), got.size(), MSG_DONTWAIT),
                      static_cast<ssize_t>(message.size()))
                << kind << ": the message was read";
        }
        // As the target: the run's message goes to standard error, and
        // nothing reaches the socket's other end.
        std::vector<std::string> writer = invocation({"f.bin", "/dev/stdout"});
        writer.insert(writer.begin(), {"timeout", "10"});
        const outcome out = spawn(writer, sv[0]);
        EXPECT_EQ(out.err, "Cant open target file /dev/stdout for writing\n") << kind;
        EXPECT_EQ(out.status, 1) << kind;
        char byte = 0;
        EXPECT_EQ(::recv(sv[1], &byte, 1, MSG_DONTWAIT), -1) << kind << ": something was sent";
        ::close(sv[0]);
        ::close(sv[1]);
    }
}

// No name reaches a socket that a run holds open, of any type: a name
// that cannot be looked up (here strace fails every look at the source
// with EIO) is none of it, and the socket on standard output takes the
// message, as one write, and standard error none. A file on standard
// output may be what such a name reaches, and takes none: standard error
// takes it.
TEST_F(streams, a_name_not_looked_up_keeps_its_message_off_a_file_but_not_off_a_socket)
{
    if (!launcher().empty() || !hasstrace()) {
        GTEST_SKIP() << "unchecked: a socket's message about a name that cannot be looked up; it needs "
                        "strace and a native build";
    }
    writefile(at("in.gif"), "GIF");
    const std::string name = at("in.gif").string();
    std::vector<std::string> argv = invocation({name, "out.txt"});
    // A sanitized build's leak check does not work under strace.
    argv.insert(argv.begin(),
                {"env",
                 "ASAN_OPTIONS=detect_leaks=0",
                 "strace",
                 "-qq",
                 "-o",
                 "/dev/null",
                 "-P",
                 name,
                 "-e",
                 "trace=%%stat,openat",
                 "-e",
                 "inject=%%stat,openat:error=EIO"});
    const std::string message = "Cant open gifimage " + name + " for reading\n";
    for (const int type : {SOCK_STREAM, SOCK_SEQPACKET, SOCK_DGRAM}) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, type, 0, sv), 0);
        const outcome o = spawn(argv, sv[0]);
        ::close(sv[0]);
        std::string got(4096, '\0');
        const ssize_t n = ::recv(sv[1], got.data(), got.size(), MSG_DONTWAIT);
        got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        EXPECT_EQ(got, message) << "socket type " << type;
        if (type == SOCK_DGRAM) {
            // The message is one datagram, and no other (not even an
            // empty one) follows it.
            char more[1];
            EXPECT_LT(::recv(sv[1], more, sizeof more, MSG_DONTWAIT), 0) << "a datagram after the message";
        }
        EXPECT_EQ(o.err, "") << "socket type " << type;
        EXPECT_EQ(o.status, 1) << "socket type " << type;
        ::close(sv[1]);
    }
    // Standard output a file, standard error a pipe.
    const outcome o = runshell(
        traced("-o /dev/null -P '" + name + "' -e trace=%%stat,openat -e inject=%%stat,openat:error=EIO") +
        " '" + name + "' out.txt 2>&1 > log.txt | cat > err.txt");
    EXPECT_EQ(readfile(at("log.txt")), "") << "a message in a file the name may reach";
    EXPECT_EQ(readfile(at("err.txt")), message);
}

// /dev/stderr as the target is standard error itself, never opened again
// by its name: on a FIFO whose reader has gone, the open of the name would
// wait for a reader that never comes. The write fails instead, and is
// told on standard output.
TEST_F(streams, dev_stderr_on_a_fifo_whose_reader_has_gone_is_told)
{
    writefile(at("f.bin"), randombytes(3000, 29));
    ASSERT_EQ(::mkfifo(at("p").c_str(), 0600), 0);
    const int reader = ::open(at("p").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int writer = ::open(at("p").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ::close(reader);
    std::vector<std::string> argv = invocation({"f.bin", "/dev/stderr"});
    std::vector<char *> cargv = pointers(argv);
    const std::string out = at("out.log").string();
    const pid_t pid = forkhelper();
    if (pid == 0) {
        (void)std::signal(SIGPIPE, SIG_DFL);
        const int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log < 0 || ::dup2(log, 1) < 0 || ::dup2(writer, 2) < 0 || ::chdir(dir.c_str()) != 0) {
            ::_exit(126);
        }
        ::execvp(cargv[0], cargv.data());
        ::_exit(127);
    }
    ::close(writer);
    // Ten seconds at most: a run that waits for a reader is stopped.
    int status = 0;
    pid_t ended = 0;
    for (int wait = 0; wait < 1000 && ended == 0; ++wait) {
        ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == 0) {
            ::usleep(10000);
        }
    }
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        (void)::waitpid(pid, &status, 0);
        FAIL() << "the run waited for a reader of standard error's FIFO";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(readfile(out), "Cant write target file /dev/stderr\n");
}

// A name is taken for not there only when a second look agrees: one
// that the second look is refused (its stat refused, here by strace) is
// a name the run was not let look up, which the user's own shell could
// not have opened a stream by either: the log takes the message.
TEST_F(streams, a_name_the_second_look_is_refused_is_none_of_the_streams)
{
    if (!hasstrace()) {
        GTEST_SKIP() << "no strace here";
    }
    // strace cannot pick a name that is not there (-P), so the stat
    // calls are counted: the loader's two, the standard streams', then the
    // name's two looks.
    const outcome o = runshell(traced("-o trace.txt -e trace=%%stat -e inject=%%stat:error=EACCES:when=6") +
                               " missing.gif out.txt > log.txt 2> err.txt; echo $?");
    // The looks at the name, in order: the first must be the one that
    // found nothing, the second the one refused.
    std::vector<std::string> looks;
    std::istringstream lines(readfile(at("trace.txt")));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"missing.gif\"") != std::string::npos) {
            looks.push_back(line);
        }
    }
    if (looks.size() < 2 || looks[0].find("ENOENT") == std::string::npos ||
        looks[1].find("EACCES") == std::string::npos || looks[1].find("INJECTED") == std::string::npos) {
        GTEST_SKIP() << "the second look at the name is not the sixth stat here";
    }
    EXPECT_EQ(o.out, "1\n");
    EXPECT_EQ(readfile(at("log.txt")), "Cant open gifimage missing.gif for reading\n");
    EXPECT_EQ(readfile(at("err.txt")), "");
}

// A file the run holds but cannot look at (its fstat fails) may be any
// file, a pipe no name reaches among them (a name in /proc reaches one):
// even a pipe then takes no message, unlike for a name the run could
// not look up, and could not open either.
TEST_F(streams, a_source_held_but_not_looked_at_may_be_the_pipe)
{
    if (!hasstrace() || !launcher().empty()) {
        GTEST_SKIP() << "needs strace and a native build (an emulator makes calls of its own)";
    }
    writefile(at("in.gif"), randombytes(3000, 30));
    const outcome o = runshell("{ " +
                               traced("-o /dev/null -P '" + at("in.gif").string() +
                                      "' -e trace=%fstat -e inject=%fstat:error=EIO:when=1") +
                               " in.gif out.txt; echo $? > status; } 2>&1 | cat");
    EXPECT_EQ(o.out, "") << "a message went down a pipe the source may be";
    EXPECT_EQ(readfile(at("status")), "1\n");
    EXPECT_FALSE(fs::exists(at("out.txt")));
}

// One socket as both standard input and output, as inetd gives a service:
// the source is read from it and the text written back to it. A socket
// holds no bytes that writing it while it is read could lose.
TEST_F(streams, one_socket_as_both_standard_input_and_output_is_encoded)
{
    const std::string data = randombytes(3000, 28);
    writefile(at("f.bin"), data);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(::write(sv[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::shutdown(sv[1], SHUT_WR);
    const outcome o = spawn(invocation({"/dev/stdin", "/dev/stdout"}), sv[0], sv[0]);
    ::close(sv[0]);
    const std::string got = readall(sv[1]);
    ::close(sv[1]);
    EXPECT_EQ(o.status, 0) << got;
    EXPECT_TRUE(got == reference(at("f.bin"))) << "the peer got: " << got.substr(0, 80);
}

// A read that fails part way, with the target on standard output: the
// message goes to standard error and the text before it stays whole.
TEST_F(streams, read_error_mid_source_on_standard_output_keeps_the_text)
{
    if (!hasstrace()) {
        GTEST_SKIP() << "no strace here";
    }
    const std::string data = randombytes(1000000, 23);
    writefile(at("in.gif"), data);
    const outcome o = runfaulted(at("in.gif"), "read", "EIO", "2", "in.gif /dev/stdout > out.txt");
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

namespace {

// The calls that a traced run made from the program's start on (its
// first look at standard input), as each call's name and its ordinal among
// the calls of that name, which is how strace counts them.
std::vector<std::pair<std::string, int>> callsfrommain(const std::string &trace)
{
    std::vector<std::pair<std::string, int>> calls;
    std::map<std::string, int> seen;
    std::istringstream lines(trace);
    std::string line;
    bool started = false;
    while (std::getline(lines, line)) {
        // "PID  name(args) = result"
        const std::size_t start = line.find_first_not_of(' ', line.find(' '));
        const std::size_t paren = line.find('(');
        if (start == std::string::npos || paren == std::string::npos || paren < start) {
            continue;
        }
        const std::string name = line.substr(start, paren - start);
        started = started || (name.rfind("fcntl", 0) == 0 && line.find("(0, F_GETFD)") != std::string::npos);
        const int n = ++seen[name];
        if (started) {
            calls.emplace_back(name, n);
        }
    }
    return calls;
}

// Runs with the system failing in turn each call that looks at a file
// (every stat, fcntl and ioctl from the program's start on), each with
// each error, as on a broken mount or a strange file system: whatever the
// run then does, no message lands in a file and nothing already in one is
// lost. The source stays whole, and a file that gets text holds what it
// held before and then the text or a start of it, all of it when the run
// reports success.
class faults : public program {
protected:
    struct sweepcase {
        std::string script; // S stands for the traced vexmarl
        bool hasprior;      // out.txt holds prior before the run
        bool gainstext;     // out.txt may gain the text (or a start of it), or nothing
    };

    void sweep(const std::vector<sweepcase> &cases)
    {
        if (!hasstrace() || !launcher().empty()) {
            GTEST_SKIP() << "needs strace and a native build";
        }
        const std::string source = randombytes(5000, 31);
        writefile(at("f.bin"), source);
        const std::string text = reference(at("f.bin"));
        const std::string prior = "PRIOR\n";
        int injected = 0;
        for (const auto &c : cases) {
            const auto reset = [&] {
                writefile(at("f.bin"), source);
                fs::remove(at("out.txt"));
                if (c.hasprior) {
                    writefile(at("out.txt"), prior);
                }
            };
            const auto as = [&](const std::string &options) {
                std::string script = c.script;
                return script.replace(0, 1, traced(options));
            };
            reset();
            (void)runshell(as("-o trace.txt -e trace=%%stat,fcntl,fcntl64,ioctl"));
            const auto calls = callsfrommain(readfile(at("trace.txt")));
            EXPECT_FALSE(calls.empty()) << c.script << ": no call was seen";
            for (const auto &[name, n] : calls) {
                for (const std::string error : {"EIO", "EACCES", "ENOENT", "ENOTTY"}) {
                    reset();
                    const std::string fault = name + ":error=" + error + ":when=" + std::to_string(n);
                    const outcome o = runshell(as("-o /dev/null -e trace=" + name + " -e inject=" + fault) +
                                               "; echo $? > status");
                    ++injected;
                    const std::string why = c.script + " with " + fault;
                    const std::string status = readfile(at("status"));
                    EXPECT_TRUE(status == "0\n" || status == "1\n") << why << ": status " << status;
                    // What the run said, on the streams that are no file of
                    // the case's: nothing on success, and else one message
                    // or none.
                    const std::string said = o.out + o.err;
                    if (status == "0\n") {
                        EXPECT_EQ(said, "") << why << ": success, but it said something";
                    } else {
                        EXPECT_TRUE(said.empty() || said == "Read error" || said == usage ||
                                    (said.rfind("Cant ", 0) == 0 && said.find('\n') == said.size() - 1))
                            << why << ": said " << said;
                    }
                    EXPECT_TRUE(readfile(at("f.bin")) == source) << why << ": the source changed";
                    if (!fs::exists(at("out.txt"))) {
                        continue;
                    }
                    const std::string got = readfile(at("out.txt"));
                    const std::string before = c.hasprior ? prior : "";
                    const std::string may = c.gainstext ? text : "";
                    const bool keeps = got.compare(0, before.size(), before) == 0;
                    EXPECT_TRUE(keeps) << why << ": out.txt lost what it held";
                    const std::string gained = keeps ? got.substr(before.size()) : got;
                    EXPECT_TRUE(may.compare(0, gained.size(), gained) == 0 && gained.size() <= may.size())
                        << why << ": out.txt gained what is not the text: " << gained.substr(0, 60);
                    if (status == "0\n") {
                        EXPECT_TRUE(gained == may) << why << ": success, but out.txt lacks the text";
                    }
                }
            }
        }
        std::printf("%d faults injected\n", injected);
    }
};

TEST_F(faults, a_standard_stream_as_the_target_keeps_its_file_and_gains_only_the_text)
{
    sweep({
        {R"(S f.bin /dev/stdout >> out.txt)", true, true},
        {R"(S f.bin /dev/fd/1 >> out.txt)", true, true},
        {R"(S f.bin out.txt >> out.txt)", true, true},
        {R"(S f.bin /dev/stderr 2>> out.txt)", true, true},
        {R"(S f.bin out.txt 2>> out.txt)", true, true},
    });
}

TEST_F(faults, a_standard_stream_on_the_source_never_changes_it)
{
    sweep({
        {R"(S f.bin out.txt >> f.bin)", false, true},
        {R"(S f.bin /dev/stdout >> f.bin)", false, false},
        {R"(S f.bin /dev/stderr 2>> f.bin)", false, false},
        {R"(S f.bin >> f.bin)", false, false},
    });
}

TEST_F(faults, a_failure_puts_no_message_in_the_target)
{
    sweep({
        {R"(S missing.gif out.txt > out.txt)", false, false},
        {R"(S missing.gif /dev/stdout > out.txt)", false, false},
        {R"(S missing.gif out.txt 2> out.txt)", false, false},
        {R"(S /proc/self/mem /dev/stdout > out.txt)", false, false},
        {R"(S /proc/self/mem out.txt 2>> out.txt)", true, false},
        {R"(S nosuch.gif /dev/stdout >> out.txt)", true, false},
        {R"(S /dev/stdout >> out.txt)", true, false},
        {R"(S out.txt 2>> out.txt)", true, false},
    });
}

} // namespace

namespace {

// Two runs that append to one file through standard output, by its name
// or as /dev/stdout, write their texts one after the other: the second
// waits for the first's lock. The first reads a FIFO that is fed part of
// its source, and is held there while the second starts.
TEST_F(streams, two_runs_appending_through_standard_output_write_one_text_after_the_other)
{
    writefile(at("big.bin"), randombytes(400000, 41));
    writefile(at("small.bin"), randombytes(3000, 42));
    const std::string both = "log\n" + reference(at("big.bin")) + reference(at("small.bin"));
    for (const std::string target : {"out.txt", "/dev/stdout"}) {
        fs::remove(at("slow.gif"));
        ASSERT_EQ(::mkfifo(at("slow.gif").c_str(), 0644), 0);
        writefile(at("out.txt"), "log\n");
        const outcome o = runshell(R"sh(
"$@" slow.gif )sh" + target + R"sh( >> out.txt & first=$!
exec 3> slow.gif
head -c 300000 big.bin >&3
tries=0
while [ "$(wc -c < out.txt)" -le 4 ] && [ $tries -lt 2000 ]; do sleep 0.01; tries=$((tries + 1)); done
"$@" small.bin )sh" + target + R"sh( >> out.txt 3>&- & second=$!
sleep 0.5
tail -c +300001 big.bin >&3
exec 3>&-
wait $first; echo "first $?"
wait $second; echo "second $?")sh");
        EXPECT_EQ(o.out, "first 0\nsecond 0\n") << target;
        EXPECT_TRUE(readfile(at("out.txt")) == both) << target << ": not the log, the first text, the second";
    }
}

// Standard output that refuses a message (a full device) passes it on to
// standard error.
TEST_F(streams, a_message_standard_output_refuses_goes_to_standard_error)
{
    writefile(at("f.bin"), randombytes(5000, 43));
    const outcome o = runshell(R"("$@" f.bin /dev/stdout > /dev/full)");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Cant write target file /dev/stdout\n");
}

// Without /proc (a container, a chroot), /dev/stdout cannot be looked up,
// but it is still standard output, for the messages as for the target.
TEST_F(streams, without_proc_dev_stdout_is_still_standard_output)
{
    if (sanitized) {
        GTEST_SKIP() << "the sanitizers' runtime needs /proc";
    }
    if (std::system("unshare -m sh -c 'mount -t tmpfs none /proc' 2>/dev/null") != 0) {
        GTEST_SKIP() << "hiding /proc needs root and unshare";
    }
    const std::string noproc = R"(unshare -m sh -c 'mount -t tmpfs none /proc && exec "$@"' sh "$@" )";
    struct row {
        std::string args;
        int status;
        std::string err;
        std::string gained;
        std::string input = "< /dev/null";
        std::string written = ""; // a file standard error was pointed at, which must hold the text
    };
    std::vector<row> cases = {
        {"nosuch.gif /dev/stdout", 1, "Cant open gifimage nosuch.gif for reading\n", ""},
        {"/dev/stdout", 1, usage, ""},
        // Standard input named, whose file is standard output's: the usage
        // line stays out of it.
        {"/dev/stdin", 1, usage, "", "< out.txt"},
        // Standard output named as the source cannot be opened for reading
        // there, and is no source: standard input is not read instead.
        {"/dev/stdout t.txt", 1, "Cant open gifimage /dev/stdout for reading\n", "", "< f.bin"},
        // Names that reach no file there: refused at once, not a run
        // that waits for ever for the name to be made.
        {"f.bin /dev//stdout", 1, "", "Cant open target file /dev//stdout for writing\n"},
        {"f.bin /dev/stdin", 1, "", "Cant open target file /dev/stdin for writing\n"},
        // /dev/stdin as the source is standard input, read through it, and
        // one the run was started without is no source.
        {"/dev/stdin /dev/stdout", 0, "", text, "< f.bin"},
        {"/dev/stdin out2.txt", 1, "", "Cant open gifimage /dev/stdin for reading\n", "<&-"},
    };
    // Every name of each stream, taken at its word.
    for (const char *name : {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"}) {
        cases.push_back({std::string(name) + " /dev/stdout", 0, "", text, "< f.bin"});
    }
    for (const char *name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        cases.push_back({std::string("f.bin ") + name, 0, "", text});
    }
    for (const char *name : {"/dev/stderr", "/dev/fd/2", "/proc/self/fd/2"}) {
        cases.push_back({std::string("f.bin ") + name, 0, "", "", "< /dev/null 2> err2.txt", "err2.txt"});
    }
    for (const auto &c : cases) {
        writefile(at("out.txt"), "log\n");
        const outcome o = runshell("timeout 10 " + noproc + c.args + " >> out.txt " + c.input);
        EXPECT_EQ(o.status, c.status) << c.args << " " << c.input;
        EXPECT_EQ(o.err, c.err) << c.args << " " << c.input;
        EXPECT_TRUE(readfile(at("out.txt")) == "log\n" + c.gained)
            << c.args << " " << c.input << ": out.txt gained the wrong bytes";
        if (!c.written.empty()) {
            EXPECT_TRUE(readfile(at(c.written)) == text)
                << c.args << ": standard error's file lacks the text";
        }
    }
    EXPECT_FALSE(fs::exists(at("t.txt"))) << "a target made for standard output named as the source";
    EXPECT_FALSE(fs::exists(at("out2.txt"))) << "a target made for a source that is no source";
}

// A name the user cannot look up (in a folder they may not search) is
// none of the streams' files: the run could not open it, nor could the
// user's own shell. The one case the run cannot tell, which the manual
// states, is this one: a more privileged process (here root's shell)
// opened the stream on that same name, which then takes the message,
// after what it held. As root, vexmarl runs as the user nobody.
TEST_F(streams, a_stream_another_user_opened_on_a_name_the_user_cannot_reach_takes_the_message)
{
    const std::string data = randombytes(5000, 44);
    fs::create_directory(at("priv"));
    writefile(at("priv/src.gif"), data);
    std::string run = "\"$@\"";
    if (::geteuid() == 0) {
        // Through its launcher, if it has one (a cross build under qemu).
        run = "setpriv --reuid=65534 --regid=65534 --clear-groups --";
        for (const std::string &word : invocation({}, readablecopy())) {
            run += " '" + word + "'";
        }
    }
    for (const std::string args : {"priv/src.gif", "priv/src.gif out.txt"}) {
        const outcome o = runshell("exec 3>> priv/src.gif; chmod 0 priv; " + run + " " + args +
                                   " >&3; echo $? > status; chmod 755 priv");
        EXPECT_EQ(readfile(at("status")), "1\n") << args;
        EXPECT_EQ(o.err, "") << args;
        EXPECT_FALSE(fs::exists(at("out.txt"))) << args;
        const std::string told =
            args == "priv/src.gif" ? usage : "Cant open gifimage priv/src.gif for reading\n";
        EXPECT_TRUE(readfile(at("priv/src.gif")) == data + told)
            << args << ": not the data, then the message";
        writefile(at("priv/src.gif"), data);
    }
}

// A loop device stands for its file, whether it is opened or only looked
// up: no message lands in the file behind it.
TEST_F(streams, a_loop_device_named_takes_no_message_for_its_file)
{
    const std::string data = randombytes(64 * 1024, 45);
    writefile(at("disk.img"), data);
    const std::string disk = loopdevice(at("disk.img"));
    if (disk.empty()) {
        GTEST_SKIP()
            << "unchecked: a loop device named, opened or looked up, keeps the message off its file; "
               "a loop device needs root, losetup and a free device";
    }
    const struct {
        std::string args;
        std::string err;
    } cases[] = {
        {disk, usage},
        {"missing.gif " + disk, "Cant open gifimage missing.gif for reading\n"},
    };
    for (const auto &c : cases) {
        const outcome o = runshell("\"$@\" " + c.args + " >> disk.img");
        EXPECT_EQ(o.status, 1) << c.args;
        EXPECT_EQ(o.err, c.err) << c.args;
        EXPECT_TRUE(readfile(at("disk.img")) == data) << c.args << ": disk.img gained a message";
    }
    detach(disk);
}

// A regular source cut while it is read ends short of where the read had
// come: its text is of neither its old content nor its new, which is a
// read error. The second read of the source is held while the file is
// cut; what was written stays.
TEST_F(program, source_cut_during_the_run_is_a_read_error)
{
    if (!hasstrace()) {
        GTEST_SKIP() << "no strace here";
    }
    const std::string data = randombytes(1000000, 46);
    writefile(at("in.gif"), data);
    const outcome o =
        runshell("{ " +
                 traced("-o /dev/null -P '" + at("in.gif").string() +
                        "' -e trace=read -e inject=read:delay_enter=1000000:when=2") +
                 R"( in.gif out.txt; echo $? > status; } & sleep 0.4; truncate -s 1000 in.gif; wait)");
    EXPECT_EQ(readfile(at("status")), "1\n");
    EXPECT_EQ(o.out, "Read error");
    std::string lf = readfile(at("out.txt"));
    lf.erase(std::remove(lf.begin(), lf.end(), '\r'), lf.end());
    std::vector<unsigned char> back;
    ASSERT_EQ(decode64(lf, back), "") << "the target is text alone";
    EXPECT_GT(back.size(), 0U);
    EXPECT_TRUE(std::string(back.begin(), back.end()) == data.substr(0, back.size()))
        << "the target is the source's start";
}

// A source that grew during the read and was then cut back, though not
// below its length at the open, is shorter than what the read reached:
// its text is of neither its old content nor its new, a read error. Each
// of the read's calls is held back a fifth of a second, so that the
// source grows by a half before the read reaches its first end, and is
// cut back once the read has passed the cut.
TEST_F(program, a_source_that_grew_and_was_cut_back_under_the_read_is_a_read_error)
{
    if (!hasstrace() || !launcher().empty()) {
        GTEST_SKIP() << "needs strace and a native build";
    }
    writefile(at("in.gif"), randombytes(1 << 20, 47));
    writefile(at("more"), randombytes(1 << 19, 48));
    const outcome o = runshell("{ " +
                               traced("-o /dev/null -P '" + at("in.gif").string() +
                                      "' -e trace=read -e inject=read:delay_enter=200000") +
                               R"( in.gif out.txt; echo $? > status; } & sleep 0.3; cat more >> in.gif; )"
                               R"(sleep 2.2; truncate -s 1200000 in.gif; wait)");
    EXPECT_EQ(readfile(at("status")), "1\n");
    EXPECT_EQ(o.out, "Read error");
}

// A source that another run rewrites as its target while it is read:
// the writer waits for the reader's hold on the file, so the reader's text
// is the source as it was, and the writer's run then follows whole. The
// reader's second read is held for a second while the writer starts.
TEST_F(program, a_source_is_read_whole_before_another_run_rewrites_it)
{
    if (!hasstrace() || !launcher().empty()) {
        GTEST_SKIP() << "needs strace and a native build";
    }
    writefile(at("a.bin"), randombytes(1000000, 53));
    writefile(at("b.bin"), randombytes(1000000, 54));
    writefile(at("a.old"), readfile(at("a.bin")));
    const outcome o = runshell("{ " +
                               traced("-o /dev/null -P '" + at("a.bin").string() +
                                      "' -e trace=read -e inject=read:delay_enter=1000000:when=2") +
                               R"( a.bin out.txt; echo "reader $?" > reader; } &
sleep 0.3; "$@" b.bin a.bin; echo "writer $?"; wait; cat reader)");
    EXPECT_EQ(o.out, "writer 0\nreader 0\n");
    EXPECT_TRUE(readfile(at("out.txt")) == reference(at("a.old")))
        << "the reader's text is not of a.bin as it was";
    EXPECT_TRUE(readfile(at("a.bin")) == reference(at("b.bin"))) << "a.bin is not the writer's text";
}

// Two runs that each write the file the other reads would wait for each
// other for ever, if a run held its source while it waited: it lets it go
// meanwhile, and both run to their end, one after the other. The first
// run's open of its target (named by its full path, which is how strace
// matches a name) is held back until the second holds its source and
// waits for the first's.
TEST_F(program, two_runs_that_read_each_others_target_do_not_wait_for_ever)
{
    if (!hasstrace() || !launcher().empty()) {
        GTEST_SKIP() << "needs strace and a native build";
    }
    writefile(at("a"), randombytes(100000, 59));
    writefile(at("b"), randombytes(100000, 60));
    writefile(at("a.old"), readfile(at("a")));
    const outcome o =
        runshell("{ " +
                 traced("-o /dev/null -P '" + at("b").string() +
                        "' -e trace=openat,open -e inject=openat,open:delay_enter=600000:when=1") +
                 " a '" + at("b").string() + R"('; echo "first $?" > first; } &
sleep 0.3; timeout 20 "$@" b a; echo "second $?"; wait; cat first)");
    EXPECT_EQ(o.out, "second 0\nfirst 0\n");
    // The second held b first, and let it go while it waited for a: the
    // first wrote b, then the second read that b into a.
    EXPECT_TRUE(readfile(at("b")) == reference(at("a.old"))) << "b is not the first run's text";
    EXPECT_TRUE(readfile(at("a")) == reference(at("b"))) << "a is not the second run's text";
}

// What the source is comes from the file the run opened, not from its
// name, which may reach another file by the time it is looked at: here
// it is made a link to the target just after the open. The run reads
// the file it opened and writes its text; taking the name at its new
// word would refuse the target as the source. The source's open is held
// back once it is done, while the name is changed; the source is named by
// its full path, which is how strace matches a name.
TEST_F(program, the_source_is_the_file_opened_whatever_its_name_reaches_after)
{
    if (!hasstrace() || !launcher().empty()) {
        GTEST_SKIP() << "needs strace and a native build";
    }
    writefile(at("src.bin"), randombytes(5000, 65));
    writefile(at("src.old"), readfile(at("src.bin")));
    writefile(at("out.txt"), "old");
    const outcome o = runshell(
        "{ " +
        traced("-o /dev/null -P '" + at("src.bin").string() +
               "' -e trace=openat,open -e inject=openat,open:delay_exit=600000:when=1") +
        " '" + at("src.bin").string() +
        R"(' out.txt; echo "run $?" > status; } & sleep 0.3; ln -sf out.txt src.bin; wait; cat status)");
    EXPECT_EQ(o.out, "run 0\n");
    EXPECT_TRUE(readfile(at("out.txt")) == reference(at("src.old")))
        << "out.txt is not the opened source's text";
}

// Standard output that cannot be looked at may be any file, the target
// among them, so a target that holds data is not cut; but an empty one has
// nothing to lose, and is written, lock and all. Standard output's fstat
// (the log's, which strace knows by its path; any call of the fstat
// family, which a 32-bit program calls by other names) is made to fail.
TEST_F(program, an_empty_target_that_standard_output_may_be_is_written)
{
    if (!hasstrace() || !launcher().empty()) {
        GTEST_SKIP() << "needs strace and a native build";
    }
    writefile(at("f.bin"), randombytes(5000, 66));
    const std::string fstat = traced("-o /dev/null -P '" + at("log").string() +
                                     "' -e trace=%fstat -e inject=%fstat:error=EIO:when=1");
    for (const std::string before : {"", "old"}) {
        writefile(at("t.txt"), before);
        writefile(at("log"), "");
        const outcome o = runshell(fstat + " f.bin t.txt > log; echo $?");
        const std::string why = before.empty() ? "an empty target" : "a target holding data";
        EXPECT_EQ(o.out, before.empty() ? "0\n" : "1\n") << why;
        EXPECT_TRUE(readfile(at("t.txt")) == (before.empty() ? reference(at("f.bin")) : before)) << why;
        EXPECT_EQ(readfile(at("log")), "") << why << ": a message on a stream that may be the target";
    }
}

// A name that another moves a file of its own to while the run waits for
// the lock on the file the name reached: the run must not write into a
// file no name reaches and report success. It opens the name again, and
// the text lands in the file the name reaches now. The lock (the second
// fcntl on the target) is held back while the file is moved.
TEST_F(program, a_name_taken_over_while_the_lock_is_awaited_is_opened_again)
{
    if (!hasstrace() || !launcher().empty()) {
        GTEST_SKIP() << "needs strace and a native build";
    }
    writefile(at("f.bin"), randombytes(5000, 55));
    writefile(at("t"), "old");
    writefile(at("other"), "other");
    const outcome o =
        runshell("{ " +
                 traced("-o /dev/null -P '" + at("t").string() +
                        "' -e trace=fcntl,fcntl64 -e inject=fcntl,fcntl64:delay_enter=800000:when=2") +
                 R"( f.bin t; echo "run $?" > status; } & sleep 0.3; mv other t; wait; cat status)");
    EXPECT_EQ(o.out, "run 0\n");
    EXPECT_TRUE(readfile(at("t")) == reference(at("f.bin"))) << "t, now other's file, lacks the text";
}

// A run whose target it made is then refused (its lock fails) leaves
// nothing behind, and removes no file by its name: meanwhile another may
// have moved a file of its own there, whose data would go. The target's
// lock (the seventh fcntl: three look at the standard streams, then come
// the source's F_GETFL and lock, then the target's F_GETFL) is held back
// for a second and then fails, while other is moved to the name.
TEST_F(program, a_refused_run_removes_no_file_put_in_its_place)
{
    if (!hasstrace() || !launcher().empty()) {
        GTEST_SKIP() << "needs strace and a native build";
    }
    writefile(at("f.bin"), randombytes(5000, 56));
    writefile(at("other"), "other's data");
    const outcome o =
        runshell("{ " +
                 traced("-o /dev/null -e trace=fcntl,fcntl64"
                        " -e inject=fcntl,fcntl64:error=EIO:delay_enter=1000000:when=7") +
                 R"( f.bin t; echo "run $?" > status; } & sleep 0.3; mv other t; wait; cat status)");
    EXPECT_EQ(o.out, "Cant open target file t for writing\nrun 1\n");
    EXPECT_EQ(readfile(at("t")), "other's data") << "other's file was removed";
    EXPECT_EQ(entries(), (std::vector<std::string>{"f.bin", "status", "t"})) << "a file was left behind";
}

// A target this run made and then refused (its lock failed) leaves
// nothing behind, for it was never given its name; one that was there is
// left as it was. A file system that keeps no locks (ENOLCK) is written
// without one, and a close of the target that fails is a failed write.
// The target's lock is the run's seventh fcntl, after three that look at
// the standard streams, the source's F_GETFL and lock, and the target's
// F_GETFL.
TEST_F(program, target_faults_are_told_and_no_file_is_removed)
{
    // Under an emulator, strace sees the emulator's calls, not vexmarl's.
    if (!hasstrace() || !launcher().empty()) {
        GTEST_SKIP() << "needs strace and a native build";
    }
    writefile(at("f.bin"), randombytes(5000, 47));
    const std::string text = reference(at("f.bin"));
    const std::string target = at("new.txt").string();
    const struct {
        std::string fault;
        bool existed;
        int status;
        std::string out;
        std::optional<std::string> left; // what new.txt holds after, or none: it must not be there
    } cases[] = {
        {"fcntl:error=EIO:when=7", false, 1, "Cant open target file new.txt for writing\n", std::nullopt},
        {"fcntl:error=EIO:when=7", true, 1, "Cant open target file new.txt for writing\n", "old"},
        {"fcntl:error=ENOLCK:when=7", false, 0, "", text},
        {"close:error=EIO", true, 1, "Cant write target file new.txt\n", text},
    };
    for (const auto &c : cases) {
        fs::remove(at("new.txt"));
        if (c.existed) {
            writefile(at("new.txt"), "old");
        }
        // A 32-bit program calls fcntl64. A close is told apart by the
        // target's name, which a file not yet named lacks.
        std::string call = c.fault.substr(0, c.fault.find(':'));
        const std::string only = call == "close" ? "-P '" + target + "' " : "";
        call = call == "fcntl" ? "fcntl,fcntl64" : call;
        const std::string fault = call + c.fault.substr(c.fault.find(':'));
        const outcome o = runshell(
            traced("-o /dev/null " + only + "-e trace=" + call + " -e inject=" + fault) + " f.bin new.txt");
        const std::string why = c.fault + (c.existed ? " on a file that was there" : "");
        EXPECT_EQ(o.status, c.status) << why;
        EXPECT_EQ(o.out, c.out) << why;
        if (c.left) {
            EXPECT_TRUE(readfile(at("new.txt")) == *c.left) << why << ": new.txt holds the wrong bytes";
        } else {
            EXPECT_FALSE(fs::exists(at("new.txt"))) << why << ": new.txt was left behind";
        }
        EXPECT_EQ(entries().size(), c.left ? std::size_t{2} : std::size_t{1})
            << why << ": a file was left behind";
    }
}

} // namespace
