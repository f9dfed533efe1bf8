#ifndef GEOMETRY_H_
#define GEOMETRY_H_

#include "Common.h"

#include <array>
#include <vector>

// One neighbour of an atom: the neighbour's atom index, then how many times
// the cell vectors a, b and c are added to its position to reach the image.
typedef std::array<int, 4> NeighborEntry;

// Coulomb constant in eV * Angstrom: twice the Rydberg energy times the Bohr
// radius, with the values of the data-file conversion.
#define COULOMB_CONSTANT ((real) 14.39964415316231)

// One periodic atomic configuration: cell, atoms with their reference data,
// and the full periodic neighbour lists of every atom.
class Geometry
{
public:
    Geometry(const real* lattice, int numAtoms, bool withKIRUN);
    virtual ~Geometry();

    Geometry(const Geometry&) = delete;
    Geometry& operator=(const Geometry&) = delete;

    void setAtom(int iatom, int element, int atomNum,
                 real x, real y, real z, real fx, real fy, real fz,
                 double energy, real charge);

    // Inverse cell, wrapping, neighbour lists (cutoff > 0) and, with charges,
    // the damped short-range Coulomb term. Called once on a filled geometry.
    void haveSetAtoms(real cutoff, bool withCharge);

    // Wraps the atoms and builds the neighbour lists again after they moved;
    // the lists keep their storage, so that a geometry moved step by step
    // allocates only when an atom has more neighbours than before.
    void updateAtoms(real cutoff);
    void updateNeighbors(real cutoff);
    void clearNeighbors();

    // A new cell (rows a, b, c) with its inverse; the atoms are not moved.
    void setLattice(const real* lattice);

    static void calcInvLattice(Geometry* obj);
    static void packAtomsIntoCell(Geometry* obj);
    static void createNeighbors(Geometry* obj, real cutoff);
    static void removeShortCoulomb(Geometry* obj, real cutoff);

    // Moves one configuration from rank 0 to rank dstRank (tags 10 id .. 10 id + 9).
    static Geometry* transfer(const Geometry* srcGeometry, int dstRank, int id);

    int getNumAtoms() const { return numAtoms; }
    const real* getLattice() const { return lattice; }
    const real* getInvLattice() const { return invLattice; }

    int getElement(int i) const { return elements[i]; }
    int getAtomNum(int i) const { return atomNums[i]; }

    real getX(int i) const { return coords[3 * i + 0]; }
    real getY(int i) const { return coords[3 * i + 1]; }
    real getZ(int i) const { return coords[3 * i + 2]; }
    const real* getCoord(int i) const { return &coords[3 * i]; }

    real getFx(int i) const { return forces[3 * i + 0]; }
    real getFy(int i) const { return forces[3 * i + 1]; }
    real getFz(int i) const { return forces[3 * i + 2]; }
    const real* getForce(int i) const { return &forces[3 * i]; }

    real getEnergy(int i) const { return (real) energies[i]; }
    double doubleEnergy(int i) const { return energies[i]; }
    real getTotEnergy() const { return (real) totEnergy; }
    double doubleTotEnergy() const { return totEnergy; }

    real getCharge(int i) const { return charges[i]; }

    int getNumNeighbors(int i) const { return numNeighbors[i]; }
    const NeighborEntry* getNeighbors(int i) const
    {
        return numNeighbors[i] > 0 ? neighbors[i].data() : nullptr;
    }

    bool isWithKIRUN() const { return withKIRUN; }

    void setElement(int i, int element) { elements[i] = element; }
    void setAtomNum(int i, int atomNum) { atomNums[i] = atomNum; }
    void setCoord(int i, int k, real value) { coords[3 * i + k] = value; }

    void setForce(int i, real fx, real fy, real fz)
    {
        forces[3 * i + 0] = fx;
        forces[3 * i + 1] = fy;
        forces[3 * i + 2] = fz;
    }

    void addForce(int i, real fx, real fy, real fz)
    {
        forces[3 * i + 0] += fx;
        forces[3 * i + 1] += fy;
        forces[3 * i + 2] += fz;
    }

    void setEnergy(int i, double energy) { energies[i] = energy; }
    void addEnergy(int i, double energy) { energies[i] += energy; }
    void setTotEnergy(double energy) { totEnergy = energy; }
    void addTotEnergy(double energy) { totEnergy += energy; }

private:
    real lattice[9];
    real invLattice[9];
    int numAtoms;
    bool withKIRUN;
    double totEnergy;

    std::vector<int> elements;
    std::vector<int> atomNums;
    std::vector<real> coords;
    std::vector<real> forces;
    std::vector<double> energies;
    std::vector<real> charges;

    // One list per atom; an atom without neighbours holds an empty list
    // without storage.
    std::vector<std::vector<NeighborEntry>> neighbors;
    std::vector<int> numNeighbors;
};

#endif
