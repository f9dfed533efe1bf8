/*
 * Runs shell commands for tests and gives them scratch directories, small text helpers and file
 * access. A run passes through temporary files: the input is written to one, the shell redirects
 * output and errors to two others, and their contents are read back into the result before the
 * files are unlinked. Parallel runs share only a counter and a results vector. The scratch
 * directory changes the working directory of the whole process, so relative paths given to the
 * file helpers follow it.
 */
#include "TestUtil.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testutil
{

ScopedTempDir::ScopedTempDir()
{
    char buffer[4096];
    if (getcwd(buffer, sizeof(buffer)) == nullptr)
    {
        throw std::runtime_error("getcwd failed");
    }
    previous = buffer;

    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base != nullptr ? base : "/tmp") + "/kirun-test-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable string; the final name
    // is taken from it afterwards.
    std::string storage = templ;
    if (mkdtemp(&storage[0]) == nullptr)
    {
        throw std::runtime_error("mkdtemp failed");
    }
    dir = storage;
    if (chdir(dir.c_str()) != 0)
    {
        throw std::runtime_error("chdir failed");
    }
}

ScopedTempDir::~ScopedTempDir()
{
    // The process must leave the directory before it is removed. If the way back fails, the
    // directory is kept.
    if (chdir(previous.c_str()) != 0)
    {
        return;
    }
    std::string command = "rm -rf " + quote(dir);
    if (system(command.c_str()) != 0)
    {
        fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }
}

// A single quote cannot stand inside single quotes, so each one closes the word, adds an escaped
// quote and reopens it: a'b becomes 'a'\''b'.
std::string quote(const std::string& word)
{
    std::string result = "'";
    for (char c : word)
    {
        if (c == '\'')
        {
            result += "'\\''";
        }
        else
        {
            result += c;
        }
    }
    return result + "'";
}

std::vector<std::string> splitWords(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
    {
        words.push_back(word);
    }
    return words;
}

RunResult run(const std::string& command, const std::string& input)
{
    char outName[] = "/tmp/kirun-out-XXXXXX";
    char errName[] = "/tmp/kirun-err-XXXXXX";
    char inName[] = "/tmp/kirun-in-XXXXXX";
    int fdOut = mkstemp(outName);
    int fdErr = mkstemp(errName);
    int fdIn = mkstemp(inName);
    if (fdOut < 0 || fdErr < 0 || fdIn < 0)
    {
        throw std::runtime_error("mkstemp failed");
    }
    close(fdOut);
    close(fdErr);
    close(fdIn);
    writeFile(inName, input);

    // Inside a lone rank (support/lone-rank) every child that starts MPI
    // gets a session directory of its own: children started side by side in
    // one directory may remove what another one is creating.
    std::string session;
    if (getenv("OMPI_MCA_orte_tmpdir_base") != nullptr)
    {
        char sessionName[] = "/tmp/kirun-session-XXXXXX";
        if (mkdtemp(sessionName) == nullptr)
        {
            throw std::runtime_error("mkdtemp failed");
        }
        session = sessionName;
    }
    // The parentheses make the redirections cover the whole command: in "a; b" the output of both
    // is caught, not only that of b.
    std::string full = session.empty() ? "(" + command + ")"
                                       : "(OMPI_MCA_orte_tmpdir_base=" + session + "; export OMPI_MCA_orte_tmpdir_base; " +
                                             command + ")";
    full += " <" + std::string(inName) + " >" + outName + " 2>" + errName;
    int raw = system(full.c_str());
    if (!session.empty())
    {
        system(("rm -rf " + session).c_str());
    }

    RunResult result;
    if (raw == -1)
    {
        result.status = -1;
    }
    else if (WIFEXITED(raw))
    {
        result.status = WEXITSTATUS(raw);
    }
    else
    {
        // The shell itself died by a signal: SIGKILL (9) gives 137.
        result.status = 128 + WTERMSIG(raw);
    }
    result.out = readFile(outName);
    result.err = readFile(errName);
    unlink(outName);
    unlink(errName);
    unlink(inName);
    return result;
}

// A file that cannot be opened reads as an empty string, just as an empty file does.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        lines.push_back(line);
    }
    return lines;
}

// A block is four lines, the first starting with the atom count n, then n atom lines: n = 2 spans
// six lines, and the next block starts at i + 6. A blank head line counts as n = 0 and throws.
std::string blocksOf(const std::string& data, size_t natom, const std::string& label)
{
    const std::vector<std::string> lines = splitLines(data);
    std::string blocks;
    for (size_t i = 0; i < lines.size();)
    {
        const std::vector<std::string> head = splitWords(lines[i]);
        const size_t n = head.empty() ? 0 : std::stoul(head[0]);
        if (n == 0 || i + 4 + n > lines.size())
        {
            throw std::runtime_error("not a block at line " + std::to_string(i + 1));
        }
        bool wanted = n == natom;
        for (size_t k = i + 4; wanted && k < i + 4 + n; ++k)
        {
            wanted = splitWords(lines[k])[0] == label;
        }
        for (size_t k = i; wanted && k < i + 4 + n; ++k)
        {
            blocks += lines[k] + "\n";
        }
        i += 4 + n;
    }
    return blocks;
}

bool fileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Each worker draws the next index from the atomic counter, so no command runs twice. The results
// have their full size beforehand, so workers write to separate elements without a lock.
std::vector<RunResult> runAll(const std::vector<std::string>& commands, int width)
{
    std::vector<RunResult> results(commands.size());
    std::atomic<size_t> next(0);
    std::vector<std::thread> workers;
    for (int i = 0; i < width; ++i)
    {
        workers.emplace_back([&]() {
            for (size_t k = next++; k < commands.size(); k = next++)
            {
                results[k] = run(commands[k]);
            }
        });
    }
    for (std::thread& worker : workers)
    {
        worker.join();
    }
    return results;
}

std::string selfPath()
{
    char path[4096];
    // readlink adds no terminator; one byte is held back for it.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n < 0)
    {
        return "";
    }
    path[n] = '\0';
    return path;
}

}
