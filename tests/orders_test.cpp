// Runs at once, as if one after another: sets of two and three runs are
// started together on shared names, round after round, and every final
// state of every file, with every run's exit status, must be one that
// some serial order of the runs explains. A run that failed is dropped
// from the order, but for what its shell did (> cuts the file, >> makes
// it), and must have said why.

#include "program.h"

#include <map>
#include <optional>
#include <sstream>

namespace {

// How a run's target is given: by its name, or as standard output that
// the shell opened with > or with >>.
enum class via { name, cut, append };

// A run: its source and its target, each a shared name ("X", "Y") or its
// own ("" for a source or a target of the run's own).
struct runspec {
    std::string source;
    std::string target;
    via how;
};

// A shape: the runs started together, and which shared names are there
// at the start.
struct shape {
    const char *name;
    std::vector<runspec> runs;
    bool xthere;
    bool ythere;
};

using state = std::map<std::string, std::optional<std::string>>;

// The text of bytes, as the system's base64 tool makes it with the CR
// that each line end carries in a target.
std::string encode(const std::string &bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t line = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const auto byte = [&](std::size_t k) {
            return k < bytes.size() ? static_cast<unsigned>(static_cast<unsigned char>(bytes[k])) : 0U;
        };
        const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += i + 1 < bytes.size() ? alphabet[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
        line += 4;
        if (line == 72 || i + 3 >= bytes.size()) {
            out += "\r\n";
            line = 0;
        }
    }
    return out;
}

class orders : public program {
protected:
    // The file names a run's own source and target have.
    static std::string ownsource(std::size_t k) { return "s" + std::to_string(k); }
    static std::string owntarget(std::size_t k) { return "t" + std::to_string(k); }
    static std::string sourceof(const runspec &r, std::size_t k)
    {
        return r.source.empty() ? ownsource(k) : r.source;
    }
    static std::string targetof(const runspec &r, std::size_t k)
    {
        return r.target.empty() ? owntarget(k) : r.target;
    }

    // Whether some order of the runs, each failed one standing only for
    // what its shell did, leaves the files as they are and lets every run
    // that succeeded succeed. A shell opens a run's standard output at any
    // time before the run, so its > or >> is an event of its own, put
    // anywhere before its run.
    //
    // A shell's > takes no lock, so it may cut a file that another run is
    // reading as its source: that run fails with "Read error", and its
    // target keeps the text of what it read before, a start of its source
    // (the manual's LIMITS). Such a run (misread) may stand for that write
    // too.
    static bool explained(const shape &s, const state &start, const state &end,
                          const std::vector<int> &status, const std::vector<bool> &misread)
    {
        std::vector<int> done(s.runs.size(), 0); // 0: nothing yet, 1: its shell, 2: the run
        return ordered(s, start, end, status, misread, done);
    }

    // What a run's text leaves in its target, as the target was when the
    // run wrote it: after what is there, through a stream >> opened; from
    // the start, over what is there, through a stream > opened (the cut
    // was the shell's step, and what another wrote since past the text
    // stays); alone, by its name, which the run cut once it held it.
    static std::string after(via how, const std::string &was, const std::string &text)
    {
        switch (how) {
        case via::append:
            return was + text;
        case via::cut:
            return text.size() >= was.size() ? text : text + was.substr(text.size());
        case via::name:
            break;
        }
        return text;
    }

    // Whether a target that ends as end holds what the text of a start of
    // bytes leaves in it, as it was before.
    static bool startof(const std::string &bytes, via how, const std::string &before, const std::string &end)
    {
        for (std::size_t n = 0; n <= bytes.size(); ++n) {
            const std::string part = encode(bytes.substr(0, n));
            if (after(how, before, part) == end) {
                return true;
            }
            if (part.size() > end.size()) {
                break;
            }
        }
        return false;
    }

