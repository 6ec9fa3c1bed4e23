// The driver's decisions, from tables of what the system reports: where a
// message may go, how the source is read, and what is done with the
// target. They are pure functions of kinds and answers, so no process is
// run; the driver is compiled here with its entry renamed.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// Including the driver's source, rather than linking it, puts even its file-local types and
// functions within reach of the tests below. The macro has to be set before the include and
// dropped straight after it, or a later use of the word main in this file would be renamed as
// well.
#define main vexmarl_main
#include "../src/main.cpp"
#undef main

namespace {

// Short forms that keep the table rows readable. The second unnamed namespace further down is the
// same one, so its names must not clash with these.
constexpr match no = match::no;
constexpr match yes = match::yes;
constexpr match maybe = match::maybe;

TEST(policy, the_graver_answer_wins)
{
    const struct {
        // The order of gravity is no, then maybe, then yes. So no with maybe gives maybe,
        // whichever comes first, and maybe with yes gives yes.
        match a, b, want;
    } cases[] = {{no, no, no}, {no, maybe, maybe}, {maybe, no, maybe}, {maybe, yes, yes}, {yes, no, yes}};
    for (const auto &c : cases) {
        // The casts print the answers as plain numbers, which is enough to find the failing row.
        EXPECT_EQ(worst(c.a, c.b), c.want) << int(c.a) << " " << int(c.b);
    }
}

// A message goes only where it can land in no file the data is in.
TEST(policy, a_stream_takes_a_message_only_if_it_holds_no_data)
{
    // Each row pairs the kind of a stream with whether that stream is the source or the target.
    // Being the data rules a stream out, except for the character device, which takes a message
    // even when the answer is yes.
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
        {filekind::unseen, no, false, "a stream that cannot be looked at may be anything"},
        {filekind::directory, no, false, "a stream the run was started without"},
        {filekind::none, no, false, "a stream the run was started without"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cantake(c.stream, c.data), c.takes) << c.why;
    }
}

#if !defined(_WIN32)
// A name the run could not look up may be any file, but none the run
// holds: of the streams, only a pipe that no name reaches is surely not
// it. A FIFO and a file may be what such a name reaches.
TEST(policy, a_name_that_cannot_be_looked_up_silences_no_pipe_without_a_name)
{
    int ends[2];
    // ends[0] is the read end and ends[1] the write end; only the write end is looked at, and the
    // read end just stays open meanwhile.
    ASSERT_EQ(::pipe(ends), 0);
    (void)::unlink("policy_test_fifo.tmp");
    // A FIFO left in the working folder by a run that was cut short would make this fail because
    // the name exists, hence the unlink before it.
    ASSERT_EQ(::mkfifo("policy_test_fifo.tmp", 0600), 0);
    // Opening a FIFO for writing alone would wait until a reader came. With O_RDWR, Linux returns
    // at once, as the descriptor is its own reader.
    const int fifo = ::open("policy_test_fifo.tmp", O_RDWR);
    ASSERT_GE(fifo, 0);
    // From here the two FILE objects own their descriptors, so fclose closes them at the end and
    // only ends[0] is closed by hand.
    std::FILE *pipe = ::fdopen(ends[1], "wb");
    std::FILE *named = ::fdopen(fifo, "wb");
    ASSERT_TRUE(pipe != nullptr && named != nullptr);
    // These two are built by hand with nothing set but the kind: one stands for a name whose
    // lookup failed, the other for a file that is held but could not be examined.
    fileinfo unseen{};
    unseen.kind = filekind::unseen;
    fileinfo unknown{};
    unknown.kind = filekind::unknown;
    // The system reports both streams as FIFOs, so the kind alone cannot explain the different
    // answers expected below. Something else must tell the pipe without a name from the one in the
    // folder.
    const fileinfo p = identify(pipe);
    const fileinfo n = identify(named);
    EXPECT_EQ(among(p, unseen), no) << "a pipe without a name, and a name not looked up";
    // Unlike a failed name, a held file may itself be an anonymous pipe, so here the same stream p
    // gives maybe instead of no.
    EXPECT_EQ(among(p, unknown), maybe) << "a pipe without a name, and a file held but not looked at";
    EXPECT_EQ(among(p, p), yes) << "a pipe that is the data";
    // This is the counterpart of the first check: the same unseen name, but a stream that does
    // have a name in a folder, so no would claim too much.
    EXPECT_EQ(among(n, unseen), maybe) << "a FIFO, and a name not looked up";
    (void)std::fclose(pipe);
    (void)std::fclose(named);
    (void)::close(ends[0]);
    (void)::unlink("policy_test_fifo.tmp");
}
#endif

