// Whether the process was started by a launcher as a rank of a job, which
// decides how MPI starts: a lone process starts without a daemon.
#include <gtest/gtest.h>

#include "MyMPI.h"

#include <vector>

TEST(MyMPILaunch, RanksOfALauncherAndLoneProcesses)
{
    const struct
    {
        std::vector<const char*> environment;
        bool launched;
    } cases[] = {
        // lone processes, also with Open MPI settings of the user's own
        {{}, false},
        {{"PATH=/usr/bin", "HOME=/root"}, false},
        {{"OMPI_MCA_btl=self,vader", "OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_MCA_orte_tmpdir_base=/tmp/x"}, false},
        {{"XPMI_RANK=0", "MY_PMIX_RANK=1", "OMPI_COMM_WORLD=x"}, false},
        // mpirun and its daemons
        {{"PATH=/usr/bin", "OMPI_COMM_WORLD_SIZE=2", "OMPI_COMM_WORLD_RANK=1"}, true},
        {{"OMPI_MCA_orte_hnp_uri=1234.0;tcp://10.0.0.1:5000"}, true},
        {{"OMPI_MCA_orte_ess_num_procs=4"}, true},
        {{"OMPI_MCA_ess_base_jobid=99"}, true},
        // resource managers' launchers
        {{"HOME=/root", "PMIX_RANK=3"}, true},
        {{"PMI_RANK=0", "PMI_SIZE=2"}, true},
    };
    for (const auto& c : cases)
    {
        std::vector<const char*> environment = c.environment;
        environment.push_back(nullptr);
        EXPECT_EQ(mympi_launched(environment.data()), c.launched)
            << (c.environment.empty() ? "(empty)" : c.environment[0]);
    }
    EXPECT_FALSE(mympi_launched(nullptr));
}
