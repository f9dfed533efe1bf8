#include "CliUtil.h"

namespace testutil
{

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

}
