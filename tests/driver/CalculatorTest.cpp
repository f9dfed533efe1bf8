// The runner of outside programs: the script it keeps, the run in a run
// directory with the way back, the crash report, and the token reader.
#include <gtest/gtest.h>

#include "DriverTestUtil.h"
#include "ScriptedCalculator.h"

#include <cstdio>
#include <memory>

using namespace testutil;
using namespace drivertest;

namespace
{

// Each copy ends in a newline, the last one too, so linesOf(2047, "true") is exactly 2047 complete
// lines; a count of 0 gives an empty text.
std::string linesOf(int count, const std::string& line)
{
    std::string text;
    for (int i = 0; i < count; ++i)
    {
        text += line + "\n";
    }
    return text;
}

// A calculator on the script text, written as run.sh in the working
// directory; its report lists the script, an input and an output.
std::unique_ptr<ScriptedCalculator> calculatorOf(const std::string& script)
{
    // The file has to exist before the constructor gets its name. A second call in the same
    // directory replaces run.sh, which lets one test follow a failing script with a good one.
    writeFile("run.sh", script);
    std::unique_ptr<ScriptedCalculator> calculator(new ScriptedCalculator("run.sh"));
    calculator->crashNames = {"run.sh", "in.txt", "out.txt"};
    calculator->inputs = {{"in.txt", "the input\n"}};
    return calculator;
}

// Holds the result until text() has put the real standard output back, so messages of later
// expectations are not swallowed by the capture. If calculate throws, the destructor of the
// capture restores the output instead.
bool calculateQuietly(Calculator* calculator, const char* directory, bool omittingError, std::string* out)
{
    CaptureStdout capture;
    const bool result = calculator->calculate(directory, omittingError);
    *out = capture.text();
    return result;
}

}

// Only the space character separates tokens. A tab belongs to the word it stands in, so "one\ttwo
// three" gives two tokens and a lone tab gives one.
TEST(Calculator, PollTokenSplitsAtBlanksOnly)
{
    struct Case
    {
        std::string line;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"  word  second", {"word", "second"}},
        {"one\ttwo three", {"one\ttwo", "three"}},
        {"", {}},
        {"  ", {}},
        {"\t", {"\t"}},
        {"last  ", {"last"}},
        {"a b  c   d", {"a", "b", "c", "d"}},
    };
    ScopedTempDir tmp;
    writeFile("run.sh", "true\n");
    const ScriptedCalculator calculator("run.sh");
    for (const Case& c : cases)
    {
        // The driver's buffers and the string form give the same tokens.
        char line[Calculator::TOKEN_LENGTH];
        // As long as the line buffer, so a line without any blank still fits as a single token.
        char token[Calculator::TOKEN_LENGTH];
        snprintf(line, sizeof(line), "%s", c.line.c_str());
        std::string rest = c.line;
        std::string word;
        std::vector<std::string> fromBuffers;
        std::vector<std::string> fromStrings;
        // A successful call also cuts the token off the front of the line, and this is what ends
        // the loop. With "last  " the first call gives "last", the next finds only blanks, returns
        // false and leaves the line empty.
        while (calculator.pollToken(token, line))
        {
            fromBuffers.push_back(token);
        }
        while (Calculator::pollToken(&word, &rest))
        {
            fromStrings.push_back(word);
        }
        EXPECT_EQ(fromBuffers, c.tokens) << "'" << c.line << "'";
        EXPECT_EQ(fromStrings, c.tokens) << "'" << c.line << "'";
        EXPECT_STREQ(line, "");
    }

    // The rest of a line keeps its further blanks for the next call.
    char line[Calculator::TOKEN_LENGTH] = "ab  cd";
    char token[Calculator::TOKEN_LENGTH];
    // Just one blank after the token is consumed: "ab  cd" becomes "ab" with " cd" left over.
    // Leading blanks are skipped by the call that reads the next token.
    ASSERT_TRUE(calculator.pollToken(token, line));
    EXPECT_STREQ(token, "ab");
    EXPECT_STREQ(line, " cd");
}

// A refused script ends the process with status 1 and a [STOP] line, so every case runs in the
// helper program and not in the test itself.
TEST(Calculator, ScriptLimitsAtConstruction)
{
    struct Case
    {
        std::string script;
        int status;
        std::string out;
    };
    // Lengths on both sides of the limit, without the newline: 1 + 510 = 511 characters are
    // accepted, 5 + 595 = 600 are refused.
    const std::string line511 = "#" + std::string(510, 'x');
    const std::string line600 = "echo " + std::string(595, 'x');
    // 2047 lines pass and 2048 do not. An empty file is an error of its own, while "exit 0"
    // without a final newline still counts as one line.
    const Case cases[] = {
        {linesOf(2047, "true"), 0, "lines: 2047\ndone\n"},
        {linesOf(2048, "true"), 1, "[STOP] too much lines in a file.\n"},
        {line511 + "\ntrue\n", 0, "lines: 2\ndone\n"},
        {"true\n" + line600 + "\n", 1, "[STOP] too long line in file: run.sh\n"},
        {"", 1, "\nthere are no lines in the file: run.sh:\n\n[STOP] error in reading the file: run.sh\n"},
        {"exit 0", 0, "lines: 1\ndone\n"},
    };
    for (const Case& c : cases)
    {
        ScopedTempDir tmp;
        writeFile("run.sh", c.script);
        const RunResult r = runHelper("shell run.sh");
        EXPECT_EQ(r.status, c.status) << c.out;
        EXPECT_EQ(r.out, c.out);
    }

    ScopedTempDir tmp;
    const RunResult r = runHelper("shell espresso.sh");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\ncannot open the file: espresso.sh\n\n[STOP] error in reading the file: espresso.sh\n");
    // A directory under the script's name gives the same message as a name that does not exist.
    makeDirectory("lammps.sh");
    EXPECT_EQ(runHelper("shell lammps.sh").out,
              "\ncannot open the file: lammps.sh\n\n[STOP] error in reading the file: lammps.sh\n");
}

