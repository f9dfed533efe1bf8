// The costs of the pair-potential fit on a data set: one evaluation of the
// objective (the loss with its gradient over every configuration, then the
// penalty), and the removal of the pair potential from every configuration
// as the data-set preparation does it. bench/classical runs it.
#include "ClassicalPot.h"
#include "Common.h"
#include "GeometrySet.h"
#include "MyMPI.h"
#include "Property.h"

#include <mpi.h>
#include <omp.h>

#include <algorithm>

// Largest value over the ranks.
static double maxOver(double value)
{
    double result = value;
    MPI_Allreduce(&value, &result, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return result;
}

// Seconds of the slowest rank for one call of work, best and mean of calls.
template <typename Work>
static void timeCalls(int calls, Work&& work, double* best, double* mean)
{
    *best = 1e30;
    *mean = 0.0;
    for (int c = 0; c < calls; ++c)
    {
        mympi_wait();
        const double start = MPI_Wtime();
        work();
        mympi_wait();
        const double seconds = maxOver(MPI_Wtime() - start);
        *best = std::min(*best, seconds);
        *mean += seconds / calls;
    }
}

int main(int argc, char** argv)
{
    mympi_start(argc, argv);
    if (argc < 4)
    {
        if (mympi_is_root())
        {
            fprintf(stderr, "usage: classical_fit_bench DATA_FILE SETTINGS_FILE CLASS_FILE\n");
        }
        mympi_end();
        return 1;
    }

    // silence the library's reports on every rank; the table goes to stderr
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void) quiet;

    Property property(true);
    if (mympi_is_root())
    {
        property.readProperty(argv[2], "kirun.behler", false);
    }
    mympi_wait();
    property.shareProperty();

    GeometrySet set;
    set.setAsHDNNP(true);
    set.setMaxForce(property.getMaxForce());
    set.readGeometrySet(argv[1], false);
    set.haveReadGeometrySet(&property, false, nullptr, 0);

    ClassicalPot pot(&set, &property);
    pot.initializePotential(argv[3]);
    pot.arrangeGeometries();

    int counts[2] = {set.getNumGeometries(), 0};
    for (int g = 0; g < set.getNumGeometries(); ++g) counts[1] += set.getGeometry(g)->getNumAtoms();
    mympi_sum(counts, 2);

    // a first evaluation sizes the work arrays of the threads
    pot.deriveParametersForLossFunc();
    pot.deriveParametersForPenalty();

    double objectiveBest = 0.0, objectiveMean = 0.0;
    timeCalls(20, [&] {
        pot.deriveParametersForLossFunc();
        pot.deriveParametersForPenalty();
    }, &objectiveBest, &objectiveMean);

    double removalBest = 0.0, removalMean = 0.0;
    timeCalls(5, [&] {
        const int ngeom = set.getNumGeometries();
#pragma omp parallel for schedule(static)
        for (int g = 0; g < ngeom; ++g)
        {
            pot.removePotentialFrom(set.getEditableGeometry(g));
        }
    }, &removalBest, &removalMean);

    if (mympi_is_root())
    {
        fprintf(stderr, "== %s precision, %d rank(s) x %d thread(s): %d geometries, %d atoms, cut-off %.2f A\n",
                PRECISION_LABEL, mympi_get_num_procs(), omp_get_max_threads(), counts[0], counts[1],
                (double) property.getRcutoff());
        fprintf(stderr, "   objective (loss, gradient, penalty)   best %9.2f ms   mean %9.2f ms\n",
                1e3 * objectiveBest, 1e3 * objectiveMean);
        fprintf(stderr, "   removal from every configuration      best %9.2f ms   mean %9.2f ms\n",
                1e3 * removalBest, 1e3 * removalMean);
    }

    mympi_end();
    return 0;
}
