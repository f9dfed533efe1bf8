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
// Every other command is LAMMPS's own. One process only; potentials with
// charges (pair_style nnp/coul/long) and with a classical or ReaxFF
// reference are refused with a message.

#include "LammpsLayer.h"
#include "PotentialEvaluator.h"

namespace
{

class NnpModel : public ForceModel
{
public:
    explicit NnpModel(const std::string& fileName) : evaluator(fileName.c_str()) {}

    double cutoff() const override { return this->evaluator.getCutoff(); }

    int elementIndex(const std::string& label) const override { return this->evaluator.elementIndex(label.c_str()); }

    void compute(const double* lattice, int numAtoms, const int* elements, const double* positions, double* energy,
                 double* forces, double* virial) override
    {
        this->evaluator.evaluate(lattice, numAtoms, elements, positions, energy, forces, virial);
    }

private:
    PotentialEvaluator evaluator;
};

std::unique_ptr<ForceModel> loadNnp(const std::string& fileName)
{
    return std::unique_ptr<ForceModel>(new NnpModel(fileName));
}

}

int main(int argc, char** argv)
{
    LammpsLayer layer(loadNnp);
    return layer.run(argc, argv);
}
