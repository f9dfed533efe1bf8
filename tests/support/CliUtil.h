#ifndef CLIUTIL_H_
#define CLIUTIL_H_

#include "TestUtil.h"

#include <string>
#include <vector>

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

// The last line of a text, without its line end.
std::string lastLine(const std::string& text);

// The command lines that runMpi and runPlain run.
std::string mpiCommand(const std::string& program, int nprocs, const std::string& args);
std::string plainCommand(const std::string& program, const std::string& args);

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& head);

// The first count lines of a text, each with its line end.
std::string firstLines(const std::string& text, int count);

// The number printed right after the first occurrence of head; -1 if absent.
double printedValue(const std::string& out, const std::string& head);

// One line of the force check's table: the reference force, the analytic
// and the numerical network force, atom by atom, x y z.
struct ForceRow
{
    double dft, nnp, num;
};
std::vector<ForceRow> forceRows(const std::string& out);

// A data file whose per-atom lines (13 words) carry a charge of their own:
// 0.4 on Si, -0.6 on any other element, each varied by 0.05 sin(3 x).
std::string withSyntheticCharges(const std::string& data);

}

#endif
