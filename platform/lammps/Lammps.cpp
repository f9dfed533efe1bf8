// lammps: Debian's LAMMPS with the pair style nnp of the trainer's potential
// files (ffield.kirun), run as LAMMPS is:
//
//     lammps < inp.lammps > out.lammps
//     lammps -in inp.lammps -log none
//
// The input may use
//
//     pair_style nnp
//     pair_coeff * * ffield.kirun Si C
//
// (one element label per atom type, in type order); the layer evaluates the
// energy, forces and virial with the trainer's own model code in double
// precision, on every thread of the process (OMP_NUM_THREADS when set).
// A potential trained with a classical or ReaxFF reference removed from its
// data has the reference added back, as the file carries it. Every other
// command is LAMMPS's own; compute pe/atom and stress/atom get each atom's
// share of the energy and the virial, the reference's included. One process
// only; potentials with charges (pair_style nnp/coul/long) are refused with a
// message.

#include "LammpsLayer.h"
#include "PotentialEvaluator.h"
#include "PotentialFile.h"

namespace
{

class NnpModel : public ForceModel
{
public:
    explicit NnpModel(const PotentialFile& potential) : evaluator(potential)
    {
    }

    double cutoff() const override { return this->evaluator.getCutoff(); }

    int elementIndex(const std::string& label) const override { return this->evaluator.elementIndex(label.c_str()); }

    void compute(const double* lattice, int numAtoms, const int* elements, const double* positions, double* energy,
                 double* forces, double* virial, double* atomEnergies, double* atomVirials) override
    {
        this->evaluator.evaluate(lattice, numAtoms, elements, positions, energy, forces, virial, atomEnergies,
                                 atomVirials);
    }

private:
    PotentialEvaluator evaluator;
};

std::unique_ptr<ForceModel> loadNnp(const std::string& fileName)
{
    const PotentialFile potential(fileName.c_str());
    return std::unique_ptr<ForceModel>(new NnpModel(potential));
}

}

int main(int argc, char** argv)
{
    LammpsLayer layer(loadNnp);
    return layer.run(argc, argv);
}
