#include "CliUtil.h"

#include <cstdlib>
#include <string>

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
        // The layers of outside programs come first, as the scripts have it.
        const char* path = getenv("PATH");
        setenv("PATH", (std::string(PLATFORM_BIN_DIR) + ":" + (path != nullptr ? path : "")).c_str(), 1);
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

}
