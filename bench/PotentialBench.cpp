// The potential evaluator as a molecular-dynamics program calls it: one
// configuration evaluated once per step from ffield.kirun.
//
//   potential_bench FFIELD DATA_FILE TIMES CALLS THREADS
//     the first configuration of DATA_FILE repeated TIMES times along its
//     first cell vector, evaluated CALLS times with energies and forces and
//     CALLS times with the virial as well, on THREADS threads. The atoms
//     move a little from call to call. The two kinds of call alternate in
//     rounds of a tenth of CALLS each, so that both see the same machine;
//     each takes the median of its rounds.
//
// Prints one line of key=value pairs on standard output for bench/potential:
// atoms, calls, threads, us_per_atom (energies and forces), us_per_atom_virial
// (with the virial), allocations (made by the timed calls).
#include "Common.h"
#include "CountedNew.h"
#include "GeometrySet.h"
#include "MyMPI.h"
#include "PotentialEvaluator.h"
#include "Supercell.h"

#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

static double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace
{

struct Step
{
    std::vector<double> lattice;
    std::vector<int> elements;
    std::vector<double> positions;
    std::vector<double> forces;
    double virial[6];
};

// The median of the values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

}

int main(int argc, char** argv)
{
    mympi_start(argc, argv);

    if (argc < 6)
    {
        fprintf(stderr, "usage: potential_bench FFIELD DATA_FILE TIMES CALLS THREADS\n");
        mympi_end();
        return 1;
    }

    const int times = std::max(1, atoi(argv[3]));
    const int calls = std::max(10, atoi(argv[4]));
    const int threads = std::max(1, atoi(argv[5]));
    // as the programs set them; the OpenMP build of OpenBLAS sets the OpenMP
    // count too
    openblas_set_num_threads(threads);
    omp_set_num_threads(threads);
    omp_set_max_active_levels(1);

    std::unique_ptr<PotentialEvaluator> evaluator(new PotentialEvaluator(argv[1]));

    GeometrySet set;
    set.readFirstGeometry(argv[2], false);
    std::unique_ptr<Geometry> geometry(supercell(set.getGeometry(0), times));
    const int natom = geometry->getNumAtoms();

    Step step;
    step.lattice.assign(geometry->getLattice(), geometry->getLattice() + 9);
    step.forces.resize(3 * (size_t) natom);
    for (int iatom = 0; iatom < natom; ++iatom)
    {
        step.elements.push_back(evaluator->elementIndex(set.getElementName(geometry->getElement(iatom))));
        step.positions.insert(step.positions.end(), geometry->getCoord(iatom), geometry->getCoord(iatom) + 3);
    }
    const std::vector<double> start = step.positions;

    int count = 0;
    auto call = [&](bool withVirial) {
        // a small displacement that changes from call to call
        const double shift = 1.0e-3 * (double) (count++ % 7 - 3);
        for (size_t k = 0; k < step.positions.size(); ++k)
        {
            step.positions[k] = start[k] + shift * ((double) (k % 5) - 2.0);
        }
        double energy = 0.0;
        evaluator->evaluate(step.lattice.data(), natom, step.elements.data(), step.positions.data(), &energy,
                            step.forces.data(), withVirial ? step.virial : nullptr);
    };

    // the first calls make the work arrays, for every displacement
    for (int k = 0; k < 14; ++k)
    {
        call(k % 2 == 1);
    }

    const int rounds = 10;
    const int perRound = calls / rounds;
    std::vector<double> plain, virial;
    plain.reserve(rounds);
    virial.reserve(rounds);
    const long before = counted_allocations();
    for (int round = 0; round < rounds; ++round)
    {
        for (int kind = 0; kind < 2; ++kind)
        {
            const double t0 = now();
            for (int k = 0; k < perRound; ++k)
            {
                call(kind == 1);
            }
            (kind == 0 ? plain : virial).push_back((now() - t0) / perRound / natom * 1.0e6);
        }
    }
    const long allocations = counted_allocations() - before;

    printf("atoms=%d calls=%d threads=%d us_per_atom=%.4f us_per_atom_virial=%.4f allocations=%ld\n", natom,
           rounds * perRound, threads, median(plain), median(virial), allocations);

    evaluator.reset();
    mympi_end();
    return 0;
}