// The scripts leave their directory, fail, or delete the run directory; after each of them the
// caller must stand where it started. The third script can end with status 0 and still counts as
// failed, because its results went with the directory.
TEST(Calculator, WorkingDirectoryComesBackWhateverTheScriptDoes)
{
    struct Case
    {
        const char* directory;
        std::string script;
        bool result;
    };
    const Case cases[] = {
        {"run", "echo ok > result.txt\ncd /\npwd\n", true},
        {"run", "echo ok > result.txt\ncd ..\nexit 3\n", false},
        {"run", "cd ..\nrm -rf run\n", false},
        // Names reach the shell only as the script's place, never as a command.
        {"run;touch injected", "echo ok > result.txt\n", true},
        {"run $(touch injected)", "echo ok > result.txt\n", true},
    };
    for (const Case& c : cases)
    {
        // A fresh directory for each case, so that a crash report or an injected file of one case
        // cannot decide the next.
        ScopedTempDir tmp;
        const std::string home = currentDirectory();
        makeDirectory(c.directory);
        writeFile(std::string(c.directory) + "/old.txt", "kept");
        auto calculator = calculatorOf(c.script);
        std::string out;
        EXPECT_EQ(calculateQuietly(calculator.get(), c.directory, false, &out), c.result) << c.script << out;
        EXPECT_EQ(currentDirectory(), home) << c.script;
        EXPECT_EQ(calculator->numCalculating, 1);
        EXPECT_EQ(fileExists("movra.CRASH"), !c.result) << c.script;
        EXPECT_FALSE(fileExists("injected"));
        // The script that deletes its run directory leaves nothing to look at here.
        if (isDirectory(c.directory))
        {
            // A run directory is reused: what was there stays.
            EXPECT_EQ(readFile(std::string(c.directory) + "/old.txt"), "kept");
            EXPECT_EQ(readFile(std::string(c.directory) + "/run.sh"), c.script);
        }
        if (c.result)
        {
            // The way back comes before the results are read: the directory noted at that moment
            // is already the home directory.
            EXPECT_EQ(calculator->directoryAtCalculated, home);
        }
    }
}

// After the mv the old path no longer exists, so a return by the remembered name would fail. The
// calculator has to end in the same directory under its new name.
TEST(Calculator, RenamedWorkingDirectoryIsFollowed)
{
    ScopedTempDir tmp;
    const std::string top = currentDirectory();
    makeDirectory("work");
    ASSERT_EQ(chdir("work"), 0);
    const std::string renamed = top + "/renamed";
    // The absolute paths are quoted because a shell reads them as part of the script.
    auto calculator = calculatorOf("echo ok > result.txt\nmv " + quote(top + "/work") + " " + quote(renamed) +
                                   "\nexit 1\n");
    std::string out;
    EXPECT_FALSE(calculateQuietly(calculator.get(), "run", false, &out));
    EXPECT_EQ(currentDirectory(), renamed);
    EXPECT_FALSE(fileExists(top + "/work"));
    // The report lands in the working directory under its new name.
    EXPECT_TRUE(fileExists(renamed + "/movra.CRASH"));
    // A single entry proves that nothing was created again under the old name.
    EXPECT_EQ(listDirectory(top), std::vector<std::string>{"renamed"});
    // Takes back the test's own chdir before tmp is destroyed.
    ASSERT_EQ(chdir(top.c_str()), 0);
}

TEST(Calculator, FailedWayBackStops)
{
    // The script removes the working directory: nothing could be written
    // there any more, and nothing may land in the run directory.
    ScopedTempDir tmp;
    makeDirectory("work");
    ASSERT_EQ(chdir("work"), 0);
    // Asked for while the directory exists: getcwd fails once it is removed, and the expected
    // message needs the path.
    const std::string work = currentDirectory();
    writeFile("run.sh", "rm -rf " + quote(work) + "\n");
    // Run in the helper, since the [STOP] would end the test program as well.
    const RunResult r = runHelper("calculate run.sh run");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "[STOP] cannot chdir to " + work + ".\n");
    // The test process still stands in the removed directory too; this step brings it back to an
    // existing one before tmp is destroyed.
    ASSERT_EQ(chdir(".."), 0);
}

