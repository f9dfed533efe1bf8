#ifndef TESTUTIL_H_
#define TESTUTIL_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace testutil
{

// A fresh directory that becomes the working directory for the lifetime of
// the object; the previous one is restored and the directory removed after.
class ScopedTempDir
{
public:
    ScopedTempDir();
    ~ScopedTempDir();
    const std::string& path() const { return dir; }

private:
    std::string dir;
    std::string previous;
};

struct RunResult
{
    int status;       // exit status, or 128 + signal
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a shell command in the current directory, with optional standard input.
RunResult run(const std::string& command, const std::string& input = "");

// Runs shell commands (each under a time limit, for example through runMpi's
// form), at most width of them at the same time; results in command order.
std::vector<RunResult> runAll(const std::vector<std::string>& commands, int width = 6);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);

// The lines of a text, without their line ends.
std::vector<std::string> splitLines(const std::string& text);

// Shell-quoted word.
std::string quote(const std::string& word);

// The blank-separated words of a text.
std::vector<std::string> splitWords(const std::string& text);

// The blocks of a data file in the trainer's layout that have natom atoms,
// every one labelled label, as text; throws on a block that is cut short.
std::string blocksOf(const std::string& data, size_t natom, const std::string& label);

// The path of the running program; empty if it cannot be read.
std::string selfPath();

// For tests that run their stop cases each in a child copy of the program:
// called before main, it runs the case of cases (each with a name and a
// run()) that the environment variable names. A case that returns without
// stopping exits with 99, an unknown name with 98. Without the variable it
// returns 0 and the tests run as usual.
template <class Cases>
int runStopCaseIfAsked(const char* variable, const Cases& cases)
{
    const char* name = getenv(variable);
    if (name == nullptr)
    {
        return 0;
    }
    for (const auto& c : cases)
    {
        if (std::string(c.name) == name)
        {
            c.run();
            printf("returned without a stop\n");
            fflush(stdout);
            _exit(99);
        }
    }
    printf("unknown case %s\n", name);
    fflush(stdout);
    _exit(98);
}

}

#endif
