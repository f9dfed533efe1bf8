// The sampling mode on the files of the working directory, as kirun --metro
// runs it (kirun.data, kirun.data_e, kirun.gdist, kirun.metro), followed by
// one line of figures on standard output:
//   bench: RANKS THREADS STEPS LOOP MOVES DESCRIPTORS PASSES UNKNOWN OUTPUT
// steps summed over the ranks, the times (s) of the slowest rank's move loop
// and of rank 0's parts of it. bench/metro prepares the files and prints the table.
//   metro_bench [--omp N]
#include "Common.h"
#include "MyMPI.h"
#include "NNMetropolis.h"
#include "Property.h"

#include <cblas.h>
#include <omp.h>

int main(int argc, char** argv)
{
    mympi_start(argc, argv);

    if (argc > 2 && strcmp(argv[1], "--omp") == 0 && atoi(argv[2]) > 0)
    {
        omp_set_num_threads(atoi(argv[2]));
        openblas_set_num_threads(atoi(argv[2]));
    }
    omp_set_max_active_levels(1);

    Property* property = new Property();
    if (mympi_is_root())
    {
        property->peekProperty("kirun.data", false);
    }
    mympi_wait();
    property->shareProperty();

    NNMetropolis* metropolis = new NNMetropolis(property);
    if (mympi_is_root())
    {
        metropolis->readMetropolis("kirun.metro", "kirun.train", "kirun.gdist");
    }
    mympi_wait();
    metropolis->shareMetropolis();
    metropolis->performMonteCarlo("kirun.data", "kirun.class", "kirun.gdist");

    const NNMetropolis::RunTimes& times = metropolis->getRunTimes();
    int steps = times.steps;
    const double parts[6] = {times.loop, times.moves, times.descriptors, times.passes, times.unknown, times.output};
    mympi_sum(&steps, 1);

    // The chains move in lockstep: the slowest loop sets the pace; the parts
    // are rank 0's.
    double loop[1] = {times.loop};
    mympi_max(loop, 1);

    if (mympi_is_root())
    {
        printf("bench: %d %d %d %.6f %.6f %.6f %.6f %.6f %.6f\n", mympi_get_num_procs(), omp_get_max_threads(),
               steps, loop[0], parts[1], parts[2], parts[3], parts[4], parts[5]);
        fflush(stdout);
    }

    delete property;
    delete metropolis;

    mympi_wait();
    mympi_end();
    return 0;
}
