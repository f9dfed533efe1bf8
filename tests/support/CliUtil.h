#ifndef CLIUTIL_H_
#define CLIUTIL_H_

#include "TestUtil.h"

#include <string>

namespace testutil
{

// The two CPU programs, with the precision they are built for.
struct Program
{
    const char* name;
    const char* path;
    bool isDouble;
};

extern const Program PROGRAMS[2];

// Runs a program of the project under the MPI launcher with nprocs ranks.
RunResult runMpi(const std::string& program, int nprocs, const std::string& args,
                 const std::string& input = "");

// Runs a program as a single process without a launcher.
RunResult runPlain(const std::string& program, const std::string& args,
                   const std::string& input = "");

}

#endif
