// Descriptors with derivatives of every atom of a data set, for each kind
// with its default settings: time per atom on one and on many threads, the
// number of basis functions, and the heap allocations made in the timed
// loops. Not part of the build: bench/descriptors compiles and runs it.
#include "Common.h"
#include "MyMPI.h"
#include "Geometry.h"
#include "GeometrySet.h"
#include "Property.h"
#include "SymmFunc.h"
#include "SymmFuncFactory.h"

#include <omp.h>
#include <cmath>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <unistd.h>
#include <algorithm>
#include <utility>
#include <vector>

#include "CountedNew.h"

static double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Item
{
    const Geometry* geometry;
    int atom;
};

// One pass over all atoms (static schedule); returns the seconds taken. Each
// thread writes into output buffers of its own, sized for the largest atom.
static double pass(SymmFunc* symmFunc, const std::vector<Item>& items, real** data, real** diff,
                   int threads, bool withDiff)
{
    const int n = (int) items.size();
    const double t0 = now();
#pragma omp parallel num_threads(threads)
    {
        const int ithread = omp_get_thread_num();
#pragma omp for schedule(static)
        for (int k = 0; k < n; ++k)
        {
            const Item& item = items[k];
            symmFunc->calculate(item.geometry, item.atom, data[ithread], withDiff ? diff[ithread] : nullptr);
        }
    }
    return now() - t0;
}

// The machine's own ceiling: a loop of arithmetic and libm calls on private
// registers, with no memory traffic and no shared data, split evenly over the
// threads. Its speed-up bounds what any per-atom loop can reach here (clock
// boost of one busy core, shared host cores).
static double referencePass(int threads)
{
    const int chunks = 14 * 16;
    const long steps = 60000;
    double sum = 0.0;
    const double t0 = now();
#pragma omp parallel for num_threads(threads) schedule(static) reduction(+:sum)
    for (int c = 0; c < chunks; ++c)
    {
        double x = 0.1 + 1.0e-3 * c;
        double s = 0.0;
        for (long i = 0; i < steps; ++i)
        {
            x = x * 1.0000001 + 1.0e-9;
            s += std::sin(x) * std::exp(-1.0e-3 * x) + std::atan(x);
        }
        sum += s;
    }
    const double t = now() - t0;
    if (sum == 12345.678)
    {
        fprintf(stderr, "?");
    }
    return t;
}

int main(int argc, char** argv)
{
    mympi_start(argc, argv);
    omp_set_max_active_levels(1);

    if (argc < 4)
    {
        fprintf(stderr, "usage: descriptor_bench FILE KIND THREADS [REPEATS]\n");
        mympi_end();
        return 1;
    }

    const std::string fileName = argv[1];
    const std::string kind = argv[2];
    const int threadsMany = atoi(argv[3]);
    const int repeats = argc > 4 ? atoi(argv[4]) : 3;
    const int maxGeoms = argc > 5 ? atoi(argv[5]) : 0;

    // default settings of the kind, from a settings file of one line
    {
        FILE* fp = fopen("kirun.prop", "w");
        fprintf(fp, "symmFunc %s\n", kind.c_str());
        if (kind == "many-body")
        {
            fprintf(fp, "elemWeight 0\n");
        }
        fclose(fp);
        remove("kirun.behler");
    }
    Property property;
    property.readProperty("kirun.prop", "kirun.behler", false);

    GeometrySet set;
    set.readGeometrySet(fileName.c_str(), false);
    set.haveReadGeometrySet(&property, false, nullptr, 0);

    SymmFuncFactory factory;
    SymmFunc* symmFunc = factory.get(set.getNumElements(), &property);
    const int numBasis = symmFunc->getNumBasis();

    std::vector<Item> items;
    int maxNeighbors = 0;
    long numNeighbors = 0;
    const int numGeoms = maxGeoms > 0 && maxGeoms < set.getNumGeometries() ? maxGeoms : set.getNumGeometries();
    for (int g = 0; g < numGeoms; ++g)
    {
        const Geometry* geometry = set.getGeometry(g);
        for (int i = 0; i < geometry->getNumAtoms(); ++i)
        {
            items.push_back({geometry, i});
            maxNeighbors = std::max(maxNeighbors, geometry->getNumNeighbors(i));
            numNeighbors += geometry->getNumNeighbors(i);
        }
    }
    const int numAtoms = (int) items.size();

    const int maxThreads = std::max(1, threadsMany);
    real** data = new real*[maxThreads];
    real** diff = new real*[maxThreads];
    for (int t = 0; t < maxThreads; ++t)
    {
        data[t] = new real[numBasis];
        diff[t] = new real[(size_t) 3 * (maxNeighbors + 1) * numBasis];
    }

    fprintf(stderr, "  %-10s %s: %d configurations, %d atoms, %.1f neighbours per atom, %d basis functions, cutoff %.2f A\n",
           kind.c_str(), PRECISION_LABEL, numGeoms, numAtoms, (double) numNeighbors / numAtoms,
           numBasis, (double) property.getRcutoff());
    fflush(stderr);

    double best[2][2] = {{1e30, 1e30}, {1e30, 1e30}};  // [threads one/many][values/derivatives]
    long allocs = 0;
    const int threadCounts[2] = {1, threadsMany};
    for (int t = 0; t < 2; ++t)
    {
        // warm-up: every thread's scratch grows to the largest environment
        pass(symmFunc, items, data, diff, threadCounts[t], false);
        for (int r = 0; r < repeats; ++r)
        {
            for (int withDiff = 0; withDiff < 2; ++withDiff)
            {
                const long before = counted_allocations();
                const double s = pass(symmFunc, items, data, diff, threadCounts[t], withDiff != 0);
                allocs += counted_allocations() - before;
                best[t][withDiff] = std::min(best[t][withDiff], s);
            }
        }
    }

    for (int withDiff = 1; withDiff >= 0; --withDiff)
    {
        const double one = best[0][withDiff] / numAtoms * 1e6;
        const double many = best[1][withDiff] / numAtoms * 1e6;
        fprintf(stderr, "    %-18s 1 thread %9.2f us/atom   %2d threads %8.2f us/atom   speed-up %5.2f\n",
               withDiff ? "with derivatives" : "values only", one, threadsMany, many, one / many);
    }
    fprintf(stderr, "    heap allocations in the timed loops: %ld\n", allocs);

    double refOne = 1e30, refMany = 1e30;
    for (int r = 0; r < repeats; ++r)
    {
        refOne = std::min(refOne, referencePass(1));
        refMany = std::min(refMany, referencePass(threadsMany));
    }
    fprintf(stderr, "    machine reference (compute-only loop, no memory traffic): speed-up %5.2f on %d threads\n\n",
            refOne / refMany, threadsMany);
    fflush(stdout);

    for (int t = 0; t < maxThreads; ++t)
    {
        delete[] data[t];
        delete[] diff[t];
    }
    delete[] data;
    delete[] diff;

    delete symmFunc;
    remove("kirun.prop");
    remove("kirun.behler");
    mympi_end();
    return 0;
}
