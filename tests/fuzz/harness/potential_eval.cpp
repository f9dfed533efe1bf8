// Reads the potential file of the working directory (the first argument, by
// default "ffield.kirun") with the potential evaluator and evaluates it on the
// configurations of a data file (the second argument, by default
// "kirun.test"), by element labels, as a molecular-dynamics program calls it.
// Prints per configuration, in the order the data set holds them (the reader
// shuffles them):
//   config N E_ref/N E      (reference and evaluated energies, eV)
//   N lines "fx fy fz"      (eV/Angstrom)
//   virial xx yy zz xy xz yz (eV)
// Exits 0, or 1 through the failure path.
#include "Common.h"
#include "GeometrySet.h"
#include "MyMPI.h"
#include "PotentialEvaluator.h"

#include <vector>

int main(int argc, char** argv)
{
    mympi_start(argc, argv);

    const char* fileNamePotential = argc > 1 ? argv[1] : "ffield.kirun";
    const char* fileNameData = argc > 2 ? argv[2] : "kirun.test";

    PotentialEvaluator* evaluator = new PotentialEvaluator(fileNamePotential);

    GeometrySet* set = new GeometrySet();
    set->readGeometrySet(fileNameData, false);

    for (int igeom = 0; igeom < set->getNumGeometries(); ++igeom)
    {
        const Geometry* geometry = set->getGeometry(igeom);
        const int natom = geometry->getNumAtoms();

        double lattice[9];
        for (int k = 0; k < 9; ++k)
        {
            lattice[k] = (double) geometry->getLattice()[k];
        }

        std::vector<const char*> labels(natom);
        std::vector<double> positions(3 * (size_t) natom);
        for (int iatom = 0; iatom < natom; ++iatom)
        {
            labels[iatom] = set->getElementName(geometry->getElement(iatom));
            for (int k = 0; k < 3; ++k)
            {
                positions[3 * iatom + k] = (double) geometry->getCoord(iatom)[k];
            }
        }

        double energy = 0.0;
        double virial[6];
        std::vector<double> forces(3 * (size_t) natom);
        evaluator->evaluate(lattice, natom, labels.data(), positions.data(), &energy, forces.data(), virial);

        printf("config %d %.17g %.17g\n", natom, geometry->doubleTotEnergy() / natom, energy);
        for (int iatom = 0; iatom < natom; ++iatom)
        {
            printf("%.17g %.17g %.17g\n", forces[3 * iatom], forces[3 * iatom + 1], forces[3 * iatom + 2]);
        }
        printf("virial %.17g %.17g %.17g %.17g %.17g %.17g\n", virial[0], virial[1], virial[2], virial[3], virial[4],
               virial[5]);
    }

    delete set;
    delete evaluator;

    mympi_end();
    return 0;
}
