// Reading and preparing a data set, and the neighbour search at growing
// sizes. Not part of the build: bench/data compiles and runs it.
#include "Common.h"
#include "MyMPI.h"
#include "Geometry.h"
#include "GeometrySet.h"
#include "Property.h"
#include "Supercell.h"

#include <omp.h>

#include <chrono>
#include <string>
#include <vector>

static double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Adds up the list lengths of single atoms in a long; dividing by countAtoms gives the mean
// neighbours per atom in the tables.
static long countNeighbors(const GeometrySet& set)
{
    long total = 0;
    for (int g = 0; g < set.getNumGeometries(); ++g)
    {
        const Geometry* geometry = set.getGeometry(g);
        for (int i = 0; i < geometry->getNumAtoms(); ++i)
        {
            total += geometry->getNumNeighbors(i);
        }
    }
    return total;
}

static long countAtoms(const GeometrySet& set)
{
    long total = 0;
    for (int g = 0; g < set.getNumGeometries(); ++g)
    {
        total += set.getGeometry(g)->getNumAtoms();
    }
    return total;
}

int main(int argc, char** argv)
{
    mympi_start(argc, argv);
    // One active level keeps a parallel region opened inside another on a single thread, so the
    // thread count asked for is never multiplied.
    omp_set_max_active_levels(1);

    if (argc < 3)
    {
        fprintf(stderr, "usage: data_bench FILE THREADS [FILE_2x FILE_4x]\n");
        mympi_end();
        return 1;
    }

    const char* fileName = argv[1];
    const int threads = atoi(argv[2]);
    omp_set_num_threads(threads);

    Property property;  // default settings: cutoff of the default descriptors
    const real cutoff = property.getRcutoff();

    // read and prepare the set, then the same with the set doubled and quadrupled
    const char* files[3] = {fileName, argc > 3 ? argv[3] : nullptr, argc > 4 ? argv[4] : nullptr};
    const char* labels[3] = {"1x", "2x", "4x"};
    for (int f = 0; f < 3; ++f)
    {
        // The second and third files are optional; without them their entries are null and only
        // the 1x row is printed.
        if (files[f] == nullptr)
        {
            continue;
        }
        // Declared inside the loop, so each file starts from an empty set and the previous one is
        // destroyed first.
        GeometrySet set;
        // The force limit is raised to 100 times the property's value before the read; the cast
        // keeps the product in real.
        set.setMaxForce(property.getMaxForce() * (real) 100);
        const double t0 = now();
        set.readGeometrySet(files[f], false);
        const double t1 = now();
        set.haveReadGeometrySet(&property, false, nullptr, 0);
        const double t2 = now();
        // Rank 0 prints its own times and counts; nothing is reduced over the ranks.
        if (mympi_is_root())
        {
            printf("set %s  threads %2d  cutoff %.1f A  atoms %7ld  read %7.3f s  prepare %7.3f s  "
                   "prepare per atom %6.2f us  neighbours/atom %.1f\n",
                   labels[f], threads, (double) cutoff, countAtoms(set), t1 - t0, t2 - t1,
                   1.0e6 * (t2 - t1) / countAtoms(set), (double) countNeighbors(set) / countAtoms(set));
        }
    }

    // one neighbour search per geometry of growing supercells
    GeometrySet set;
    // The sets of the loop above are gone by now, so the first file is read again as the source of
    // the supercells.
    set.readGeometrySet(fileName, false);
    set.haveReadGeometrySet(&property, false, nullptr, 0);
    // At most the first 200 geometries are used: a set of 50 gives 50 cells, a set of 1000 gives
    // 200.
    const int numGeoms = std::min(set.getNumGeometries(), 200);
    for (int times : {1, 2, 4})
    {
        // The supercells belong to this block, which deletes each one after its neighbours are
        // counted.
        std::vector<Geometry*> cells;
        long atoms = 0;
        for (int g = 0; g < numGeoms; ++g)
        {
            cells.push_back(supercell(set.getGeometry(g), times));
            // Building the cells and setting their atoms happens before the clock starts, so the
            // timed loop holds nothing but createNeighbors.
            cells.back()->haveSetAtoms(-1, false);
            atoms += cells.back()->getNumAtoms();
        }
        const double t0 = now();
        for (Geometry* cell : cells)
        {
            Geometry::createNeighbors(cell, cutoff);  // team of threads over the atoms
        }
        const double t1 = now();
        long neighbors = 0;
        for (Geometry* cell : cells)
        {
            for (int i = 0; i < cell->getNumAtoms(); ++i) neighbors += cell->getNumNeighbors(i);
            delete cell;
        }
        if (mympi_is_root())
        {
            // The atoms per geometry are an integer division: 1050 atoms in 200 geometries print
            // as 5.
            printf("supercell %dx  threads %2d  atoms/geometry %4ld  search %7.3f s  per atom %6.2f us  "
                   "neighbours/atom %.1f\n",
                   times, threads, atoms / numGeoms, t1 - t0, 1.0e6 * (t1 - t0) / atoms, (double) neighbors / atoms);
        }
    }

    mympi_end();
    return 0;
}
