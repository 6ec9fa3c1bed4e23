// The driver's decisions, from tables of what the system reports: where a
// message may go, how the source is read, and what is done with the
// target. They are pure functions of kinds and answers, so no process is
// run; the driver is compiled here with its entry renamed.

#include <gtest/gtest.h>

#define main vexmarl_main
#include "../src/main.cpp"
#undef main

namespace {

constexpr match no = match::no;
constexpr match yes = match::yes;
constexpr match maybe = match::maybe;

TEST(policy, the_graver_answer_wins)
{
    const struct {
        match a, b, want;
    } cases[] = {{no, no, no}, {no, maybe, maybe}, {maybe, no, maybe}, {maybe, yes, yes}, {yes, no, yes}};
    for (const auto &c : cases) {
        EXPECT_EQ(worst(c.a, c.b), c.want) << int(c.a) << " " << int(c.b);
    }
}

// A message goes only where it can land in no file the data is in.
TEST(policy, a_stream_takes_a_message_only_if_it_holds_no_data)
{
    const struct {
        filekind stream;
        match data;
        bool takes;
        const char *why;
    } cases[] = {
        {filekind::character, yes, true, "a terminal loses nothing"},
        {filekind::regular, no, true, "a file that is neither end"},
        {filekind::fifo, no, true, "a pipe that is neither end"},
        {filekind::regular, yes, false, "the source or the target"},
        {filekind::regular, maybe, false, "may be the source or the target"},
        {filekind::socket, maybe, false, "may be the source or the target"},
        {filekind::unknown, no, false, "a stream that cannot be looked at may be anything"},
        {filekind::directory, no, false, "a stream the run was started without"},
        {filekind::none, no, false, "a stream the run was started without"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cantake(c.stream, c.data), c.takes) << c.why;
    }
}

TEST(policy, a_source_is_read_by_its_name_or_through_standard_input)
{
    const struct {
        bool opened;
        filekind kind;
        bool stdinnamed;
        match reached;
        sourceplan want;
        const char *why;
    } cases[] = {
        {true, filekind::regular, false, no, sourceplan::byname, "a file"},
        {true, filekind::fifo, true, no, sourceplan::byname, "/dev/stdin, opened again"},
        {true, filekind::directory, false, no, sourceplan::refuse, "a directory"},
        {true, filekind::unknown, false, no, sourceplan::refuse, "may be a directory"},
        {false, filekind::socket, false, yes, sourceplan::throughstdin, "a socket on standard input"},
        {false, filekind::unknown, true, maybe, sourceplan::throughstdin, "/dev/stdin with no /proc"},
        {false, filekind::unknown, false, maybe, sourceplan::refuse, "standard input only perhaps"},
        {false, filekind::absent, false, no, sourceplan::refuse, "a missing file"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sourceplanfor(c.opened, c.kind, c.stdinnamed, c.reached), c.want) << c.why;
    }
}

TEST(policy, a_target_that_is_a_standard_stream_is_written_through_it)
{
    const struct {
        int named;
        match output, error;
        int want;
        const char *why;
    } cases[] = {
        {1, no, no, 1, "/dev/stdout, at its word"},
        {2, maybe, no, 2, "/dev/stderr, at its word"},
        {-1, yes, yes, 1, "standard output's file"},
        {-1, no, yes, 2, "standard error's file"},
        {-1, maybe, maybe, 0, "a file that only may be a stream is opened by name"},
        {0, no, no, 0, "/dev/stdin is no stream to write"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(throughstream(c.named, c.output, c.error), c.want) << c.why;
    }
}

TEST(policy, a_target_is_refused_written_or_cut_by_what_it_may_be)
{
    constexpr auto refuse = targetplan::refuse;
    constexpr auto write = targetplan::write;
    constexpr auto lockwrite = targetplan::lockandwrite;
    constexpr auto lockcut = targetplan::lockandcut;
    const struct {
        filekind kind;
        bool byname, created, empty;
        match source, output, error;
        targetplan want;
        const char *why;
    } cases[] = {
        {filekind::regular, true, false, false, no, no, no, lockcut, "a file of its own is cut"},
        {filekind::regular,
         true,
         true,
         false,
         no,
         maybe,
         maybe,
         lockcut,
         "made: no stream's, and cut once locked"},
        {filekind::regular, true, true, false, yes, no, no, refuse, "made on the disk that is the source"},
        {filekind::regular, true, true, false, maybe, no, no, refuse, "made, and may be on the source disk"},
        {filekind::regular,
         false,
         false,
         false,
         no,
         yes,
         no,
         lockwrite,
         "through a stream: locked, never cut"},
        {filekind::regular, true, false, false, yes, no, no, refuse, "the source"},
        {filekind::regular, true, false, false, maybe, no, no, refuse, "may be the source"},
        {filekind::regular, false, false, false, maybe, yes, no, refuse, "a stream that may be the source"},
        {filekind::regular, true, false, false, no, maybe, no, refuse, "may be standard output: not cut"},
        {filekind::regular, true, false, false, no, no, maybe, refuse, "may be standard error: not cut"},
        {filekind::regular, true, false, true, no, maybe, no, lockwrite, "may be standard output, but empty"},
        {filekind::regular, true, false, true, maybe, no, no, refuse, "may be the source, though empty"},
        {filekind::fifo, true, false, false, yes, no, no, refuse, "a FIFO that is the source"},
        {filekind::block, true, false, false, maybe, no, no, refuse, "a disk that may be the source"},
        {filekind::block, true, false, false, no, no, no, write, "another disk"},
        {filekind::fifo, true, false, false, no, maybe, no, write, "a FIFO has nothing to cut"},
        {filekind::character, true, false, false, yes, no, no, write, "a terminal as both ends"},
        {filekind::socket, false, false, false, no, yes, no, write, "a socket on standard output"},
        {filekind::unknown, true, false, false, no, no, no, refuse, "cannot be looked at"},
        {filekind::unknown, true, true, false, no, no, no, refuse, "made, but cannot be looked at"},
        {filekind::directory,
         false,
         false,
         false,
         no,
         yes,
         no,
         refuse,
         "a stream the run was started without"},
        {filekind::none, false, false, false, no, yes, no, refuse, "a stream the run was started without"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(targetplanfor({c.kind, c.byname, c.created, c.empty, c.source, c.output, c.error}), c.want)
            << c.why;
    }
}

// A source changed under the read is a read error wherever its lengths
// can tell; a file that reports no length (/proc) cannot tell, and is
// read whole.
TEST(policy, a_source_changed_under_the_read_is_a_read_error)
{
    const struct {
        bool known;
        std::uint64_t opened, length, position;
        bool changed;
        const char *why;
    } cases[] = {
        {true, 100, 100, 100, false, "read whole, as it was"},
        {true, 100, 200, 200, false, "grew while it was read"},
        {true, 100, 200, 100, false, "grew after the read met its end"},
        {true, 100, 99, 100, true, "now shorter than what was read"},
        {true, 100, 150, 60, true, "ended short of its length at the open, and grew again"},
        {true, 100, 60, 60, true, "cut before the read came there"},
        {true, 0, 0, 5000, false, "reports no length, yields bytes: /proc"},
        {true, 0, 0, 0, false, "empty"},
        {false, 100, 0, 0, true, "its lengths cannot be had"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(changedunder(c.known, c.opened, c.length, c.position), c.changed) << c.why;
    }
}

} // namespace