TEST(policy, a_source_is_read_by_its_name_or_through_standard_input)
{
    // The columns are whether the name could be opened, the kind found, whether the name itself
    // means standard input, and whether it reaches the file standard input holds. With the open
    // failed, the kind unknown and reached at maybe, the plan is throughstdin if standard input
    // was named and refuse if it was not.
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
        // The number of the standard stream that the target's name stands for, or -1 if it stands
        // for none.
        int named;
        // These say whether the target is the file behind standard output or standard error. Only
        // a yes counts, and when both are yes output comes first, so {-1, yes, yes} wants 1.
        match output, error;
        // 1 or 2 is the stream to write through; 0 means none, and the target is then opened by
        // its name.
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
    // The four plans differ in two ways: whether the file is locked before it is written, and
    // whether its old content is cut off. Only lockandcut does both.
    constexpr auto refuse = targetplan::refuse;
    constexpr auto write = targetplan::write;
    constexpr auto lockwrite = targetplan::lockandwrite;
    constexpr auto lockcut = targetplan::lockandcut;
    const struct {
        filekind kind;
        // byname is false when the target is written through a standard stream, created is true
        // when the run made the file, and empty is true when it holds nothing that a cut could
        // remove.
        bool byname, created, empty;
        // Whether the target is the source, standard output's file or standard error's file. For a
        // regular file found by name, output at maybe means refuse if it holds data but
        // lockandwrite if it is empty; source at maybe means refuse in both cases.
        match source, output, error;
        targetplan want;
        const char *why;
    } cases[] = {
        {filekind::regular, true, false, false, no, no, no, lockcut, "a file of its own is cut"},
        {filekind::regular,
         true,
         false,
         true,
         no,
         no,
         no,
         lockwrite,
         "an empty file of its own has nothing to cut"},
        {filekind::regular, true, true, true, no, no, no, lockwrite, "made, and empty: nothing to cut"},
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
        // The braces fill targetfacts by position. Three flags and then three answers stand side
        // by side, so two of the same type in the wrong order would still compile and test the
        // wrong case.
        EXPECT_EQ(targetplanfor({c.kind, c.byname, c.created, c.empty, c.source, c.output, c.error}), c.want)
            << c.why;
    }
}

// A source changed under the read is a read error wherever its lengths
// can tell; a pseudo file's lengths cannot tell, and it is read whole.
TEST(policy, a_source_changed_under_the_read_is_a_read_error)
{
    const struct {
        // sized tells whether the lengths the system reports can be relied on, and known whether
        // the lengths could be had. Sized but not known counts as changed; with sized false, no
        // row does.
        bool sized, known;
        // The length at the open, the length after the read, and how far the read came. With 100,
        // 150, 60 the read stopped short of the 100 there at the open, so the source changed. With
        // 100, 200, 100 it got those 100 and later growth is no error. With 100, 99, 100 the file
        // is now shorter than what was read.
        std::uint64_t opened, length, position;
        bool changed;
        const char *why;
    } cases[] = {
        {true, true, 100, 100, 100, false, "read whole, as it was"},
        {true, true, 100, 200, 200, false, "grew while it was read"},
        {true, true, 100, 200, 100, false, "grew after the read met its end"},
        {true, true, 100, 99, 100, true, "now shorter than what was read"},
        {true, true, 100, 150, 60, true, "ended short of its length at the open, and grew again"},
        {true, true, 100, 60, 60, true, "cut before the read came there"},
        {true, true, 0, 0, 5000, false, "was empty at the open"},
        {true, true, 0, 0, 0, false, "empty"},
        {true, false, 100, 0, 0, true, "its lengths cannot be had"},
        {false, true, 4096, 4096, 6, false, "a pseudo file that reports a page and yields less: sysfs"},
        {false, true, 0, 0, 5000, false, "a pseudo file that reports no length: /proc"},
        {false, false, 0, 0, 0, false, "a pseudo file whose lengths cannot be had"},
    };
    for (const auto &c : cases) {
        // Three numbers of the same type follow one another here, so their order has to match the
        // function's: length at the open, length now, position.
        EXPECT_EQ(changedunder(c.sized, c.known, c.opened, c.length, c.position), c.changed) << c.why;
    }
}

} // namespace

