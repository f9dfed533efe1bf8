#ifndef DRIVERTESTUTIL_H_
#define DRIVERTESTUTIL_H_

#include "TestUtil.h"

#include <string>
#include <vector>

namespace drivertest
{

using testutil::RunResult;

// The driver program and the helper that runs one of its readers as a
// process (see MovraHelper.cpp).
RunResult runMovra(const std::string& args);
RunResult runHelper(const std::string& args);

// A file of tests/data/driver.
std::string dataPath(const std::string& name);
std::string golden(const std::string& name);

// The last line of a text, without its line end.
std::string lastLine(const std::string& text);

// The current directory.
std::string currentDirectory();

// Sets an environment variable for the lifetime of the object.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();

private:
    std::string name;
    std::string old;
    bool hadOld;
};

// PATH with a directory first.
std::string pathWith(const std::string& directory);

// What the process writes on standard output while the object lives.
class CaptureStdout
{
public:
    CaptureStdout();
    ~CaptureStdout();
    std::string text();  // ends the capture

private:
    int saved;
    std::string file;
    bool done;
    std::string captured;
};

// A directory below the current one, with its files (name, contents).
void makeDirectory(const std::string& path);
bool isDirectory(const std::string& path);
std::vector<std::string> listDirectory(const std::string& path);

}

#endif