TEST(Calculator, FailedRunWritesTheCrashReport)
{
    ScopedTempDir tmp;
    // An output line of 3000 characters is copied whole.
    const std::string longLine(3000, 'y');
    // The doubled backslash reaches the shell as '\0': head delivers 3000 zero bytes and tr turns
    // each into a y. The long line has no newline of its own, and exit 7 fails the run although
    // result.txt was written.
    const std::string script =
        "echo line 1 > out.txt\nhead -c 3000 /dev/zero | tr '\\0' y >> out.txt\necho ok > result.txt\nexit 7\n";
    auto calculator = calculatorOf(script);
    calculator->crashNames = {"run.sh", "in.txt", "missing.txt", "out.txt"};
    std::string out;
    EXPECT_FALSE(calculateQuietly(calculator.get(), "run", false, &out));
    EXPECT_EQ(calculator->numCalculated, 0);  // a failed script leaves the results unread
    EXPECT_EQ(out, "\nerror in executing the shell: run/run.sh\n\n");
    // A section is the name in brackets, the contents and one added newline. The script already
    // ends in a newline, so a blank line follows it; out.txt does not, so the added one only
    // completes its last line. A missing file leaves its heading alone.
    EXPECT_EQ(readFile("movra.CRASH"), "[run/run.sh]\n" + script + "\n" +
                                           "[run/in.txt]\nthe input\n\n" +
                                           "[run/missing.txt]\n" +
                                           "[run/out.txt]\nline 1\n" + longLine + "\n");

    // The next good run removes the report.
    auto good = calculatorOf("echo ok > result.txt\n");
    EXPECT_TRUE(calculateQuietly(good.get(), "run", false, &out));
    EXPECT_FALSE(fileExists("movra.CRASH"));
    EXPECT_EQ(good->result, "ok\n");
    EXPECT_EQ(out, "");
}

TEST(Calculator, UnreadableResultsWithAndWithoutOmittingError)
{
    ScopedTempDir tmp;
    auto calculator = calculatorOf("echo no results\n");
    std::string out;
    // With omittingError the run counts as good although its results cannot be read: no report and
    // no message, only what the script itself printed.
    EXPECT_TRUE(calculateQuietly(calculator.get(), "run", true, &out));
    EXPECT_EQ(calculator->numCalculated, 1);
    EXPECT_FALSE(fileExists("movra.CRASH"));
    EXPECT_EQ(out, "no results\n");

    // The same calculator and run directory again, now strict: the same script fails and leaves a
    // report. out.txt was never written, so its section is only a heading.
    EXPECT_FALSE(calculateQuietly(calculator.get(), "run", false, &out));
    EXPECT_EQ(calculator->numCalculated, 2);
    EXPECT_EQ(out, "no results\n\nerror on calculated: run\n\n");
    EXPECT_EQ(readFile("movra.CRASH"), "[run/run.sh]\necho no results\n\n[run/in.txt]\nthe input\n\n[run/out.txt]\n");
}

TEST(Calculator, FailuresBeforeTheScriptRunsGiveNoReport)
{
    struct Case
    {
        const char* name;
        const char* directory;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        void (*prepare)(ScriptedCalculator*);
        std::string out;
    };
    // "missing/run" fails because its parent does not exist. "sub/run.sh" is set after
    // construction, so the script has been read already and fails only when it is to be written
    // below run.
    const Case cases[] = {
        {"no shell name", "run", [](ScriptedCalculator* c) { c->shellName = ""; },
         "\nname of shell does not defined.\n"},
        {"no parent directory", "missing/run", [](ScriptedCalculator*) {}, "\ncannot mkdir: missing/run\n\n"},
        {"inputs not written", "run", [](ScriptedCalculator* c) { c->inputsWritten = false; },
         "\ncannot write input file: run\n\n"},
        {"script not written", "run", [](ScriptedCalculator* c) { c->shellName = "sub/run.sh"; },
         "\ncannot open the file: run/sub/run.sh\n\n"},
        {"refused before the run", "run", [](ScriptedCalculator* c) { c->calculating = false; },
         "\nerror on calculating: run\n\n"},
    };
    for (const Case& c : cases)
    {
        ScopedTempDir tmp;
        // An old report is planted so that the test sees it removed even when the script never
        // starts.
        writeFile("movra.CRASH", "of an earlier run");
        // The script would run inside the run directory, so "../ran" would appear in the working
        // directory, where the test looks for it.
        auto calculator = calculatorOf("touch ../ran\necho ok > result.txt\n");
        c.prepare(calculator.get());
        std::string out;
        EXPECT_FALSE(calculateQuietly(calculator.get(), c.directory, false, &out)) << c.name;
        EXPECT_EQ(out, c.out) << c.name;
        EXPECT_FALSE(fileExists("movra.CRASH")) << c.name;
        EXPECT_FALSE(fileExists("ran")) << c.name;
        EXPECT_EQ(calculator->numCalculated, 0) << c.name;
    }
}