// The same rules over their whole input space: every kind, every flag and
// every answer, each outcome held to what the program promises rather
// than to a copy of the rules. A failure names the combination and the
// promise it breaks.
namespace {

// The sweeps below see only the kinds listed here, and nothing checks this list against the enum.
// A new kind has to be added here, in name() and in the count of combinations that the target
// sweep expects.
constexpr filekind kinds[] = {filekind::unknown,
                              filekind::unseen,
                              filekind::absent,
                              filekind::none,
                              filekind::directory,
                              filekind::regular,
                              filekind::fifo,
                              filekind::socket,
                              filekind::datagram,
                              filekind::block,
                              filekind::character,
                              filekind::other};
constexpr match answers[] = {match::no, match::yes, match::maybe};

const char *name(filekind k)
{
    // There is no default case, so that a compiler with its switch warning on can point out a kind
    // that has no name here.
    switch (k) {
    case filekind::unknown:
        return "unknown";
    case filekind::unseen:
        return "unseen";
    case filekind::absent:
        return "absent";
    case filekind::none:
        return "none";
    case filekind::directory:
        return "directory";
    case filekind::regular:
        return "regular";
    case filekind::fifo:
        return "fifo";
    case filekind::socket:
        return "socket";
    case filekind::datagram:
        return "datagram";
    case filekind::block:
        return "block";
    case filekind::character:
        return "character";
    case filekind::other:
        return "other";
    }
    // Reached only for a value that is none of the cases above.
    return "?";
}

const char *name(match m)
{
    return m == match::no ? "no" : m == match::yes ? "yes" : "maybe";
}

// Whether a file of the kind holds data that writing it while it is read
// would lose: a regular file, a FIFO, a disk.
bool holdsdata(filekind k)
{
    // Sockets and character devices are left out: the tables expect a terminal to be written even
    // when it is both source and target.
    return k == filekind::regular || k == filekind::fifo || k == filekind::block;
}

// Whether a kind stands for no file the run may write or read: one the
// system could not look at, a name that reaches nothing, a stream the run
// was started without, a directory.
bool nofile(filekind k)
{
    // A datagram socket is deliberately not in this list. It can be neither source nor target, so
    // those sweeps name it separately, but as a stream that is not the data it does take a
    // message.
    return k == filekind::unknown || k == filekind::unseen || k == filekind::absent || k == filekind::none ||
           k == filekind::directory;
}

// Turns a combination into the text of a failure, such as "regular by name, found, holding data;
// source no, output maybe, error no".
std::string describe(const targetfacts &t)
{
    return std::string(name(t.kind)) + (t.byname ? " by name" : " through a stream") +
           (t.created ? ", made by the run" : ", found") + (t.empty ? ", empty" : ", holding data") +
           "; source " + name(t.source) + ", output " + name(t.output) + ", error " + name(t.error);
}

// Calls visit once for each combination of the seven facts, leaving none out as unlikely. The
// visitor's type is a template parameter, so a lambda can be passed as it is.
template <typename each> void everytarget(each visit)
{
    for (const filekind kind : kinds) {
        for (const bool byname : {false, true}) {
            for (const bool created : {false, true}) {
                for (const bool empty : {false, true}) {
                    for (const match source : answers) {
                        for (const match output : answers) {
                            for (const match error : answers) {
                                // Filled by position, so the order must follow the members of
                                // targetfacts.
                                visit(targetfacts{kind, byname, created, empty, source, output, error});
                            }
                        }
                    }
                }
            }
        }
    }
}

// A copy of the facts with one answer that could not be told replaced by
// yes: the plan must be the same, for "cannot tell" may be "yes".
targetfacts asyes(targetfacts t, int which)
{
    // 0 picks the source, 1 the output and anything else the error. The pointer leads into t,
    // which was passed by value, so the caller's facts stay as they were.
    match *answer = which == 0 ? &t.source : which == 1 ? &t.output : &t.error;
    // A no or a yes is left alone, and the comparison made with the result then holds trivially.
    if (*answer == match::maybe) {
        *answer = match::yes;
    }
    return t;
}

} // namespace

