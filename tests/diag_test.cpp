/*
 * Checks crash diagnostics at three levels: the file functions and the fatal hook called directly,
 * the same file functions reached through dispatcher commands, and a child program that fails for
 * real. Most file tests pass their own TempDir, so they share nothing. The command tests use the
 * one directory that crash_dir() derives from XDG_DATA_HOME, which the global environment has to
 * point at a temporary folder first, and they empty it before and after each test. The hook tests
 * share g_seen and the process-wide hook, so each puts the earlier hook back. The child tests hand
 * the data home over in the child's environment and then judge its exit status, its output and the
 * crash file it left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/fatal.hpp"
#include "core/text.hpp"
#include "diag/crash.hpp"
#include "ipc/diag_commands.hpp"
#include "support/dispatch.hpp"
#include "support/fake_host.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves it to the program to declare this array; run_child copies it to build the child's
// environment.
extern char** environ;

using namespace orvix;
using namespace orvix::test_support;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

// This process's crash directory lives in a directory of its own, set up before any test runs.
class CrashHomeEnvironment : public ::testing::Environment {
  public:
    // The last argument of setenv makes it replace a value inherited from the user's session, so
    // tests that go through crash_dir() stay out of the real data folder.
    void SetUp() override {
        home_ = std::make_unique<TempDir>();
        ::setenv("XDG_DATA_HOME", home_->path().c_str(), 1);
    }
    // Releases the directory once the tests are over instead of leaving it to static destruction.
    // The variable stays set, so nothing may ask for crash_dir() after this.
    void TearDown() override { home_.reset(); }

  private:
    // Held by pointer so that the directory comes into being in SetUp and not when the environment
    // object is constructed during static initialization.
    std::unique_ptr<TempDir> home_;
};
// The initializer runs before main, which registers the environment in time for the test run.
// GoogleTest takes ownership of the object, so nothing here deletes it; the variable exists only
// to have something to initialize.
[[maybe_unused]] auto* const g_crash_home =
    ::testing::AddGlobalTestEnvironment(new CrashHomeEnvironment);

// The names in a directory and, one level down, in its sub-directories ("sub/name"), sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    // Directory iteration has no defined order, so the set supplies the sorting that the
    // ElementsAre checks rely on.
    std::set<std::string> names;
    // With an error code, opening a missing directory gives an empty range instead of an
    // exception, and the caller sees an empty list.
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(dir, ignored))
        names.insert(entry.path().lexically_relative(dir).string());
    return {names.begin(), names.end()};
}

// The permission bits of a file or folder.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    // lstat describes a link itself and not its target. The failure value 0xffff is larger than
    // any mode masked with 07777, so a path that is missing can't match an expected mode by
    // accident.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff;
}

// Splits at "\n" alone and keeps empty lines inside the text: "a\n\nb" gives "a", "", "b". A final
// newline ends the last line and does not start another, so "a\n" gives just "a", and a "\r" stays
// part of its line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    // Picks up a last line that has no newline; when the text ended in one, start equals the size
    // and nothing is added.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// ---- where the crash files go ---------------------------------------------------------------

TEST(CrashDirTest, LiesInTheDataHomeOrElseTheWorkingDirectory) {
    // The argument is either a data folder or the error from looking for one. The error text plays
    // no part in the result: the path then simply starts at ".".
    EXPECT_EQ(diag::crash_dir_for(fs::path("/data")), fs::path("/data/orvix/crashes"));
    EXPECT_EQ(diag::crash_dir_for(Unexpected(std::string("no data folder"))),
              fs::path("./orvix/crashes"));
}

// Nothing in this test creates the directory, so the second check relies on crash_dir() making it
// as well as naming it.
TEST(CrashDirTest, IsMadeInTheProcessDataHome) {
    const fs::path dir = diag::crash_dir();
    EXPECT_EQ(dir, fs::path(std::getenv("XDG_DATA_HOME")) / "orvix" / "crashes");
    EXPECT_TRUE(fs::is_directory(dir));
}

// ---- writing a crash file -------------------------------------------------------------------

TEST(WriteCrashLogTest, LaysOutTheReportThenTheBacktrace) {
    // Each head is compared byte for byte, up to and including the "---" line. The message follows
    // the "what:" line unescaped, so its own newlines add lines to the report. A time of -20 is
    // raised to 0 both in the file name and in the ts_ms line.
    const struct {
        const char* what;
        FatalInfo info;
        std::int64_t ms;
        const char* name;
        std::string head;
    } cases[] = {
        {"a message of two lines",
         {"disk full\nand then some", "src/store/pool.cpp", 12, 7},
         1'700'000'000'123,
         "1700000000123.log",
         "ts_ms: 1700000000123\n"
         "where: src/store/pool.cpp:12:7\n"
         "what: panicked at src/store/pool.cpp:12:7:\n"
         "disk full\nand then some\n"
         "---\n"},
        {"no message: no colon, no message line",
         {"", "a.cpp", 1, 2},
         5,
         "5.log",
         "ts_ms: 5\nwhere: a.cpp:1:2\nwhat: panicked at a.cpp:1:2\n---\n"},
        {"a time before the epoch",
         {"early", "b.cpp", 3, 4},
         -20,
         "0.log",
         "ts_ms: 0\nwhere: b.cpp:3:4\nwhat: panicked at b.cpp:3:4:\nearly\n---\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto name = diag::write_crash_log_in(dir.path(), c.info, c.ms);
        ASSERT_EQ(name, c.name);
        // One name and no more also shows that no temporary file is left beside the report.
        EXPECT_THAT(names_in(dir.path()), ElementsAre(c.name));

        const std::string text = read_file(dir.path() / c.name);
        ASSERT_THAT(text, StartsWith(c.head));
        // One newline ends the last frame and the other forms a blank line that closes the file.
        ASSERT_THAT(text, EndsWith("\n\n"));
        EXPECT_TRUE(is_valid_utf8(text));
        // Cuts off the head in front and the two closing newlines behind, which leaves the frames,
        // one to a line. Asserting StartsWith and EndsWith first keeps these offsets meaningful.
        const auto frames = lines_of(text.substr(c.head.size(), text.size() - c.head.size() - 2));
        ASSERT_FALSE(frames.empty());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Frames count up from 0 without gaps, and the number may be padded on the left, as in
            // " 9: name" above "10: name". A frame spread over two lines would break the
            // numbering.
            EXPECT_THAT(frames[i], MatchesRegex("^ *" + std::to_string(i) + ": .+")) << i;
        }
        // The frames carry the C++ names of the functions, demangled.
        EXPECT_THAT(text, HasSubstr("(orvix::diag::write_crash_log_in(std::filesystem::"));
        // GoogleTest's own caller has to appear as well, so the trace must reach beyond the test
        // body.
        EXPECT_THAT(text, HasSubstr("(testing::Test::Run()+0x"));

        struct stat st {};
        ASSERT_EQ(::stat((dir.path() / c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(WriteCrashLogTest, NeverWritesIntoAFileThatIsThere) {
    TempDir dir;
    write_file(dir.path() / "100.log", "someone else's");
    // A dangling link is taken too: creating through it would write outside the directory.
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "102.log");

    const FatalInfo info{"twice in one millisecond", "c.cpp", 9, 1};
    std::vector<std::optional<std::string>> written;
    for (int i = 0; i < 3; ++i)
        written.push_back(diag::write_crash_log_in(dir.path(), info, 100));
    // All three calls ask for 100. The first finds 100 taken and gets 101; the second passes 100,
    // 101 and the link at 102 and gets 103; the third goes on to 104. A taken name moves the time
    // on by one millisecond at a time.
    EXPECT_THAT(written, ElementsAre("101.log", "103.log", "104.log"));

    EXPECT_EQ(read_file(dir.path() / "100.log"), "someone else's");
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
    for (const char* name : {"101.log", "103.log", "104.log"}) {
        SCOPED_TRACE(name);
        const auto lines = lines_of(read_file(dir.path() / name));
        ASSERT_GE(lines.size(), 2u);
        // The time inside is the one the name tells.
        EXPECT_EQ(lines[0] + ".log", std::string("ts_ms: ") + name);
        EXPECT_EQ(lines[3], "twice in one millisecond");
    }
}

TEST(WriteCrashLogTest, GivesUpWhenNoNameIsFree) {
    {
        TempDir dir;
        // Occupies as many names in a row as the writer will try, starting at the time it is
        // given. The next millisecond is free, but the writer must stop before it.
        for (int i = 0; i < diag::kCrashNameTries; ++i)
            write_file(dir.path() / (std::to_string(7000 + i) + ".log"), "");
        EXPECT_EQ(diag::write_crash_log_in(dir.path(), {"m", "f", 1, 1}, 7000), std::nullopt);
        // The unchanged count shows that giving up leaves no extra file behind.
        EXPECT_EQ(names_in(dir.path()).size(), static_cast<std::size_t>(diag::kCrashNameTries));
    }
    {
        // The last millisecond there is: no later one to move to.
        TempDir dir;
        // The first write may still use this value as it stands. The second finds the name taken
        // and would need the maximum plus one, which int64_t can't hold, so it has to give up
        // instead of overflowing.
        const std::int64_t last = std::numeric_limits<std::int64_t>::max();
        const std::string name = std::to_string(last) + ".log";
        EXPECT_EQ(diag::write_crash_log_in(dir.path(), {"m", "f", 1, 1}, last), name);
        EXPECT_EQ(diag::write_crash_log_in(dir.path(), {"m", "f", 1, 1}, last), std::nullopt);
        EXPECT_THAT(names_in(dir.path()), ElementsAre(name));
    }
    {
        // A directory that is a file.
        TempDir dir;
        write_file(dir.path() / "file", "");
        EXPECT_EQ(diag::write_crash_log_in(dir.path() / "file", {"m", "f", 1, 1}, 1), std::nullopt);
    }
}

TEST(WriteCrashLogTest, MakesTheDirectoryWhenItIsGoneReadableByItsOwnerAlone) {
    TempDir dir;
    const fs::path crashes = dir.path() / "orvix" / "crashes";
    // Under this mask a folder made with the usual 0777 would come out as 0755, so the 0700 checks
    // below can pass only if the writer asks for the tighter mode itself. The mask belongs to the
    // whole process, hence the quick restore.
    const mode_t old_mask = ::umask(022);  // what a desktop session usually has
    EXPECT_EQ(diag::write_crash_log_in(crashes, {"m", "f", 1, 1}, 3), "3.log");
    ::umask(old_mask);
    EXPECT_TRUE(fs::is_regular_file(crashes / "3.log"));
    EXPECT_EQ(mode_of(crashes), 0700u);
    // The parent was missing too, and a folder the writer has to create on the way gets the same
    // owner-only mode.
    EXPECT_EQ(mode_of(crashes.parent_path()), 0700u);
    EXPECT_EQ(mode_of(crashes / "3.log"), 0600u);
}

// ---- the fatal hook -------------------------------------------------------------------------

std::vector<FatalInfo> g_seen;

// The hook is a plain function pointer and can't capture anything, so what it sees goes into a
// global that the test clears first.
void remember(const FatalInfo& info) {
    g_seen.push_back(info);
}

// Reports again while the first report is still being handled. If that second report came back
// here, the calls would recurse without end.
void report_again(const FatalInfo& info) {
    g_seen.push_back(info);
    report_fatal("reported from inside the hook");
}

// The place recorded is that of the report_fatal call, which is why the call and __LINE__ have to
// share one source line. Each set_fatal_hook returns the hook it replaces, so the test checks
// every swap and finally puts the first one back.
TEST(FatalHookTest, HandsMessageAndPlaceToTheInstalledHook) {
    g_seen.clear();
    const FatalHook before = set_fatal_hook(&remember);
    // clang-format off
    report_fatal("the store is gone"); const unsigned line = __LINE__;
    // clang-format on
    EXPECT_EQ(set_fatal_hook(&report_again), &remember);
    report_fatal("");
    EXPECT_EQ(set_fatal_hook(before), &report_again);

    // The report from inside the hook went to the standard report, not round again.
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].message, "the store is gone");
    EXPECT_THAT(g_seen[0].file, EndsWith("diag_test.cpp"));
    EXPECT_EQ(g_seen[0].line, line);
    // Only a nonzero column is required, since compilers differ on which column they give for a
    // call.
    EXPECT_GT(g_seen[0].column, 0u);
    EXPECT_EQ(g_seen[1].message, "");
}

TEST(FatalHookTest, NullMeansTheStandardReport) {
    // Null is replaced by the standard report when it is stored, so the next swap hands back a
    // real function and not null.
    const FatalHook before = set_fatal_hook(nullptr);
    EXPECT_EQ(set_fatal_hook(before), &print_fatal_report);
}

// ---- reading one crash file -----------------------------------------------------------------

TEST(ReadCrashTest, TakesOnlyDigitsDotLog) {
    TempDir top;
    const fs::path dir = top.path() / "crashes";
    fs::create_directories(dir / "sub");
    // Every refused name is there to be read, so a refusal is the name's doing.
    for (const char* name : {"123.log", "abc.log", "12a.log", "123.txt", "123.log.bak", "1..log",
                             "+1.log", "-1.log", " 1.log", "1.LOG", "log"}) {
        write_file(dir / name, std::string("crash ") + name);
    }
    write_file(dir / "sub" / "1.log", "in a sub-directory");
    write_file(top.path() / "1.log", "next to the crash directory");
    // Sixty digits and ".log" make 64 bytes, the longest name accepted; one more digit makes 65
    // and is refused. Sixty digits are far beyond 64-bit range, so the name is judged by its
    // characters and not by its value as a time.
    const std::string longest(60, '7');
    write_file(dir / (longest + ".log"), "the longest name");
    write_file(dir / (longest + "7.log"), "one byte too long");

    const std::string refused = "invalid: crash name must be <ts>.log with no path separators";
    // Names that break the rule give the "invalid" text, while well-formed names without a file
    // give an I/O error. ".log" belongs to the second kind: having no digits at all does not break
    // the rule. The last name is built with an explicit length of 6 so that its zero byte stays
    // inside, where a C string would end after "1".
    const struct {
        std::string name;
        std::string outcome;  // the text, or the failure's display
    } cases[] = {
        {"123.log", "crash 123.log"},
        {longest + ".log", "the longest name"},
        {".log", "io: No such file or directory"},
        {"999.log", "io: No such file or directory"},
        {"abc.log", refused},
        {"12a.log", refused},
        {"123.txt", refused},
        {"123.log.bak", refused},
        {"1..log", refused},
        {"+1.log", refused},
        {"-1.log", refused},
        {" 1.log", refused},
        {"1.LOG", refused},
        {"log", refused},
        {"", refused},
        {"sub/1.log", refused},
        {"../1.log", refused},
        {"..\\1.log", refused},
        {"1\\1.log", refused},
        {longest + "7.log", refused},
        {std::string("1\0.log", 6), refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("name \"" + c.name + "\"");
        const auto read = diag::read_crash(dir, c.name);
        // Folds success and failure into one string, so that one table column can hold either.
        EXPECT_EQ(read ? *read : read.error().display(), c.outcome);
    }
}

TEST(ReadCrashTest, RefusesLinksAndAnythingButARegularFile) {
    TempDir top;
    const fs::path dir = top.path() / "crashes";
    // Gives a directory a perfectly valid crash name, so that only its type can be the reason for
    // refusing it.
    fs::create_directories(dir / "126.log");
    write_file(top.path() / "secret", "outside the crash directory");
    write_file(dir / "200.log", "a crash inside");
    fs::create_symlink(top.path() / "secret", dir / "123.log");
    // The relative target resolves inside the crash directory, so this link leads to a readable
    // crash and is refused merely for being a link.
    fs::create_symlink("200.log", dir / "124.log");
    fs::create_symlink(top.path() / "gone", dir / "125.log");
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so the
    // reader must turn it down without blocking or the test would hang.
    ASSERT_EQ(::mkfifo((dir / "127.log").c_str(), 0600), 0);

    const std::string refused = "invalid: crash name must be <ts>.log with no path separators";
    for (const char* name : {"123.log", "124.log", "125.log", "126.log", "127.log"}) {
        SCOPED_TRACE(name);
        const auto read = diag::read_crash(dir, name);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().display(), refused);
    }
    // Shows that the target of 124.log can be read under its own name.
    EXPECT_EQ(diag::read_crash(dir, "200.log").value(), "a crash inside");
}

// The ban on links covers the last part of the path only; a crash directory that is itself a link
// is followed, as a user may have moved the data folder elsewhere.
TEST(ReadCrashTest, ReadsThroughALinkedDirectory) {
    TempDir top;
    fs::create_directories(top.path() / "real");
    write_file(top.path() / "real" / "5.log", "five");
    fs::create_directory_symlink(top.path() / "real", top.path() / "linked");
    EXPECT_EQ(diag::read_crash(top.path() / "linked", "5.log").value(), "five");
}

TEST(ReadCrashTest, ReturnsTheWholeTextOrAnIoError) {
    TempDir top;
    const fs::path dir = top.path() / "crashes";
    fs::create_directories(dir);
    // Mixes "\r\n", "\n" and two-byte characters to show that the text comes back byte for byte,
    // with no newline conversion.
    const std::string text = "ts_ms: 1\r\nwhat: panicked at a:1:1:\n\xC3\xA9t\xC3\xA9\n---\n\n";
    write_file(dir / "1.log", text);
    write_file(dir / "2.log", "what: \xC3(\n");
    write_file(dir / "3.log", "");

    EXPECT_EQ(diag::read_crash(dir, "1.log").value(), text);
    EXPECT_EQ(diag::read_crash(dir, "3.log").value(), "");
    // 0xC3 announces a two-byte character, but "(" can't be its second byte, so the text is
    // refused as a whole and not repaired.
    EXPECT_EQ(diag::read_crash(dir, "2.log").error(),
              StoreError::io("stream did not contain valid UTF-8"));
    EXPECT_EQ(diag::read_crash(top.path() / "missing", "1.log").error(),
              StoreError::io("No such file or directory"));
}

// ---- listing --------------------------------------------------------------------------------

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST(ListCrashesTest, ReadsTimeSizeAndWhatLineOfEachLogFile) {
    TempDir top;
    const fs::path dir = top.path() / "crashes";
    fs::create_directories(dir / "40.log");
    fs::create_directories(dir / "sub");
    write_file(dir / "sub" / "41.log", "what: one level down");
    write_file(top.path() / "outside", "what: outside the directory\n");
    fs::create_symlink(top.path() / "outside", dir / "42.log");

    // Characters of different byte lengths tell a limit in characters from one in bytes. For
    // 30.log, "what: " is 6 characters and 234 more make 240; for 31.log, "what:" is 5 and 235
    // more make 240. Their byte lengths are 474 and 945, so the snippet is cut at 240 characters
    // and never inside one.
    const std::string e_acute = "\xC3\xA9";              // two bytes
    const std::string treble_clef = "\xF0\x9D\x84\x9E";  // four bytes
    const struct {
        std::string file;
        std::string text;
    } files[] = {
        {"1700000000000.log", "ts_ms: 1700000000000\nwhere: a.cpp:1:1\nwhat: panicked at a:1:1:\n"},
        {"12.log.log", "what: doubled\n"},
        {"abc.log", "what: no time in the name"},
        {"-5.log", "no what line at all\n  what: not at the start\n"},
        {"+7.log", "ts_ms: 7\r\nwhat: ends in crlf\r\nmore\r\n"},
        {"+-7.log", ""},
        {"99999999999999999999.log", "what: too late"},
        {"30.log", "what: " + repeated(e_acute, 300) + "\n"},
        {"31.log", "what:" + repeated(treble_clef, 239) + e_acute + "xyz"},
        {"32.log", "what: " + std::string("\xFF") + "\n"},
        {"33.log", "what: last line, no newline"},
        {"34.log", "what: a bare cr stays\r"},
        {std::string("\xFF") + "8.log", "what: odd name"},
        {".log", "what: nameless"},
        {"notes.txt", "what: not a crash"},
        {"log", "what: too short"},
    };
    for (const auto& f : files)
        write_file(dir / f.file, f.text);

    const auto entries = diag::list_crashes(dir);
    std::map<std::string, CrashEntry> by_name;
    // Several entries share the time 0 and their order among themselves is not checked, so they
    // are looked up by name.
    for (const auto& e : entries)
        by_name[e.name] = e;

    // A sign in front of the number counts, but "+-7", letters and a number too large for 64 bits
    // all give 0. The snippet is the line starting with "what:" at its very beginning; "\r" is
    // dropped only as part of "\r\n". Text that isn't valid UTF-8 gives no snippet, and a bad byte
    // in a name is shown as U+FFFD. The literals are split before "8" because a hex escape would
    // otherwise swallow that digit.
    const struct {
        std::string name;
        std::int64_t ts_ms;
        std::string snippet;
        std::string on_disk = {};  // when not the name itself
    } expected[] = {
        {"1700000000000.log", 1700000000000, "what: panicked at a:1:1:"},
        {"12.log.log", 12, "what: doubled"},
        {"abc.log", 0, "what: no time in the name"},
        {"-5.log", -5, ""},
        {"+7.log", 7, "what: ends in crlf"},
        {"+-7.log", 0, ""},
        {"99999999999999999999.log", 0, "what: too late"},
        {"30.log", 30, "what: " + repeated(e_acute, 234)},
        {"31.log", 31, "what:" + repeated(treble_clef, 235)},
        {"32.log", 32, ""},
        {"33.log", 33, "what: last line, no newline"},
        {"34.log", 34, "what: a bare cr stays\r"},
        {"\xEF\xBF\xBD"
         "8.log",
         0, "what: odd name",
         "\xFF"
         "8.log"},
        {".log", 0, "what: nameless"},
        // A directory and a link are listed, but nothing is read through them.
        {"40.log", 40, ""},
        {"42.log", 42, ""},
    };
    // The total proves that "sub" and what lies in it, "notes.txt" and "log" are left out. It also
    // guards front() and back() below against an empty list.
    ASSERT_EQ(entries.size(), std::size(expected));
    for (const auto& x : expected) {
        SCOPED_TRACE(x.name);
        ASSERT_EQ(by_name.count(x.name), 1u);
        const CrashEntry& e = by_name[x.name];
        EXPECT_EQ(e.ts_ms, x.ts_ms);
        EXPECT_EQ(e.snippet, x.snippet);
        struct stat st {};
        // lstat gives the size of the link itself, so 42.log must not report the size of the file
        // it points to. For the odd name, the bytes on disk have to be used because the listed
        // name no longer leads to the file.
        ASSERT_EQ(::lstat((dir / (x.on_disk.empty() ? x.name : x.on_disk)).c_str(), &st), 0);
        EXPECT_EQ(e.size_bytes, static_cast<std::uint64_t>(st.st_size));
    }
    // Ties one size to the known text, independently of what lstat says.
    EXPECT_EQ(by_name["1700000000000.log"].size_bytes, files[0].text.size());

    // Newest first; the times that could not be read sort with 0.
    for (std::size_t i = 1; i < entries.size(); ++i)
        EXPECT_GE(entries[i - 1].ts_ms, entries[i].ts_ms) << i;
    EXPECT_EQ(entries.front().name, "1700000000000.log");
    EXPECT_EQ(entries.back().name, "-5.log");
}

TEST(ListCrashesTest, NoDirectoryListsNothing) {
    TempDir top;
    write_file(top.path() / "file", "");
    EXPECT_THAT(diag::list_crashes(top.path() / "missing"), IsEmpty());
    EXPECT_THAT(diag::list_crashes(top.path() / "file"), IsEmpty());
    // Here the directory exists but holds only "file", which doesn't end in ".log".
    EXPECT_THAT(diag::list_crashes(top.path()), IsEmpty());
}

// ---- clearing -------------------------------------------------------------------------------

TEST(ClearCrashesTest, DeletesOnlyRegularLogFiles) {
    TempDir top;
    const fs::path dir = top.path() / "crashes";
    fs::create_directories(dir / "3.log");
    // Has a name that would qualify, so it survives only if clearing does not descend into
    // directories.
    write_file(dir / "3.log" / "inner.log", "");
    for (const char* name :
         {"1.log", "2.log.log", "abc.log", ".log", "keep.txt", "log", "5.log.txt"})
        write_file(dir / name, "x");
    write_file(top.path() / "outside.log", "stays");
    fs::create_symlink(top.path() / "outside.log", dir / "4.log");

    // Counts 1.log, 2.log.log, abc.log and .log. Clearing goes by the ending alone, so it also
    // removes files that read_crash would refuse by name. The directory 3.log and the link 4.log
    // stay and are not counted.
    EXPECT_EQ(diag::clear_crashes(dir), 4u);
    EXPECT_THAT(names_in(dir),
                ElementsAre("3.log", "3.log/inner.log", "4.log", "5.log.txt", "keep.txt", "log"));
    EXPECT_EQ(read_file(top.path() / "outside.log"), "stays");
    EXPECT_EQ(diag::clear_crashes(dir), 0u);
    EXPECT_EQ(diag::clear_crashes(top.path() / "missing"), 0u);
}

// ---- the commands ---------------------------------------------------------------------------

class DiagCommandsTest : public ::testing::Test {
  protected:
    // Commands are registered before open(), and calls are made only afterwards. The crash
    // directory is shared by the whole process, so files left by other tests are removed here.
    // crash_dir() makes the directory while naming it, and remove_all then takes it away, so a
    // test starts without one.
    DiagCommandsTest() : dispatcher(host) {
        ipc::add_diag_commands(dispatcher);
        dispatcher.open();
        std::error_code ignored;
        fs::remove_all(diag::crash_dir(), ignored);
    }
    ~DiagCommandsTest() override {
        std::error_code ignored;
        fs::remove_all(diag::crash_dir(), ignored);
    }

    // Expects exactly one answer to each call. A missing answer is recorded as a failure and
    // replaced by a default Answer, so the test can go on without reading an empty optional.
    Answer run(const std::string& command, Json args = Json::object()) {
        auto answer = call(dispatcher, command, std::move(args));
        EXPECT_TRUE(answer) << command;
        EXPECT_EQ(answer ? answer->count : 0, 1) << command;
        return answer.value_or(Answer{});
    }

    // Must stay declared before the dispatcher: members are built in this order and destroyed in
    // reverse, so the host outlives the dispatcher that was given it.
    host::FakeHost host;
    ipc::Dispatcher dispatcher;
};

Json read_args(const std::string& name) {
    // The command's parameters sit one level down, under "args": {"args": {"name": "1.log"}}.
    return Json{{"args", Json{{"name", name}}}};
}

TEST_F(DiagCommandsTest, NothingYetWhenTheDirectoryIsMissing) {
    const Answer listed = run("diag_list_crashes");
    EXPECT_TRUE(listed.ok);
    EXPECT_EQ(listed.json, "[]");
    const Answer cleared = run("diag_clear_crashes");
    EXPECT_TRUE(cleared.ok);
    EXPECT_EQ(cleared.json, "0");
    const Answer read = run("diag_read_crash", read_args("1.log"));
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(failure_text(read), "io: No such file or directory");
}

TEST_F(DiagCommandsTest, ListReadAndClearWhatWasWritten) {
    // With the clock standing still, both reports get the same millisecond, and the second has to
    // move on to ...001. That also fixes the order of the list, where the later one comes first.
    ScopedFixedClock clock(1'700'000'000'000);
    ASSERT_EQ(diag::write_crash_log({"first", "x.cpp", 1, 2}), "1700000000000.log");
    ASSERT_EQ(diag::write_crash_log({"second", "x.cpp", 3, 4}), "1700000000001.log");

    const Answer listed = run("diag_list_crashes");
    ASSERT_TRUE(listed.ok);
    const auto list = parse_json(listed.json);
    // Indexing below needs an array of two, so anything else ends the test here and prints the
    // answer.
    ASSERT_TRUE(list && list->is_array() && list->size() == 2) << listed.json;
    EXPECT_EQ((*list)[0]["name"], "1700000000001.log");
    EXPECT_EQ((*list)[0]["ts_ms"], 1'700'000'000'001);
    EXPECT_EQ((*list)[0]["snippet"], "what: panicked at x.cpp:3:4:");
    EXPECT_EQ((*list)[1]["name"], "1700000000000.log");
    EXPECT_EQ((*list)[1]["size_bytes"], fs::file_size(diag::crash_dir() / "1700000000000.log"));

    const Answer read = run("diag_read_crash", read_args("1700000000000.log"));
    ASSERT_TRUE(read.ok);
    const auto text = parse_json(read.json);
    ASSERT_TRUE(text && text->is_string());
    EXPECT_EQ(text->get<std::string>(), read_file(diag::crash_dir() / "1700000000000.log"));
    EXPECT_THAT(text->get<std::string>(), StartsWith("ts_ms: 1700000000000\nwhere: x.cpp:1:2\n"));

    // The name without "../" was read just above, so the refusal is down to the path and not to a
    // missing file.
    const Answer refused = run("diag_read_crash", read_args("../1700000000000.log"));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(failure_text(refused),
              "invalid: crash name must be <ts>.log with no path separators");

    const Answer cleared = run("diag_clear_crashes");
    EXPECT_EQ(cleared.json, "2");
    EXPECT_EQ(run("diag_list_crashes").json, "[]");
}

// ---- a program that really fails ------------------------------------------------------------

struct ChildOutcome {
    // Also stays -1 when the child could not be started or was ended by a signal.
    int status = -1;  // exit status, or -1 when it did not exit
    std::string out;
    std::string err;
};

// Runs the child to its end with the given data home and one argument that picks the failure. Its
// output goes to files in logs and not to pipes, so a long backtrace can't fill a pipe and stall
// both processes. The logs folder is separate from the data home, which keeps the listing of crash
// files free of them.
ChildOutcome run_child(const std::string& mode, const fs::path& data_home, const fs::path& logs) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        // Drops the inherited entry instead of adding a second one, since which of two entries
        // with the same name would win is not certain.
        if (std::string_view(*e).starts_with("XDG_DATA_HOME=")) continue;
        env_text.emplace_back(*e);
    }
    env_text.push_back("XDG_DATA_HOME=" + data_home.string());
    // These pointers lead into the strings of env_text, so they are taken only after the last
    // push_back; a growing vector would move the strings and leave the pointers dangling. The list
    // has to end in a null pointer.
    std::vector<char*> env;
    for (auto& s : env_text)
        env.push_back(s.data());
    env.push_back(nullptr);

    const std::string out_path = (logs / "stdout").string();
    const std::string err_path = (logs / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // CRASH_CHILD is a macro that must expand to the program's path. The copies are needed because
    // argv takes pointers to writable characters.
    std::string program = CRASH_CHILD;
    std::string arg = mode;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number directly, and pid means something only when that is 0.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ChildOutcome outcome;
    if (spawned != 0) return outcome;
    int wstatus = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR means to wait again.
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
    // Read only after the child has been waited for, when it can write no more.
    outcome.out = read_file(out_path);
    outcome.err = read_file(err_path);
    return outcome;
}

// Status 101 marks the failures that end the program; the task and command failures leave it
// running to a normal exit with 0. Null in raised or out switches off the check that goes with it.
TEST(CrashChildTest, AFailingProgramLeavesOneCrashFile) {
    const struct {
        const char* mode;
        int status;
        const char* where;    // the file the failure is placed in
        const char* message;  // the lines after the "what:" line, up to "---"
        const char* thread;   // as the standard report names it
        const char* raised;   // for an exception: the function that threw, in the backtrace
        const char* out;      // the end of its standard output when it goes on
    } cases[] = {
        {"throw", 101, "crash_writer.cpp", "the worker gave up\nwith a second line", "unnamed",
         "raise_in_a_worker()", nullptr},
        {"throw-other", 101, "crash_writer.cpp", "unknown exception", "unnamed", nullptr, nullptr},
        {"fatal", 101, "crash_child.cpp", "out of patience", "unnamed", nullptr, nullptr},
        {"main-fatal", 101, "crash_child.cpp", "the main thread gave up", "main", nullptr, nullptr},
        {"task", 0, "runtime.cpp", "a task failed", "unnamed", "raise_in_a_task()",
         "still running\n"},
        // A command's fault is answered as its failure, and leaves its crash file as well.
        {"command", 0, "dispatcher.cpp", "command ping failed: the body broke", "main",
         "raise_in_a_command_body()",
         "answered: \"command ping failed: the body broke\"\nstill running\n"},
        {"audio-spawn", 101, "engine.cpp", "spawn audio thread: Resource temporarily unavailable",
         "main", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir home;
        TempDir logs;
        const ChildOutcome outcome = run_child(c.mode, home.path(), logs.path());
        EXPECT_EQ(outcome.status, c.status) << outcome.err;

        const fs::path crashes = home.path() / "orvix" / "crashes";
        const auto names = names_in(crashes);
        // A failure that passes through more than one handler must still leave a single file.
        // Stopping here also protects names[0] below.
        ASSERT_EQ(names.size(), 1u) << outcome.err;
        EXPECT_THAT(names[0], MatchesRegex("^[0-9]+\\.log$"));
        const std::string text = read_file(crashes / names[0]);
        const auto lines = lines_of(text);
        ASSERT_GE(lines.size(), 4u) << text;
        EXPECT_EQ(lines[0] + ".log", "ts_ms: " + names[0]);
        // Takes the place from the file itself, so the "what:" line and the standard report can be
        // compared with it without the table having to know line numbers.
        const std::string where = lines[1].substr(std::string_view("where: ").size());
        EXPECT_THAT(where, MatchesRegex(std::string(".*") + c.where + ":[0-9]+:[0-9]+$"));
        EXPECT_EQ(lines[2], "what: panicked at " + where + ":");
        const auto end = text.find("\n---\n");
        ASSERT_NE(end, std::string::npos);
        // The search finds the newline before "what:", steps past it, finds the one that ends that
        // line and steps past that as well. In "t\nwhat: p\nm\n---\n" the positions are 1, 2, 9
        // and 10, and with end at 11 the message is the one character "m".
        const auto start = text.find('\n', text.find("\nwhat: ") + 1) + 1;
        EXPECT_EQ(text.substr(start, end - start), c.message);
        if (c.raised) {
            // The backtrace is the one of the throw, however far the stack unwound before the
            // exception was caught: it begins at the throw (the sanitizers' own hook on it may
            // come first) and passes the function that threw.
            const std::string frames = text.substr(end + 5);
            EXPECT_THAT(frames,
                        MatchesRegex("^( *0: [^\n]*\n)? *[01]: [^\n]*__cxa_throw[^\n]*\n(.|\n)*"));
            // The opening bracket and "+0x" enclose the name, so a longer name that merely
            // contains it does not match.
            EXPECT_THAT(frames, HasSubstr(std::string("(") + c.raised + "+0x")) << text;
        }

        // The report that was there before the crash writer still goes out.
        EXPECT_THAT(outcome.err, HasSubstr(std::string("thread '") + c.thread + "' panicked at " +
                                           where + ":\n" + c.message + "\n"));
        // The last line printed proves that the program carried on after the failure.
        if (c.out) {
            EXPECT_THAT(outcome.out, EndsWith(c.out));
        }
        if (std::string_view(c.mode) == "task") {
            // The task's failure is logged as before.
            EXPECT_THAT(outcome.out, HasSubstr("background task failed error=a task failed"));
        }
    }
}

TEST(CrashChildTest, TheCrashDirectoryIsItsOwnersAlone) {
    const struct {
        const char* what;
        bool made_before;            // the folders an older version made, open to everyone
        unsigned parent_mode_after;  // of "orvix", which may hold more than the crashes
    } cases[] = {
        {"a first crash", false, 0700u},
        {"folders an older version made", true, 0755u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        TempDir logs;
        const fs::path crashes = home.path() / "orvix" / "crashes";
        if (c.made_before) {
            // create_directories is subject to the mask in force, so the chmod that follows sets
            // exactly 0755 whatever that mask is.
            fs::create_directories(crashes);
            for (const auto& dir : {crashes.parent_path(), crashes})
                ::chmod(dir.c_str(), 0755);
        }
        const mode_t old_mask = ::umask(022);  // the child inherits it
        const ChildOutcome outcome = run_child("fatal", home.path(), logs.path());
        ::umask(old_mask);
        EXPECT_EQ(outcome.status, 101) << outcome.err;
        EXPECT_EQ(names_in(crashes).size(), 1u);
        // The crash folder ends up at 0700 in both cases, so one that already exists is tightened
        // as well.
        EXPECT_EQ(mode_of(crashes), 0700u);
        // The parent gets 0700 only when the child had to create it; one that was already there
        // keeps its 0755.
        EXPECT_EQ(mode_of(crashes.parent_path()), c.parent_mode_after);
    }
}

}  // namespace
