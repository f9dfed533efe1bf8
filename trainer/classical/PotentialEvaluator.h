#ifndef POTENTIALEVALUATOR_H_
#define POTENTIALEVALUATOR_H_

#include "Common.h"
#include "GeometryEvaluator.h"
#include "Geometry.h"
#include "GeometrySet.h"
#include "NNArch.h"
#include "PotentialFile.h"
#include "Property.h"
#include "ReferenceEvaluator.h"

#include <memory>
#include <vector>

// Energy, forces and virial of one configuration from a potential file
// (ffield.kirun), for programs that drive molecular dynamics with it.
//
// The potential is read once, at construction: the networks and, when the
// training removed one, the reference potential of the file (the pair
// potential's lines or the ReaxFF parameters), which every result includes.
// Each evaluate call takes the whole configuration: the cell, the element of
// every atom and the positions (atoms may lie anywhere, they are wrapped into
// the cell). It uses every thread of the process and gives the same numbers
// at any thread count. After the first call, a call allocates nothing unless
// the configuration needs more room than any before (more atoms, other
// elements in the atom order, or an atom with more neighbours than its rows
// have room for).
//
// Units and conventions:
// - lattice: 9 values, the cell vectors a, b, c as rows (a = lattice[0..2]),
//   Angstrom; any cell of non-zero volume (a general triclinic one included).
// - positions: 3 values per atom, x y z, Angstrom.
// - energy: the absolute total energy, eV (the networks' atomic energies
//   with the element means of the training data, and the reference).
// - forces: 3 values per atom, eV/Angstrom.
// - virial: 6 values in the order xx, yy, zz, xy, xz, yz, eV: W = -dE/de
//   for a strain e of cell and positions (r -> r (1 + e), rows), so that the
//   pressure is (N k T + (W_xx + W_yy + W_zz) / 3) / V. The network's part
//   is - sum over atoms i and their neighbour entries j (image n) of
//   (r_j + n L - r_i) (x) dE_i/dr_j; the reference's is the sum over its
//   pairs of -(dE/dr) d (x) d / r (both of its potentials depend on the
//   positions through pair distances alone).
// - atom energies: each atom's energy (eV), summing to the energy: its
//   network energy and its share of the reference (half of each pair energy
//   of the pair potential; the ReaxFF energy of the atom as its terms give
//   it: lone-pair and coordination energies, halves of bond and van der
//   Waals energies).
// - atom virials: 6 values per atom, same order, summing to the virial: the
//   term of each neighbour entry j of atom i is shared evenly by i and j (for
//   a pair potential the usual half of each pair), the off-diagonal
//   components of the network's part made symmetric; each pair term of the
//   reference is shared evenly by its two atoms.
//
// Potentials with atomic charges cannot be evaluated yet: construction stops
// for them. One process only.
class PotentialEvaluator
{
public:
    explicit PotentialEvaluator(const char* fileName);
    // the potential from a file read by the caller
    explicit PotentialEvaluator(const PotentialFile& potential);
    virtual ~PotentialEvaluator();

    PotentialEvaluator(const PotentialEvaluator&) = delete;
    PotentialEvaluator& operator=(const PotentialEvaluator&) = delete;

    // the elements of the potential, in its order
    int getNumElements() const { return this->elementTable.getNumElements(); }
    const char* getElementName(int ielem) const { return this->elementTable.getElementName(ielem); }
    int getElementAtomNum(int ielem) const { return this->elementTable.getElementANum(ielem); }

    // Index of an element label (exact match); stops for a label that the
    // potential lacks.
    int elementIndex(const char* label) const;

    // No interaction reaches further (Angstrom): the cut-off radius of the
    // descriptors, or of the reference potential when that is longer.
    double getCutoff() const;

    // elements: index of every atom's element (elementIndex). forces and
    // virial may be null when they are not wanted.
    void evaluate(const double* lattice, int numAtoms, const int* elements, const double* positions,
                  double* energy, double* forces, double* virial);

    // The same with every atom's share of the energy (numAtoms values) and
    // of the virial (6 per atom); any of the outputs but energy may be null.
    void evaluate(const double* lattice, int numAtoms, const int* elements, const double* positions,
                  double* energy, double* forces, double* virial, double* atomEnergies, double* atomVirials);

    // The same with every atom's element label, mapped on each call.
    void evaluate(const double* lattice, int numAtoms, const char* const* labels, const double* positions,
                  double* energy, double* forces, double* virial);

private:
    std::string fileName;
    Property property;
    GeometrySet elementTable;
    std::unique_ptr<NNArch> arch;
    std::unique_ptr<ReferenceEvaluator> reference;
    std::unique_ptr<GeometryEvaluator> path;

    // the configuration of the calls
    std::unique_ptr<Geometry> geometry;

    std::vector<int> labelElements;

    void load(const PotentialFile& potential);
    void placeAtoms(const double* lattice, int numAtoms, const int* elements, const double* positions);
};

#endif
