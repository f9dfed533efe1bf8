// The pair potential's evaluation of one configuration (energies and forces
// per atom, as the tester and the removal ask for) at growing sizes. Not part
// of the build: bench/classical compiles it with the pair potential's sources
// once evaluating every size on all threads and once on one thread.
#include "ClassicalPot.h"
#include "Common.h"
#include "Geometry.h"
#include "GeometrySet.h"
#include "MyMPI.h"
#include "Property.h"
#include "Supercell.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

static double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int main(int argc, char** argv)
{
    mympi_start(argc, argv);
    if (argc < 3)
    {
        fprintf(stderr, "usage: classical_bench DATA CLASSFILE\n");
        return 1;
    }

    Property property;  // default cut-off: 6 A
    GeometrySet set;
    set.readFirstGeometry(argv[1], false);
    set.haveReadGeometrySet(&property, false, nullptr, 0);
    ClassicalPot pot(&set, &property);
    pot.initializePotential(argv[2]);

    printf("%8s %10s %12s %14s\n", "atoms", "pairs", "ms/call", "ns/pair");
    for (int times : {1, 2, 4, 8, 16, 64, 256})
    {
        std::unique_ptr<Geometry> geometry(supercell(set.getGeometry(0), times));
        geometry->haveSetAtoms(property.getRcutoff(), false);
        const int natom = geometry->getNumAtoms();
        long pairs = 0;
        for (int i = 0; i < natom; ++i) pairs += geometry->getNumNeighbors(i);

        std::vector<real> energies(natom), forces(3 * natom);
        const int calls = std::max(3, (int) (5.0e6 / (double) std::max(pairs, 1L)));
        double best = 1e30;
        for (int repeat = 0; repeat < 5; ++repeat)
        {
            const double t0 = now();
            for (int c = 0; c < calls; ++c)
            {
                pot.energyAndForceOfPotential(geometry.get(), energies.data(), forces.data());
            }
            best = std::min(best, (now() - t0) / calls);
        }
        printf("%8d %10ld %12.4f %14.2f\n", natom, pairs, 1e3 * best, 1e9 * best / (double) pairs);
        fflush(stdout);
    }

    mympi_end();
    return 0;
}
