#include "CliUtil.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace testutil
{

namespace
{

// The launcher runs as root here, and several runs share the machine.
struct LauncherEnvironment
{
    LauncherEnvironment()
    {
        setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
        setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
        setenv("OMPI_MCA_rmaps_base_oversubscribe", "1", 1);
        setenv("OMP_NUM_THREADS", "2", 0);
        setenv("OPENBLAS_NUM_THREADS", "1", 0);
    }
} launcherEnvironment;

}

const Program PROGRAMS[2] = {
    {"kirun", KIRUN_BIN, false},
    {"kirun_d", KIRUN_D_BIN, true},
};

RunResult runMpi(const std::string& program, int nprocs, const std::string& args,
                 const std::string& input)
{
    std::string command = "timeout -k 5 120 " + std::string(MPIRUN_BIN) + " --oversubscribe -n " +
                          std::to_string(nprocs) + " " + quote(program) + " " + args;
    return run(command, input);
}

RunResult runPlain(const std::string& program, const std::string& args, const std::string& input)
{
    return run("timeout -k 5 120 " + quote(program) + " " + args, input);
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

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& head)
{
    std::vector<std::string> result;
    for (const std::string& line : splitLines(text))
    {
        if (line.compare(0, head.size(), head) == 0)
        {
            result.push_back(line);
        }
    }
    return result;
}

double printedValue(const std::string& out, const std::string& head)
{
    size_t pos = out.find(head);
    if (pos == std::string::npos)
    {
        return -1.0;
    }
    return atof(out.c_str() + pos + head.size());
}

std::vector<ForceRow> forceRows(const std::string& out)
{
    std::vector<ForceRow> rows;
    for (const std::string& line : splitLines(out))
    {
        ForceRow row{};
        int iatom = 0;
        char elem[16];
        if (sscanf(line.c_str(), "  #.%d  %15s (X) %lf %lf %lf", &iatom, elem, &row.dft, &row.nnp, &row.num) == 5 ||
            sscanf(line.c_str(), "                  (Y) %lf %lf %lf", &row.dft, &row.nnp, &row.num) == 3 ||
            sscanf(line.c_str(), "                  (Z) %lf %lf %lf", &row.dft, &row.nnp, &row.num) == 3)
        {
            rows.push_back(row);
        }
    }
    return rows;
}

}
