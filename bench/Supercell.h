// A configuration repeated along its first cell vector, for the benchmarks
// that time one configuration at growing sizes.
#ifndef SUPERCELL_H_
#define SUPERCELL_H_

#include "Geometry.h"

// A copy of the geometry repeated `times` times along its first cell vector
// (no forces, energies or charges).
inline Geometry* supercell(const Geometry* geometry, int times)
{
    const real* l = geometry->getLattice();
    real lattice[9];
    for (int k = 0; k < 9; ++k)
    {
        lattice[k] = k < 3 ? l[k] * (real) times : l[k];
    }
    const int natom = geometry->getNumAtoms();
    Geometry* result = new Geometry(lattice, natom * times, geometry->isWithKIRUN());
    for (int t = 0; t < times; ++t)
    {
        for (int i = 0; i < natom; ++i)
        {
            const real* r = geometry->getCoord(i);
            result->setAtom(t * natom + i, geometry->getElement(i), geometry->getAtomNum(i),
                            r[0] + t * l[0], r[1] + t * l[1], r[2] + t * l[2], 0, 0, 0, 0.0, 0);
        }
    }
    return result;
}

#endif