// Each check below is a promise of its own that applies to part of the combinations. Several can
// bear on the same plan, and together they narrow down what the function may answer without
// spelling out its rules.
TEST(promise, every_target_plan_keeps_the_data_and_locks_what_it_writes)
{
    int combinations = 0;
    everytarget([&](const targetfacts &t) {
        ++combinations;
        const targetplan plan = targetplanfor(t);
        const std::string why = describe(t);
        const bool writes = plan != targetplan::refuse;
        const bool cuts = plan == targetplan::lockandcut;
        if (nofile(t.kind)) {
            EXPECT_FALSE(writes) << why << ": no file to write is written";
        }
        // Checked apart from nofile(), which does not count a datagram socket.
        if (t.kind == filekind::datagram) {
            EXPECT_FALSE(writes) << why << ": a socket that keeps message bounds is written as a stream";
        }
        // A maybe weighs as much as a yes here. Sockets and character devices are exempt because
        // holdsdata() is false for them.
        if (holdsdata(t.kind) && t.source != match::no) {
            EXPECT_FALSE(writes) << why << ": a target that may be the source and holds data is written";
        }
        // This check and the next split the plans by kind: a regular file gets one of the two
        // locking plans or a refusal, and everything else a plain write or a refusal.
        if (t.kind == filekind::regular && writes) {
            EXPECT_TRUE(plan == targetplan::lockandwrite || cuts)
                << why << ": a regular file written unlocked";
        }
        if (t.kind != filekind::regular) {
            EXPECT_TRUE(plan == targetplan::refuse || plan == targetplan::write)
                << why << ": what is no regular file is locked or cut";
        }
        if (cuts) {
            EXPECT_TRUE(t.byname) << why << ": a stream's file is cut, which > or >> opened";
            // A file the run has just made is exempt: it was not there when the standard streams
            // were opened, so even a maybe for them does not forbid the cut.
            EXPECT_TRUE(t.created || (t.output == match::no && t.error == match::no))
                << why << ": a file that a standard stream may be is cut";
        }
        // Only a file found with data in it is meant. The same file when empty has nothing to lose
        // and may be written, as the table above expects.
        if (t.kind == filekind::regular && t.byname && !t.created && !t.empty &&
            (t.output != match::no || t.error != match::no)) {
            EXPECT_FALSE(writes) << why << ": a file with data that >> may have opened is overwritten";
        }
        // By this point the file was made by the run and yet is not empty, so somebody else's
        // bytes are in it. Writing without a cut could leave their tail behind the new text.
        if (t.kind == filekind::regular && t.created && t.byname && !t.empty && writes) {
            EXPECT_TRUE(cuts) << why
                              << ": a file the run made is not cut, though another wrote it before the lock";
        }
        if (t.kind == filekind::regular && t.empty) {
            EXPECT_FALSE(cuts) << why << ": an empty file is cut";
        }
        // One answer is replaced at a time, yet this covers several at once. Output and error both
        // at maybe must give the same plan as yes and maybe, which the sweep also visits and
        // compares with yes and yes.
        for (int which = 0; which < 3; ++which) {
            EXPECT_EQ(targetplanfor(asyes(t, which)), plan) << why << ": cannot tell is taken for no";
        }
        // And it does its job: what it may write, it writes.
        if (!nofile(t.kind) && t.kind != filekind::datagram && t.source == match::no &&
            t.output == match::no && t.error == match::no) {
            // The checks before this one would be satisfied by a function that refuses everything;
            // this one and the next demand that it also writes.
            EXPECT_TRUE(writes) << why << ": a target that is none of the run's files is refused";
        }
        // This holds even when the device is the source and both streams too, since the condition
        // looks at nothing but the kind.
        if (t.kind == filekind::character) {
            EXPECT_TRUE(writes) << why << ": a character device, which loses nothing, is refused";
        }
    });
    // 12 kinds, three flags and three answers of three values each make 12 * 8 * 27 = 2592.
    // Without this check a list or loop that had lost an entry would still pass, only with less
    // tested.
    EXPECT_EQ(combinations, 12 * 2 * 2 * 2 * 3 * 3 * 3);
}

