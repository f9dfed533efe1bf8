// The ReaxFF reference potential on generated periodic C/H/O cells at 0.1
// atoms per A^3: energy and forces on one thread at 64, 128 and 256 atoms,
// compared with the network's own prediction per atom (default settings),
// and the data preparation of 900 cells of 64 atoms without and with the
// ReaxFF removal. bench/reaxff runs it.
//
//   reaxff_bench FFIELD single          one thread; writes reaxff_cells.train
//                                       in the working directory
//   reaxff_bench FFIELD prepare THREADS writes reaxff_prepare.train
#include "ReferencePotentials.h"
#include "Common.h"
#include "MyMPI.h"
#include "Geometry.h"
#include "GeometrySet.h"
#include "NNArch.h"
#include "Property.h"
#include "ReaxPot.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <cstdarg>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CountedNew.h"

namespace
{

const double DENSITY = 0.1;    // atoms per A^3
const double NEAREST = 1.0;    // least distance of two atoms (A)

// The report goes to standard error: the library's own lines on standard
// output are silenced.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Cell
{
    double edge;
    std::vector<int> atomNums;
    std::vector<double> coords;
};

// A cubic cell of n atoms, C, H, H, O repeated, at random positions at least
// NEAREST apart (periodic images included), the same for a seed everywhere.
Cell makeCell(int n, unsigned seed)
{
    std::mt19937 engine(seed);
    auto draw = [&]() { return (double) engine() / 4294967296.0; };
    Cell cell;
    cell.edge = std::cbrt(n / DENSITY);
    const double L = cell.edge;
    const int pattern[4] = {6, 1, 1, 8};
    for (int i = 0; i < n; ++i)
    {
        for (;;)
        {
            const double x = L * draw(), y = L * draw(), z = L * draw();
            bool ok = true;
            for (int j = 0; j < i && ok; ++j)
            {
                double d[3] = {x - cell.coords[3 * j], y - cell.coords[3 * j + 1], z - cell.coords[3 * j + 2]};
                for (double& c : d)
                {
                    c -= L * std::round(c / L);
                }
                ok = d[0] * d[0] + d[1] * d[1] + d[2] * d[2] >= NEAREST * NEAREST;
            }
            if (ok)
            {
                cell.atomNums.push_back(pattern[i % 4]);
                cell.coords.insert(cell.coords.end(), {x, y, z});
                break;
            }
        }
    }
    return cell;
}

std::unique_ptr<Geometry> makeGeometry(const Cell& cell)
{
    const real L = (real) cell.edge;
    const real lattice[9] = {L, ZERO, ZERO, ZERO, L, ZERO, ZERO, ZERO, L};
    const int n = (int) cell.atomNums.size();
    std::unique_ptr<Geometry> geometry(new Geometry(lattice, n, true));
    for (int i = 0; i < n; ++i)
    {
        const double* x = &cell.coords[3 * i];
        geometry->setAtom(i, 0, cell.atomNums[i], (real) x[0], (real) x[1], (real) x[2], ZERO, ZERO, ZERO, 0.0,
                          ZERO);
    }
    return geometry;
}

// Best and median seconds of `rounds` rounds of `reps` calls; returns the
// heap allocations made by the calls.
template <typename F>
long timeRounds(int rounds, int reps, F&& work, double* best, double* median)
{
    std::vector<double> times((size_t) rounds);
    long allocs = 0;
    for (int round = 0; round < rounds; ++round)
    {
        const long before = counted_allocations();
        const double t0 = now();
        for (int r = 0; r < reps; ++r)
        {
            work();
        }
        times[round] = (now() - t0) / reps;
        allocs += counted_allocations() - before;
    }
    std::sort(times.begin(), times.end());
    *best = times.front();
    *median = times[times.size() / 2];
    return allocs;
}

// The cells as a data file of the trainer (bohr, Ry; zero energies and forces).
void writeDataFile(const char* fileName, const std::vector<Cell>& cells)
{
    FILE* fp = fopen(fileName, "w");
    if (fp == nullptr)
    {
        stop_by_format("cannot open file: %s", fileName);
    }
    const double bohr = BOHR_TO_ANGSTROM_DOUBLE;
    for (const Cell& cell : cells)
    {
        fprintf(fp, "%d 1 0.0\n", (int) cell.atomNums.size());
        for (int v = 0; v < 3; ++v)
        {
            fprintf(fp, "%.10f %.10f %.10f\n", v == 0 ? cell.edge / bohr : 0.0, v == 1 ? cell.edge / bohr : 0.0,
                    v == 2 ? cell.edge / bohr : 0.0);
        }
        for (size_t i = 0; i < cell.atomNums.size(); ++i)
        {
            const char* name = cell.atomNums[i] == 6 ? "C" : (cell.atomNums[i] == 1 ? "H" : "O");
            fprintf(fp, "%s %.10f %.10f %.10f 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0\n", name,
                    cell.coords[3 * i] / bohr, cell.coords[3 * i + 1] / bohr, cell.coords[3 * i + 2] / bohr);
        }
    }
    fclose(fp);
}

void benchSingle(const char* ffield)
{
    omp_set_num_threads(1);
    const Property property;
    ReaxPot pot(property.getRcutReaxFF(), property.getRateReaxFF(), ffield);

    report("== %s precision, one thread: ReaxFF energy and forces (bond cut-off %.1f A, "
           "van der Waals cut-off %.1f A)\n",
           PRECISION_LABEL, pot.getParam()->rcut_bond, pot.getParam()->rcut_vdw);

    const int sizes[3] = {64, 128, 256};
    std::vector<Cell> cells;
    double reaxPerAtom[3];
    for (int s = 0; s < 3; ++s)
    {
        const int n = sizes[s];
        cells.push_back(makeCell(n, 1000 + n));
        std::unique_ptr<Geometry> geometry = makeGeometry(cells.back());
        std::vector<real> energy(n), force(3 * n);
        const int reps = std::max(1, 10000 / n);

        double best = 0.0, median = 0.0, bestE = 0.0, medianE = 0.0;
        pot.energyAndForceOfPotential(geometry.get(), energy.data(), force.data());
        long allocs = timeRounds(
            5, reps, [&] { pot.energyAndForceOfPotential(geometry.get(), energy.data(), force.data()); }, &best,
            &median);
        allocs += timeRounds(5, reps, [&] { pot.totalEnergyOfPotential(geometry.get()); }, &bestE, &medianE);
        reaxPerAtom[s] = 1.0e6 * best / n;
        report("   %3d atoms (edge %5.2f A)  energy and forces %6.2f us/atom (median %6.2f)  "
               "energy only %6.2f us/atom (median %6.2f)  heap allocations %ld\n",
               n, cells.back().edge, 1.0e6 * best / n, 1.0e6 * median / n, 1.0e6 * bestE / n, 1.0e6 * medianE / n,
               allocs);
    }

    // the network's prediction of energies and forces for the same cells
    writeDataFile("reaxff_cells.train", cells);
    GeometrySet set;
    set.readGeometrySet("reaxff_cells.train", false);
    set.haveReadGeometrySet(&property, false, nullptr, 0);
    NNArch arch(NNARCH_MODE_ENERGY, set.getNumElements(), &property, false, false);
    arch.initLayers(&set);
    arch.statisticsSymmFuncs(&set);

    report("   network prediction (default settings: descriptors with derivatives, energies, forces):\n");
    for (int s = 0; s < 3; ++s)
    {
        const int n = sizes[s];
        const Geometry* batch[1] = {set.getGeometry(s)};
        auto predict = [&] {
            arch.setGeometries(1, batch);
            arch.calculateSymmFuncs(true, false, true);
            arch.renormalizeSymmFuncs(false);
            arch.goForwardOnEnergy();
            arch.goBackwardOnForce();
            arch.clearGeometries();
        };
        predict();
        double best = 0.0, median = 0.0;
        timeRounds(3, 1, predict, &best, &median);
        report("   %3d atoms  network %6.2f us/atom (median %6.2f)  ReaxFF / network %.4f\n", n, 1.0e6 * best / n,
               1.0e6 * median / n, reaxPerAtom[s] / (1.0e6 * best / n));
    }
}

// The data preparation of 900 cells of 64 atoms read from a data file,
// without and with the ReaxFF removal (the file parsed once per rank, one
// evaluator per thread); the difference is the removal's share.
void benchPrepare(const char* ffield, int threads)
{
    omp_set_num_threads(threads);
    const Property property;
    const int numCells = 900;
    const int n = 64;

    std::vector<Cell> cells;
    for (int k = 0; k < numCells; ++k)
    {
        cells.push_back(makeCell(n, 5000 + k));
    }
    writeDataFile("reaxff_prepare.train", cells);

    double best[2] = {1.0e30, 1.0e30};
    double median[2] = {0.0, 0.0};
    for (int withReaxFF = 0; withReaxFF < 2; ++withReaxFF)
    {
        std::vector<double> times;
        for (int round = 0; round < 3; ++round)
        {
            GeometrySet set;
            set.readGeometrySet("reaxff_prepare.train", false);
            const double t0 = now();
            const ReaxFFReference reference(ffield);
            set.haveReadGeometrySet(&property, false, withReaxFF != 0 ? &reference : nullptr, 0);
            times.push_back(now() - t0);
        }
        std::sort(times.begin(), times.end());
        best[withReaxFF] = times.front();
        median[withReaxFF] = times[1];
    }
    report("== %s precision, %2d thread(s): preparation of %d cells of %d atoms  %7.3f s (median %7.3f s), "
           "with the ReaxFF removal %7.3f s (median %7.3f s): removal %6.2f us/atom of wall time\n",
           PRECISION_LABEL, threads, numCells, n, best[0], median[0], best[1], median[1],
           1.0e6 * (best[1] - best[0]) / (numCells * n));
}

}

int main(int argc, char** argv)
{
    mympi_start(argc, argv);
    omp_set_max_active_levels(1);
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void) quiet;

    if (argc < 3 || (strcmp(argv[2], "single") != 0 && (strcmp(argv[2], "prepare") != 0 || argc < 4)))
    {
        report("usage: reaxff_bench FFIELD single | reaxff_bench FFIELD prepare THREADS\n");
        mympi_end();
        return 1;
    }

    if (strcmp(argv[2], "single") == 0)
    {
        benchSingle(argv[1]);
    }
    else
    {
        benchPrepare(argv[1], std::max(1, atoi(argv[3])));
    }

    mympi_end();
    return 0;
}
