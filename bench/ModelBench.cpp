// One full-batch evaluation of the network model on a data set: descriptors
// with derivatives, normalisation, energies, forces and the exact force-loss
// gradient, with the default settings. Not part of the build: bench/model
// compiles and runs it.
#include "Common.h"
#include "MyMPI.h"
#include "GeometrySet.h"
#include "NNArch.h"
#include "Property.h"

#include <mpi.h>
#include <omp.h>
#include <sys/resource.h>

#include <vector>

// Readings are compared within one rank only; maxOver then combines the durations, so the ranks'
// clocks need not agree.
static double wallClock()
{
    return MPI_Wtime();
}

// Largest value over the ranks.
static double maxOver(double value)
{
    double result = value;
    MPI_Allreduce(&value, &result, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return result;
}

// Sum over the ranks. Like maxOver it is a collective call, so every rank has to reach it,
// including those that print nothing.
static double sumOver(double value)
{
    double result = value;
    MPI_Allreduce(&value, &result, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return result;
}

// One row of the table. The rows are kept in the order of the timed calls, and the printing relies
// on their positions.
struct Phase
{
    // Only the pointer is stored; the callers pass string literals, which live as long as the
    // program.
    const char* name;
    double seconds;
};

int main(int argc, char** argv)
{
    mympi_start(argc, argv);
    if (argc < 2)
    {
        if (mympi_is_root())
        {
            fprintf(stderr, "usage: model_bench DATA_FILE\n");
        }
        mympi_end();
        return 1;
    }

    const int nprocs = mympi_get_num_procs();
    const int nthreads = omp_get_max_threads();

    Property property;
    std::vector<Phase> phases;
    double t0;

    // silence the library's reports on every rank
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void) quiet;

    mympi_wait();
    t0 = wallClock();
    GeometrySet set;
    set.readGeometrySet(argv[1], false);
    set.haveReadGeometrySet(&property, false, nullptr, 0);
    mympi_wait();
    // Taken after the wait, so rank 0's own reading already includes the time of the slowest rank.
    const double tRead = wallClock() - t0;

    NNArch arch(NNARCH_MODE_ENERGY, set.getNumElements(), &property, true, false);
    arch.initLayers(&set);
    arch.setEnergyModeScheme(ENERGY_MODE_SCHEME_EXACT);

    // Runs work between two waits, so that all ranks start together, and records the time of the
    // slowest. Every rank must make the same timed calls in the same order, or the waits and the
    // reduction would not match up.
    auto timed = [&](const char* name, auto&& work) {
        mympi_wait();
        const double start = wallClock();
        work();
        mympi_wait();
        phases.push_back(Phase{name, maxOver(wallClock() - start)});
    };

    timed("descriptors and derivatives", [&] {
        arch.setAllGeometries(&set);
        arch.calculateSymmFuncs(true, true, true);
    });
    // The statistics run over the descriptors calculated just before and come ahead of the
    // normalising step, so these three phases cannot be swapped.
    timed("normalisation statistics", [&] { arch.statisticsSymmFuncs(&set); });
    timed("normalising", [&] { arch.renormalizeSymmFuncs(true); });

    // The identity list puts every geometry this rank holds into a single batch.
    std::vector<int> idx(set.getNumGeometries());
    for (size_t i = 0; i < idx.size(); ++i)
    {
        idx[i] = (int) i;
    }
    timed("batch layout", [&] { arch.setGeometries((int) idx.size(), idx.data()); });

    // Factors of one for each element leave the energy and force losses unscaled.
    std::vector<real> energyScale(set.getNumElements(), ONE);
    std::vector<real> forceScale(set.getNumElements(), ONE);

    double evaluation[2] = {0.0, 0.0};
    // The same evaluation runs twice so that what is set up during the first round can be told
    // apart from the steady cost seen in the second.
    for (int round = 0; round < 2; ++round)
    {
        // Position of this round's first phase: 4 after the four preparation phases, then 11, as
        // each round adds seven.
        const size_t first = phases.size();
        // Resetting these two timers in each round leaves only the second evaluation in them at
        // the end. The descriptor timer is not reset and keeps the preparation.
        arch.getLayerTimer()->reset();
        arch.getSymmMultTimer()->reset();
        timed("reset gradients", [&] { arch.resetLayers(); });
        timed("forward (energies)", [&] { arch.goForwardOnEnergy(); });
        timed("energy loss and gradient", [&] { arch.goBackwardOnEnergy(energyScale.data()); });
        timed("forces", [&] { arch.goBackwardOnForce(); });
        timed("force loss, exact gradient", [&] { arch.goDoubleBackwardOnForce(forceScale.data()); });
        timed("merge gradients", [&] { arch.mergeLayers(); });
        real etot = ZERO, eatom = ZERO, ferr = ZERO;
        timed("error sums", [&] { arch.squareErrorsOfEnergy(&etot, &eatom, &ferr); });
        for (size_t k = first; k < phases.size(); ++k)
        {
            // Adds the slowest rank's time of each phase. Different ranks may be slowest in
            // different phases, so the sum can exceed the time any one rank spent working.
            evaluation[round] += phases[k].seconds;
        }
    }

    // The reductions stand outside the root-only block below because all ranks have to take part.
    const double layerTime = maxOver(arch.getLayerTimer()->getSeconds());
    const double multTime = maxOver(arch.getSymmMultTimer()->getSeconds());
    const double calcTime = maxOver(arch.getSymmCalcTimer()->getSeconds());

    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in units of 1024 bytes: 2000000 becomes 2.048e9 bytes. It is the
    // peak of the whole process, reading the data included.
    const double peakBytes = sumOver((double) usage.ru_maxrss * 1024.0);
    // The counts are read before clearGeometries releases the batch.
    const double atoms = (double) arch.getNumAtomsMerged();
    const double geoms = (double) arch.getNumGeometriesMerged();
    const int numBasis = (int) (property.getSymmFunc());
    (void) numBasis;

    arch.clearGeometries();

    if (mympi_is_root())
    {
        FILE* out = nullptr;
        if (out == nullptr)
        {
            // Standard output points to /dev/null by now, so the table has to go to standard
            // error.
            out = stderr;
        }
        fprintf(out, "== %s precision, %d rank(s) x %d thread(s): %.0f geometries, %.0f atoms\n",
                PRECISION_LABEL, nprocs, nthreads, geoms, atoms);
        fprintf(out, "   read and prepare the data set          %9.3f s\n", tRead);
        for (size_t k = 0; k < phases.size(); ++k)
        {
            // The headings depend on fixed positions: 0 to 3 are preparation, 4 to 10 the first
            // evaluation, 11 to 17 the second. A timed call added or removed above shifts them.
            if (k == 4)
            {
                fprintf(out, "   -- first evaluation\n");
            }
            if (k == 11)
            {
                fprintf(out, "   -- second evaluation (engines exist)\n");
            }
            fprintf(out, "   %-38s %9.3f s\n", phases[k].name, phases[k].seconds);
        }
        fprintf(out, "   evaluation (first / second)            %9.3f s / %.3f s\n", evaluation[0], evaluation[1]);
        fprintf(out, "   second evaluation: layer timer %.3f s, descriptor-product timer %.3f s\n", layerTime, multTime);
        fprintf(out, "   descriptor timer (calculation, statistics, normalising) %.3f s\n", calcTime);
        // Decimal units: 4.0e9 bytes for 100000 atoms print as 4.00 GB and 40.0 kB per atom.
        fprintf(out, "   peak memory, all ranks: %.2f GB, %.1f kB per atom\n", peakBytes / 1.0e9, peakBytes / atoms / 1.0e3);
        if (out != stderr)
        {
            fclose(out);
        }
    }

    mympi_end();
    return 0;
}