TEST(promise, a_message_goes_only_where_it_can_land_in_no_data)
{
    for (const filekind kind : kinds) {
        for (const match data : answers) {
            const bool takes = cantake(kind, data);
            const std::string why = std::string(name(kind)) + ", data " + name(data);
            // Character devices are settled first and skipped, because the rule below would refuse
            // them when they are the data.
            if (kind == filekind::character) {
                EXPECT_TRUE(takes) << why << ": a terminal, which loses nothing, takes no message";
                continue;
            }
            if (data != match::no || nofile(kind)) {
                EXPECT_FALSE(takes) << why
                                    << ": a stream that may hold data, or may be any file, takes a message";
            } else {
                // What arrives here is a regular file, a FIFO, a disk, either sort of socket or
                // another kind, with data at no. Requiring a yes keeps the function from passing
                // by staying silent everywhere.
                EXPECT_TRUE(takes) << why << ": a stream that is no file of the run's takes no message";
            }
            if (data == match::maybe) {
                EXPECT_EQ(takes, cantake(kind, match::yes)) << why << ": cannot tell is taken for no";
            }
        }
    }
}

TEST(promise, a_source_is_read_only_where_it_is_what_was_named)
{
    for (const bool opened : {false, true}) {
        for (const filekind kind : kinds) {
            for (const bool stdinnamed : {false, true}) {
                for (const match reached : answers) {
                    const sourceplan plan = sourceplanfor(opened, kind, stdinnamed, reached);
                    const std::string why = std::string(opened ? "opened " : "not opened ") + name(kind) +
                                            (stdinnamed ? ", named standard input" : "") + ", reaches it " +
                                            name(reached);
                    if (opened) {
                        EXPECT_NE(plan, sourceplan::throughstdin) << why << ": an open source read otherwise";
                        // Comparing two truth values tests both directions: the kinds that cannot
                        // be read are refused, and no other kind is. With the check above, an
                        // opened source of another kind can only be read by name.
                        EXPECT_EQ(plan == sourceplan::refuse, nofile(kind) || kind == filekind::datagram)
                            << why;
                    } else {
                        EXPECT_NE(plan, sourceplan::byname) << why << ": a source that did not open is read";
                        // A maybe is not enough when the name does not itself mean standard input.
                        // If reached is yes, this sweep only rules out byname, and the socket row
                        // in the table above gives the exact plan.
                        if (!stdinnamed && reached != match::yes) {
                            EXPECT_EQ(plan, sourceplan::refuse) << why << ": standard input read on a guess";
                        }
                        if (stdinnamed) {
                            // Neither the kind nor reached matters here: once standard input is
                            // named and the open has failed, the plan is the same for each of
                            // them.
                            EXPECT_EQ(plan, sourceplan::throughstdin)
                                << why << ": /dev/stdin not taken at its word";
                        }
                    }
                }
            }
        }
    }
}

TEST(promise, a_target_goes_through_a_stream_only_where_it_is_that_stream)
{
    // -1 is a target that names no standard stream and 0 one that names standard input. Both go on
    // to the checks on the answers, as neither names a stream to write.
    for (const int named : {-1, 0, 1, 2}) {
        for (const match output : answers) {
            for (const match error : answers) {
                const int through = throughstream(named, output, error);
                const std::string why =
                    "named " + std::to_string(named) + ", output " + name(output) + ", error " + name(error);
                if (named == 1 || named == 2) {
                    EXPECT_EQ(through, named) << why << ": /dev/stdout or /dev/stderr not taken at its word";
                } else if (through == 1) {
                    // When output and error are both yes, this sweep would accept either stream;
                    // that standard output wins is fixed by the table above.
                    EXPECT_EQ(output, match::yes) << why << ": written through standard output on a guess";
                } else if (through == 2) {
                    EXPECT_EQ(error, match::yes) << why << ": written through standard error on a guess";
                } else {
                    // Here the target is to be opened by its name. That is allowed when an answer
                    // is maybe but not when one is yes, so {-1, maybe, maybe} passes with 0.
                    EXPECT_TRUE(output != match::yes && error != match::yes)
                        << why << ": a stream's file opened again by name, which > has cut or >> appends to";
                }
            }
        }
    }
}