    static bool ordered(const shape &s, const state &now, const state &end, const std::vector<int> &status,
                        const std::vector<bool> &misread, std::vector<int> &done)
    {
        bool all = true;
        for (std::size_t k = 0; k < s.runs.size(); ++k) {
            const runspec &r = s.runs[k];
            const std::string target = targetof(r, k);
            if (done[k] == 2) {
                continue;
            }
            all = false;
            state next = now;
            if (done[k] == 0 && r.how != via::name) {
                // The shell's open of the run's standard output.
                if (r.how == via::cut) {
                    next[target] = std::string();
                } else if (!next[target]) {
                    next[target] = std::string();
                }
                done[k] = 1;
                const bool fits = ordered(s, next, end, status, misread, done);
                done[k] = 0;
                if (fits) {
                    return true;
                }
                continue;
            }
            // The run itself, its shell's open done.
            const std::string source = sourceof(r, k);
            if (status[k] == 0) {
                if (!now.at(source).has_value() || source == target) {
                    continue;
                }
                next[target] = after(r.how, next[target].value_or(""), encode(*now.at(source)));
            }
            const int was = done[k];
            done[k] = 2;
            bool fits = ordered(s, next, end, status, misread, done);
            // A misread run's target as it ends, where that is the text of
            // a start of its source.
            if (!fits && status[k] != 0 && misread[k] && now.at(source).has_value() &&
                end.at(target).has_value()) {
                if (startof(*now.at(source), r.how, now.at(target).value_or(""), *end.at(target))) {
                    state wrote = next;
                    wrote[target] = end.at(target);
                    fits = ordered(s, wrote, end, status, misread, done);
                }
            }
            done[k] = was;
            if (fits) {
                return true;
            }
        }
        return all && now == end;
    }

    // The shell line that starts run k, its streams in files of its own.
    static std::string line(const runspec &r, std::size_t k)
    {
        const std::string n = std::to_string(k);
        const std::string source = sourceof(r, k);
        const std::string target = targetof(r, k);
        switch (r.how) {
        case via::name:
            return "{ \"$@\" " + source + " " + target + " >o" + n + " 2>e" + n + "; echo $? >r" + n +
                   "; } &";
        case via::cut:
            return "{ \"$@\" " + source + " /dev/stdout >" + target + " 2>e" + n + "; echo $? >r" + n +
                   "; } &";
        case via::append:
            return "{ \"$@\" " + source + " /dev/stdout >>" + target + " 2>e" + n + "; echo $? >r" + n +
                   "; } &";
        }
        return "";
    }

