// Takes the failure path on the rank given as first argument (-1: all ranks),
// from a worker thread when the second argument is "thread".
#include "Common.h"
#include "MyMPI.h"

#include <omp.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    mympi_start(argc, argv);

    const int stopRank = argc > 1 ? atoi(argv[1]) : 0;
    const bool inThread = argc > 2 && strcmp(argv[2], "thread") == 0;
    const int rank = mympi_get_this_rank();

    printf("before stop %d\n", rank);

    if (stopRank < 0 || stopRank == rank)
    {
        if (inThread)
        {
#pragma omp parallel num_threads(4)
            {
                if (omp_get_thread_num() == omp_get_num_threads() - 1)
                {
                    stop_by_format("stopped in a thread on rank %d", rank);
                }
                sleep(30);
            }
        }
        else
        {
            stop_by_format("stopped on rank %d", rank);
        }
    }

    // The others wait here until the job is aborted.
    mympi_wait();
    printf("not reached\n");
    mympi_end();
    return 0;
}
