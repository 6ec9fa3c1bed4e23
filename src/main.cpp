// vexmarl: writes the base64 text of a source file to a target file, in
// lines of 72 characters that end CR LF.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "system.h"
#include "to64.h"

// Which release and commit this program is, for strings(1) and what(1) to
// find in it, since the program has no option to say it. The version is
// the release's (CMake's configure step holds it to CMakeLists.txt's);
// the commit is the one the build names, which a plain compile of the
// sources does not know.
#ifndef VEXMARL_COMMIT
#define VEXMARL_COMMIT "unknown"
#endif
extern const char vexmarlident[];
const char vexmarlident[] = "@(#) vexmarl 1.0.0 (commit " VEXMARL_COMMIT ")";

namespace {

// The source and the target, open for the run.
std::FILE *fpin;
std::FILE *fpout;

// A block is 3 x 360 bytes, whole groups, and 54 x 20 bytes, whole lines,
// so every full block ends at a line end without padding and the next
// block's first line follows on without a seam.
constexpr std::int16_t blocksize = 1080;
static_assert(blocksize % linebytes == 0, "a full block is whole lines");
static_assert(blocksize / linebytes == 20, "a full block is 20 lines");

constexpr std::int16_t outbufsize = 2000;
static_assert(to64size(blocksize) == 1460, "a full block encodes to 20 lines of 73 bytes");
static_assert(to64size(blocksize) <= outbufsize, "a full block's text fits outbuf");

// Both streams get buffers of static storage, of the system's size, so
// that a run makes few system calls and takes nothing from the heap, and
// neither goes through stdio's own: the source is read into inbuf, whole
// blocks at a time, each encoded in turn, and the target's is filled with
// CR LF text by putlines and written out whole, so that the text is copied
// once on its way out, in pieces that fall on page boundaries.
static_assert(streambufsize % 4096 == 0, "the target's buffer is whole pages");
constexpr std::size_t inblocks = streambufsize / blocksize;
static_assert(inblocks >= 1, "the source's buffer holds a block");
unsigned char inbuf[inblocks * blocksize];
unsigned char textbuf[streambufsize];
std::size_t textlen;

// Whether the target is watched for a cut under the run (a shell's >
// cuts a file without asking any lock): a regular file that does not
// append, whose writes go where its stream stands. An appending target's
// go to its end, wherever that is. targetend is where the run's last
// write ended, as its descriptor says; nothing is judged before the
// first, for the caller may have put a stream past the end of its file.
bool watched;
bool written;
std::uint64_t targetend;

// The room reserved for the text ahead of the writes: a window that
// moves on with them, so that a run that ends however it ends (a signal,
// SIGKILL among them, needs no handler) leaves at most the window
// reserved past its bytes. Each time less than half the window lies
// ahead of the writes, it is reserved whole again, up to the text's end.
constexpr std::uint64_t reservewindow = std::uint64_t{64} * 1024 * 1024;
bool reserving;
bool reservedany;
std::uint64_t reservedto;
std::uint64_t textfinal;

void reserveahead(std::uint64_t writtento)
{
    const bool ahead = reservedto > writtento && reservedto - writtento >= reservewindow / 2;
    if (!reserving || reservedto >= textfinal || ahead) {
        return;
    }
    const std::uint64_t to = textfinal - writtento < reservewindow ? textfinal : writtento + reservewindow;
    const std::uint64_t from = reservedto > writtento ? reservedto : writtento;
    reserving = reserve(fpout, from, to - from);
    reservedany = reservedany || reserving;
    reservedto = to;
}

// Whether a watched target was cut under the run: it is shorter than
// where the run's last write ended, and text written now would follow a
// hole where the text was.
bool cutunder()
{
    std::uint64_t length = 0;
    std::uint64_t position = 0;
    return watched && written && extent(fpout, length, position) && length < targetend;
}

// Writes what the text buffer holds, unless the target was cut under the
// run since its last write; then the target must reach at least where
// this write ended, or it was cut while the write was made.
bool flushtarget()
{
    if (cutunder()) {
        textlen = 0;
        return false;
    }
    const std::size_t bytes_written = std::fwrite(textbuf, 1, textlen, fpout);
    const bool whole = bytes_written == textlen;
    textlen = 0;
    std::uint64_t length = 0;
    if (whole && watched && extent(fpout, length, targetend)) {
        written = true;
        reserveahead(targetend);
        return length >= targetend;
    }
    return whole;
}

// Adds cnt bytes of encoded text to the target with each LF stored as
// CR LF. The target is a binary stream and the CR is ours, so that its
// bytes are the same on every system: a text stream would add a second CR
// where it translates LF itself. The buffer is written out each time it
// is full, at exactly its size, a multiple of every page size in use, so
// that every write but the last starts and ends on a page boundary of
// the target (the text's start being one). Returns false when a write
// fails.
bool putlines(const unsigned char *outbuf, std::int16_t cnt)
{
    const unsigned char *text = outbuf;
    const unsigned char *const end = outbuf + cnt;
    while (text < end) {
        if (textlen == sizeof textbuf && !flushtarget()) {
            return false;
        }
        const std::size_t room = sizeof textbuf - textlen;
        unsigned char *const out = textbuf + textlen;
        // Nearly every line is a full one, which a copy of constant size
        // moves fastest, with its CR LF, where the buffer has room for all.
        if (room >= linechars + 2 && end - text > linechars && text[linechars] == '\n') {
            std::memcpy(out, text, linechars);
            out[linechars] = '\r';
            out[linechars + 1] = '\n';
            textlen += linechars + 2;
            text += linechars + 1;
            continue;
        }
        // Else one piece at a time, as far as the buffer has room: a line
        // end's CR, its LF, or the characters up to the next LF.
        if (*text == '\n') {
            *out = '\r';
            ++textlen;
            if (textlen == sizeof textbuf && !flushtarget()) {
                return false;
            }
            textbuf[textlen++] = '\n';
            ++text;
            continue;
        }
        const void *lf = std::memchr(text, '\n', static_cast<std::size_t>(end - text));
        std::size_t len = lf == nullptr
                              ? static_cast<std::size_t>(end - text)
                              : static_cast<std::size_t>(static_cast<const unsigned char *>(lf) - text);
        len = len < room ? len : room;
        std::memcpy(out, text, len);
        textlen += len;
        text += len;
    }
    return true;
}

// Whether a message may go to a standard stream of the given kind, given
// whether the stream is, or may be, any file the run's data is in (the
// worst answer over them). A terminal or another character device takes
// any message, for nothing on it can be lost. A stream the program was
// started without (none, or the directory that stands in for it) takes
// none, nor does one the system cannot say anything of, for it may be any
// file. Any other stream takes a message only if it is none of the files.
bool cantake(filekind stream, match data)
{
    if (classof(stream).safe) {
        return true;
    }
    return !classof(stream).nofile && data == match::no;
}

// How the source is read: by its own open, through standard input, or not
// at all. A name that spells standard input is never opened again, and a
// name that reaches its file but cannot be opened again (a socket) is
// read through standard input too.
enum class sourceplan { refuse, byname, throughstdin };

// Whether an open source of the given kind is read: one that cannot be
// identified may be anything, a directory among them, and a socket that
// keeps message bounds is no stream of bytes.
bool readable(filekind kind)
{
    return !classof(kind).nofile && classof(kind).stream;
}

sourceplan sourceplanfor(bool opened, filekind kind, bool stdinnamed, match stdinreached)
{
    if (!opened) {
        return stdinnamed || stdinreached == match::yes ? sourceplan::throughstdin : sourceplan::refuse;
    }
    return readable(kind) ? sourceplan::byname : sourceplan::refuse;
}

// Which standard stream (1 or 2) the target is written through, or 0 for
// its own open: the stream its name spells, or the one whose file it is.
// Through a stream, the target is written as the shell opened it: > has
// cut it already, >> appends, and a socket cannot be opened again.
int throughstream(int named, match output, match error)
{
    if (named == 1 || named == 2) {
        return named;
    }
    return output == match::yes ? 1 : error == match::yes ? 2 : 0;
}

// What is done with a target once it is open: refused, or written, a
// regular file locked for the run first and, opened by its name, cut.
// Through a stream it is written from where the stream stands, as the
// caller opened it, and never cut.
enum class targetplan { refuse, write, lockandwrite, lockandcut };

// The plan for a target of the given kind, opened by its name (and then
// made by this run, or found) or through a standard stream, given whether
// it is or may be the source, standard output and standard error, and
// whether it was empty once locked. A regular target is locked before
// its plan is made, so that what the plan rests on holds for the run.
//
// A regular file, FIFO or block device that may be the source, or whose
// bytes a source disk holds, is refused: a regular file would be cut or
// overwritten while it is read, a FIFO or a disk would lose its data or
// feed the run its own output. A character device (a terminal,
// /dev/null) read and written at once loses nothing. A regular file
// that is empty once locked has nothing to lose or to cut, and is written
// as it is (MS-DOS, which cannot say which file a > made, meets this). A
// file this run made is none of the streams the shell opened before the
// run, and is cut like any other, for another run may have opened it and
// written it before this run's lock. Any other regular file opened by
// name is cut only if no standard stream may be it, for the shell may
// have opened it to append. A stream the caller opened is the caller's:
// the shell's > cut it before the run, >> appends, and a stream opened
// without either (1<>, a service's log) keeps what lies past the run's
// text.
struct targetfacts {
    filekind kind;
    bool byname;  // opened by its name, not reached through a standard stream
    bool created; // made by this run
    bool empty;   // a regular file with nothing in it, once locked
    match source; // whether it is, or may be, the source, or on its disk
    match output; // ... standard output's file
    match error;  // ... standard error's file
};

targetplan targetplanfor(const targetfacts &t)
{
    if (classof(t.kind).nofile || !classof(t.kind).stream) {
        return targetplan::refuse;
    }
    const bool regular = t.kind == filekind::regular;
    if (classof(t.kind).holds && t.source != match::no) {
        return targetplan::refuse;
    }
    if (!regular) {
        return targetplan::write;
    }
    // An empty file has nothing to cut: a cut of it would only cost
    // (ext4 writes a file cut to 0 out at its close).
    if (!t.byname || t.empty) {
        return targetplan::lockandwrite;
    }
    if (t.created || (t.output == match::no && t.error == match::no)) {
        return targetplan::lockandcut;
    }
    return targetplan::refuse;
}

// Whether a regular source was changed under the read, by its length at
// the open, its length when the read met its end, and the point the read
// reached: a read that ended short of the length the source had at the
// open, or a source now shorter than what was read, gives a text of
// neither its old content nor its new. A pseudo file (a /proc or /sys
// file) reports a length that is not what it holds, and yields its bytes
// all the same: its lengths tell nothing. Where the lengths cannot be had,
// the text cannot be vouched for either.
bool changedunder(bool sized, bool known, std::uint64_t opened, std::uint64_t length, std::uint64_t position)
{
    if (!sized) {
        return false;
    }
    if (!known) {
        return true;
    }
    return opened != 0 && (position < opened || length < position);
}

// The length of the text of n source bytes: four characters for each
// group of three begun, and a CR LF for each line of 72 begun.
constexpr std::uint64_t textlength(std::uint64_t n)
{
    const std::uint64_t groups = (n + 2) / 3;
    return 4 * groups + 2 * ((groups + linegroups - 1) / linegroups);
}
static_assert(textlength(0) == 0 && textlength(1) == 6 && textlength(54) == 74 && textlength(55) == 80,
              "a text's length, by its lines");
static_assert(textlength(2500) == 3430, "2500 bytes make a text of 3430");

// Standard output (streams[0]) or error (streams[1]), identified once, as
// the run started: a stream is the file the shell gave, whatever its name
// reaches later.
struct stdstream {
    std::FILE *file;
    fileinfo info;
};

stdstream streams[2];

// Standard input, looked at only once a run needs it.
fileinfo stdininfo()
{
    static bool seen = false;
    static fileinfo info{};
    if (!seen) {
        info = identify(stdin);
        seen = true;
    }
    return info;
}

// What a name reaches: the standard stream it spells, taken at its word
// whatever the system says of the name, or else what looking it up finds.
fileinfo nameinfo(const pathchar *name)
{
    const int n = streamnamed(name);
    return n == 0 ? stdininfo() : n > 0 ? streams[n - 1].info : lookup(name);
}

// Whether a file the run's data is in, or a name reaches, is, or may be,
// a stream's file. A name the run could not look up it could not open
// either, and writes nothing to: it is none of the streams' files where
// it was refused for want of permission, for the user's own shell could
// not have opened a stream by it either, and it is no pipe or socket that
// no name reaches.
match among(const fileinfo &stream, const fileinfo &file)
{
    return file.kind == filekind::unseen && (denied(file) || anonymous(stream)) ? match::no
                                                                                : same(stream, file);
}

// What a run knows, for its messages: whether each standard stream is, or
// may be, any file the run's data is in, and those files (two at most: a
// run that fails before it opens its files keeps none), which the
// terminal is held to should it be needed.
struct reporter {
    match data[2];
    fileinfo files[2];
    int count;
};

// Adds a file the run's data is in: one it has open, or what a name it
// could not open reaches.
void note(reporter &r, const fileinfo &file)
{
    for (int k = 0; k < 2; ++k) {
        r.data[k] = worst(r.data[k], among(streams[k].info, file));
    }
}

reporter messages(const fileinfo &one, const fileinfo &two)
{
    reporter r{{match::no, match::no}, {one, two}, 2};
    note(r, one);
    note(r, two);
    return r;
}

// Gives a message to standard output, or else to standard error, or else
// to the terminal the run is controlled from, or else nowhere, where the
// exit status alone tells: to the first that may take it and takes any of
// it. One that takes none (a full disk, a full pipe that does not wait)
// passes it on to the next; one that took part of it ends the telling, so
// that no message is told twice. The terminal takes it unless it is one
// of the run's files: whatever else it may be, nothing on it can be lost.
void tell(const reporter &r, const char *format, const pathchar *path)
{
    for (int k = 0; k < 2; ++k) {
        if (cantake(streams[k].info.kind, r.data[k]) && say(streams[k].file, format, path) != told::none) {
            return;
        }
    }
    std::FILE *const terminal = openterminal();
    if (terminal == nullptr) {
        return;
    }
    const fileinfo info = identify(terminal);
    bool allowed = info.kind == filekind::character;
    for (int k = 0; k < r.count; ++k) {
        allowed = allowed && same(info, r.files[k]) != match::yes;
    }
    if (allowed) {
        (void)say(terminal, format, path);
    }
    (void)std::fclose(terminal);
}

// The source, open for reading, and what it is in info; null if it cannot
// be opened or is refused. It is opened for reading only: read-only files,
// read-only media and pipes can all be encoded. What it is comes from the
// open file, not from its name, which may change meanwhile; what a name
// that cannot be opened reaches is looked up. held is the source's lock,
// its file null where the source has none (it is no regular file).
std::FILE *opensourcefor(const pathchar *name, fileinfo &info, std::uint64_t until, filelock &held)
{
    // Standard input named is read through its own descriptor, from where
    // the shell left it: opened again by name, a FIFO whose writer has gone
    // would wait for another, and a file would be read from its start.
    const bool stdinnamed = streamnamed(name) == 0;
    std::FILE *f = stdinnamed ? nullptr : opensource(name);
    if (f != nullptr) {
        info = identify(f);
    } else {
        info = nameinfo(name);
    }
    const match reached = f == nullptr && !stdinnamed ? same(info, stdininfo()) : match::no;
    bool read = false;
    bool own = true;
    switch (sourceplanfor(f != nullptr, info.kind, stdinnamed, reached)) {
    case sourceplan::byname:
        read = true;
        break;
    case sourceplan::throughstdin:
        own = false;
        f = openstream(0);
        info = stdininfo();
        read = f != nullptr && readable(info.kind);
        break;
    case sourceplan::refuse:
        break;
    }
    // A regular source is held, shared, for the read, so that a run that
    // writes it as its target waits until the read is done.
    held = filelock{f, true, own};
    if (read && info.kind != filekind::regular) {
        held.file = nullptr;
        return f;
    }
    if (read && lock(held, nullptr, until)) {
        return f;
    }
    if (f != nullptr) {
        (void)std::fclose(f);
    }
    return nullptr;
}

// How many times a target is opened again whose name, once the file was
// locked, no longer reached it (another run or user moved a file into its
// place meanwhile), or could not be given to the file made for it (another
// made the name first), before the target is refused.
constexpr int targettries = 8;

// The target opened by its name, and what it is in out, or null with out
// what the name reaches. A name that reaches nothing is, where the system
// can, made as a file with no name, which the run names once it holds it
// (unnamed), unless made must take the name at once.
std::FILE *openbyname(const pathchar *name, bool withname, bool &created, bool &unnamed, fileinfo &out)
{
    std::FILE *f = nullptr;
    created = false;
    unnamed = false;
    if (!withname && nameinfo(name).kind == filekind::absent) {
        f = makeunnamed(name);
        unnamed = created = f != nullptr;
    }
    if (f == nullptr) {
        f = opentarget(name, created);
    }
    out = f != nullptr ? identify(f) : nameinfo(name);
    return f;
}

// The target written through standard stream n (1 or 2), as the shell
// opened it, and what it is: the stream as it was identified when the
// run started, once.
std::FILE *openthrough(int n, fileinfo &out)
{
    out = streams[n - 1].info;
    return openstream(n);
}

// The target for the open source, open for writing and ready for the text,
// and what it is in out; null if it cannot be opened or is refused. out
// says what the target is, or else what its name reaches. held is the
// source's lock, if it has one, which is let go while the target's is
// waited for.
//
// A regular target is locked before anything about it is decided: what
// the plan rests on (is it empty, may it be cut, is it named yet) holds
// only while this run holds the file, and only if the name still reaches
// the file held.
std::FILE *opentargetfor(const pathchar *name, std::FILE *source, const filelock *held, fileinfo &out,
                         std::uint64_t until)
{
    const int named = streamnamed(name);
    bool withname = false;
    for (int tries = 0; tries < targettries; ++tries) {
        bool created = false;
        bool unnamed = false;
        std::FILE *f = nullptr;
        // The source is looked at again on each side of the target's look:
        // one that changed in between may be the target all the same,
        // where the two are told apart by its length and times.
        const fileinfo before = identify(source);
        int through = named == 1 || named == 2 ? named : 0;
        if (through == 0) {
            f = openbyname(name, withname, created, unnamed, out);
            // A name that reaches a standard stream's file, but for one
            // this run made, is written through that stream.
            through =
                created ? 0 : throughstream(named, same(out, streams[0].info), same(out, streams[1].info));
            if (through != 0 && f != nullptr) {
                (void)std::fclose(f);
            }
        }
        if (through != 0) {
            f = openthrough(through, out);
        }
        if (f == nullptr) {
            return nullptr;
        }
        // What the target is, and whether it is the source, rests on which
        // file it is, not on what it holds: a target refused for that is
        // refused before its lock, which the run's own hold on the source
        // could keep from it.
        const fileinfo after = identify(source);
        targetfacts facts{out.kind,
                          through == 0,
                          created,
                          true,
                          worst(same(after, out), unsteady(before, after, out)),
                          same(out, streams[0].info),
                          same(out, streams[1].info)};
        if (targetplanfor(facts) == targetplan::refuse) {
            giveup(f, created, name);
            return nullptr;
        }
        const bool regular = facts.kind == filekind::regular;
        // The source is let go while the target is waited for.
        const filelock wanted{f, false, through == 0};
        if (regular && !lock(wanted, held, until)) {
            giveup(f, created, name);
            return nullptr;
        }
        // Held: the file made is given its name now, or made again with
        // its name where another took the name first.
        if (unnamed && !place(f, name)) {
            giveup(f, created, name);
            withname = true;
            continue;
        }
        if (regular && through == 0 && same(lookup(name), out) != match::yes) {
            // Another file has taken the name: this one is another's now,
            // and is left to it.
            (void)std::fclose(f);
            continue;
        }
        std::uint64_t length = 0;
        std::uint64_t position = 0;
        facts.empty = regular && extent(f, length, position) && length == 0;
        bool ready = true;
        switch (targetplanfor(facts)) {
        case targetplan::refuse:
            ready = false;
            break;
        case targetplan::lockandcut:
            ready = cut(f, 0);
            break;
        case targetplan::write:
        case targetplan::lockandwrite:
            break;
        }
        if (!ready) {
            giveup(f, created, name);
            return nullptr;
        }
        return f;
    }
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    ignoresignals();
    openstreams();
    const pathchar *const *const paths = args(argc, argv);
    streams[0] = {stdout, identify(stdout)};
    streams[1] = {stderr, identify(stderr)};

    if (argc != 3) {
        // No file is opened; a stream that one of the names given reaches
        // takes no message.
        reporter r{{match::no, match::no}, {}, 0};
        for (int k = 1; k < argc; ++k) {
            note(r, nameinfo(paths[k]));
        }
        tell(r, "Usage: vexmarl source.gif target.txt\n", nullptr);
        return EXIT_FAILURE;
    }
    const pathchar *const sourcename = paths[1];
    const pathchar *const targetname = paths[2];

    fileinfo in{};
    // One bound on all the waiting for others' locks that the opening
    // takes.
    const std::uint64_t until = deadline(lockseconds);
    filelock held{};
    fpin = opensourcefor(sourcename, in, until, held);
    if (fpin == nullptr) {
        tell(messages(in, nameinfo(targetname)), "Cant open gifimage %s for reading\n", sourcename);
        return EXIT_FAILURE;
    }

    fileinfo out{};
    fpout = opentargetfor(targetname, fpin, held.file != nullptr ? &held : nullptr, out, until);
    if (fpout == nullptr) {
        tell(messages(in, out), "Cant open target file %s for writing\n", targetname);
        (void)std::fclose(fpin);
        return EXIT_FAILURE;
    }
    const reporter report = messages(in, out);

    // The source's length as the read starts, held by its lock since the
    // target's was had, and whether that length is what it holds (a
    // pseudo file's is not).
    std::uint64_t opened = 0;
    std::uint64_t start = 0;
    const bool openedknown = in.kind != filekind::regular || extent(fpin, opened, start);
    const bool sourcesized = in.kind == filekind::regular && sized(fpin);

    // A watched target whose text starts at its end or past it (one that
    // starts empty, or a stream put past the end), for a source whose
    // length is known, gets room for its text ahead of the writes, from
    // where the text starts, for the source from where its read starts.
    watched = out.kind == filekind::regular && !appending(fpout);
    std::uint64_t targetlength = 0;
    std::uint64_t targetposition = 0;
    const bool targetknown = extent(fpout, targetlength, targetposition);
    reserving = sourcesized && watched && openedknown && opened > start && targetknown &&
                targetlength <= targetposition;
    textfinal = targetposition + textlength(opened - start);
    reservedto = targetposition;
    reserveahead(targetposition);

    // Should either call fail, the stream keeps stdio's own buffering: the
    // run is slower but its bytes and its checks are the same.
    (void)std::setvbuf(fpin, nullptr, _IONBF, 0);
    (void)std::setvbuf(fpout, nullptr, _IONBF, 0);

    // The read fills inbuf unless it meets the end of the source or fails,
    // and every full block of it is 20 whole lines: the text is the same
    // as one block read at a time would give.
    unsigned char outbuf[outbufsize];
    bool writefailed = false;
    for (;;) {
        const std::size_t got = std::fread(inbuf, 1, sizeof inbuf, fpin);
        for (std::size_t at = 0; at < got && !writefailed; at += blocksize) {
            const std::size_t left = got - at;
            const auto bytes_read = static_cast<std::int16_t>(left < blocksize ? left : blocksize);
            const std::int16_t cnt = to64(inbuf + at, outbuf, bytes_read);
            writefailed = !putlines(outbuf, cnt);
        }
        // Tested after the write, so that the blocks which meet the end of
        // the source (or a failing read) are still encoded and written.
        if (writefailed || std::feof(fpin) || std::ferror(fpin)) {
            break;
        }
    }

    if (!writefailed && !flushtarget()) {
        writefailed = true;
    }
    // A regular source that changed under the read gives a text of
    // neither its old content nor its new; a run that stopped at a failed
    // write read only part of it.
    bool readfailed = std::ferror(fpin) != 0;
    if (!readfailed && !writefailed && in.kind == filekind::regular) {
        std::uint64_t length = 0;
        std::uint64_t position = 0;
        const bool known = openedknown && extent(fpin, length, position);
        readfailed = changedunder(sourcesized, known, opened, length, position);
    }
    // A target the run failed to finish keeps no room past its bytes: a
    // cut to its own length gives back every block past the end, of a
    // reservation that failed part way too. Should it fail, the target is
    // what it would have been without the reservation, but for the room.
    std::uint64_t length = 0;
    std::uint64_t position = 0;
    if (reservedany && (readfailed || writefailed) && extent(fpout, length, position)) {
        (void)cut(fpout, length);
    }
    // Closing the target flushes what is still buffered, and lets a run
    // that waits for it go on; a failure there is a failed write like any
    // other.
    if (std::fclose(fpout) != 0) {
        writefailed = true;
    }
    // One message, the first failure's: a read that failed ended the
    // loop before any write that failed after it.
    if (readfailed) {
        tell(report, "Read error", nullptr);
    } else if (writefailed) {
        tell(report, "Cant write target file %s\n", targetname);
    }
    // Nothing was written to the source, so closing it cannot lose data.
    (void)std::fclose(fpin);
    return readfailed || writefailed ? EXIT_FAILURE : EXIT_SUCCESS;
}