    // Runs the shape round after round, and returns how many rounds left a
    // state that no order explains, or a failed run that said nothing.
    int rounds(const shape &s, int count)
    {
        std::string script;
        for (std::size_t k = 0; k < s.runs.size(); ++k) {
            script += line(s.runs[k], k) + " ";
        }
        script += "wait";
        std::vector<std::string> names = {"X", "Y"};
        for (std::size_t k = 0; k < s.runs.size(); ++k) {
            names.push_back(owntarget(k));
        }
        int wrong = 0;
        for (int round = 0; round < count; ++round) {
            state start;
            for (const auto &n : names) {
                fs::remove(at(n));
                start[n] = std::nullopt;
            }
            std::mt19937 rng(static_cast<unsigned>(round));
            const auto bytes = [&](unsigned salt) {
                return randombytes(100 + rng() % 3000, static_cast<unsigned>(round) * 7 + salt);
            };
            if (s.xthere) {
                start["X"] = bytes(1);
                writefile(at("X"), *start["X"]);
            }
            if (s.ythere) {
                start["Y"] = bytes(2);
                writefile(at("Y"), *start["Y"]);
            }
            for (std::size_t k = 0; k < s.runs.size(); ++k) {
                start[ownsource(k)] = bytes(static_cast<unsigned>(10 + k));
                writefile(at(ownsource(k)), *start[ownsource(k)]);
            }
            runshell(script);
            state end = start;
            for (const auto &n : names) {
                end[n] = fs::exists(at(n)) ? std::optional<std::string>(readfile(at(n))) : std::nullopt;
            }
            std::vector<int> status;
            std::vector<bool> misread;
            bool silent = false;
            for (std::size_t k = 0; k < s.runs.size(); ++k) {
                const std::string n = std::to_string(k);
                status.push_back(std::stoi(readfile(at("r" + n))));
                const std::string said =
                    readfile(at("e" + n)) + (fs::exists(at("o" + n)) ? readfile(at("o" + n)) : "");
                silent =
                    silent || (status.back() != 0 && said.rfind("Cant ", 0) != 0 && said != "Read error");
                misread.push_back(status.back() != 0 && said == "Read error");
            }
            if (!explained(s, start, end, status, misread) || silent) {
                ++wrong;
                if (wrong <= 3) {
                    std::ostringstream why;
                    why << s.name << ", round " << round << (silent ? ": a failed run said nothing" : "")
                        << ": statuses";
                    for (const int st : status) {
                        why << " " << st;
                    }
                    for (const auto &n : names) {
                        why << "; " << n << " "
                            << (end[n] ? std::to_string(end[n]->size()) + " bytes" : std::string("absent"));
                    }
                    ADD_FAILURE() << why.str();
                }
            }
        }
        return wrong;
    }
};

// Each shape, 1,000 rounds.
constexpr int roundsper = 1000;

// The checker itself, on a round seen once under load: Y is cut by a
// shell's > while X is made from it, so that run fails with "Read error"
// and X holds the text of the start of Y it read. That is explained; a
// target holding anything else is not.
TEST_F(orders, the_checker_takes_a_misread_run_for_the_start_it_wrote)
{
    const shape s{"X and Y each the other's target",
                  {{"X", "Y", via::name}, {"Y", "X", via::name}, {"", "Y", via::cut}},
                  true,
                  true};
    const std::string x = randombytes(500, 1);
    const std::string y = randombytes(2000, 2);
    const std::string own = randombytes(300, 3);
    const state start = {
        {"X", x}, {"Y", y}, {"s2", own}, {"t0", std::nullopt}, {"t1", std::nullopt}, {"t2", std::nullopt}};
    state end = start;
    end["Y"] = encode(own);
    end["X"] = encode(y.substr(0, 1080));
    EXPECT_TRUE(explained(s, start, end, {0, 1, 0}, {false, true, false}));
    EXPECT_FALSE(explained(s, start, end, {0, 1, 0}, {false, false, false})) << "a failure that wrote";
    end["X"] = encode(y.substr(1, 1080));
    EXPECT_FALSE(explained(s, start, end, {0, 1, 0}, {false, true, false})) << "not a start of the source";
}

// A run reading X while another makes X: the reader meets no X, or all
// of it, never the new, empty file.
TEST_F(orders, a_file_read_while_another_run_makes_it)
{
    const shape s{"read X while X is made", {{"X", "", via::name}, {"", "X", via::name}}, false, false};
    EXPECT_EQ(rounds(s, roundsper), 0);
}

// A run writing X through > while another writes X by its name, and two
// through >: every state some order of the runs and the shells' > steps
// explains. A run through > writes from where its stream stands, the
// start, over what another wrote since the shell cut the file.
TEST_F(orders, a_target_written_by_name_and_through_the_shells_cut)
{
    const shape byname{"X by name and through >", {{"", "X", via::name}, {"", "X", via::cut}}, true, false};
    EXPECT_EQ(rounds(byname, roundsper), 0);
    const shape cuts{"X through > twice", {{"", "X", via::cut}, {"", "X", via::cut}}, true, false};
    EXPECT_EQ(rounds(cuts, roundsper), 0);
}

// Shapes of three runs that share X and Y as sources and targets, given
// by name, through > and through >>.
TEST_F(orders, three_runs_sharing_sources_and_targets)
{
    const shape shapes[] = {
        {"a chain: X to Y, Y to X's reader, a writer of X",
         {{"X", "Y", via::name}, {"Y", "", via::name}, {"", "X", via::name}},
         true,
         false},
        {"X appended to, read, and written by name",
         {{"", "X", via::append}, {"X", "", via::name}, {"", "X", via::name}},
         false,
         false},
        {"X and Y each the other's target",
         {{"X", "Y", via::name}, {"Y", "X", via::name}, {"", "Y", via::cut}},
         true,
         true},
        {"X written by >, >> and name, absent at the start",
         {{"", "X", via::cut}, {"", "X", via::append}, {"", "X", via::name}},
         false,
         false},
    };
    for (const auto &s : shapes) {
        EXPECT_EQ(rounds(s, roundsper), 0) << s.name;
    }
}

} // namespace
