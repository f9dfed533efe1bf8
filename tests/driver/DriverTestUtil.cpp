/*
 * Runs the driver programs under a time limit and gives the tests scoped changes of process state
 * and small directory helpers. ScopedEnv and CaptureStdout save the old state when constructed and
 * put it back when destroyed. Both act on the whole process, so overlapping objects must end in
 * reverse order. Relative paths depend on the current directory, which several tests change.
 */
#include "DriverTestUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace drivertest
{

// timeout ends a hanging program after 60 seconds and kills it 5 seconds later if it ignores that.
// The arguments are appended as they are, so the caller does any quoting.
RunResult runMovra(const std::string& args)
{
    return testutil::run(std::string("timeout -k 5 60 ") + MOVRA_BIN + " " + args);
}

RunResult runHelper(const std::string& args)
{
    return testutil::run(std::string("timeout -k 5 60 ") + MOVRA_HELPER_BIN + " " + args);
}

std::string dataPath(const std::string& name)
{
    return std::string(DRIVER_DATA_DIR) + "/" + name;
}

std::string golden(const std::string& name)
{
    return testutil::readFile(dataPath(name));
}

std::string lastLine(const std::string& text)
{
    const std::vector<std::string> lines = testutil::splitLines(text);
    return lines.empty() ? "" : lines.back();
}

std::string currentDirectory()
{
    // With a null buffer glibc allocates the text itself, hence the free below. It fails when the
    // directory has been removed.
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr)
    {
        return "";
    }
    std::string text = cwd;
    free(cwd);
    return text;
}

// hadOld tells a variable that was set to an empty text from one that was not set, which the
// destructor must unset.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name(name), hadOld(false)
{
    const char* old = getenv(name);
    if (old != nullptr)
    {
        this->old = old;
        this->hadOld = true;
    }
    setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
    if (this->hadOld)
    {
        setenv(this->name.c_str(), this->old.c_str(), 1);
    }
    else
    {
        unsetenv(this->name.c_str());
    }
}

std::string pathWith(const std::string& directory)
{
    const char* path = getenv("PATH");
    return directory + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

CaptureStdout::CaptureStdout() : done(false)
{
    char name[] = "/tmp/driver-stdout-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
    {
        throw std::runtime_error("mkstemp failed");
    }
    this->file = name;
    // Text buffered earlier must go to the real output before descriptor 1 changes. Redirecting
    // the descriptor also catches what child processes print.
    fflush(stdout);
    this->saved = dup(1);
    dup2(fd, 1);
    close(fd);
}

CaptureStdout::~CaptureStdout()
{
    this->text();
}

std::string CaptureStdout::text()
{
    if (!this->done)
    {
        // Flushed before the switch back, or the buffered rest would miss the file. Later calls
        // return the kept text.
        fflush(stdout);
        dup2(this->saved, 1);
        close(this->saved);
        this->captured = testutil::readFile(this->file);
        unlink(this->file.c_str());
        this->done = true;
    }
    return this->captured;
}

void makeDirectory(const std::string& path)
{
    if (mkdir(path.c_str(), 0777) != 0)
    {
        throw std::runtime_error("mkdir failed: " + path);
    }
}

bool isDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> listDirectory(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    // A directory that cannot be opened looks the same as an empty one.
    if (dir == nullptr)
    {
        return names;
    }
    while (const dirent* entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
        {
            names.push_back(name);
        }
    }
    closedir(dir);
    // readdir promises no order; sorting makes the lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}

}
