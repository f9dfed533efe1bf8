#ifndef REAXPOT_H_
#define REAXPOT_H_

#include "Common.h"
#include "Geometry.h"
#include "ReaxParam.h"

#include <memory>
#include <vector>

// kcal/mol to eV, applied (with the mixing rate) to every output.
#define REAX_KCAL_TO_EV 0.0433641

// The energy terms of an evaluation. Every evaluation includes all of them
// unless a check selects fewer (ReaxPot::selectTerms).
enum ReaxTerm
{
    REAX_TERM_BOND = 1,
    REAX_TERM_LONE_PAIR = 2,
    REAX_TERM_OVER_COORD = 4,
    REAX_TERM_UNDER_COORD = 8,
    REAX_TERM_VDW = 16,
    REAX_TERM_ALL = 31,
};

// Smooth lone-pair number N(x) of an atom with deviation x from its
// valence-electron count: a smoothed staircase, zero for -r1 <= x < r1,
// blended in by a seventh-order taper over r1 <= |x| < r2. Writes dN/dx.
double reax_lone_pair_number(double x, double r1, double r2, double lambda, double* dN);

// Bond energy (kcal/mol) of one bond from its corrected total, pi and
// double-pi bond orders, with the derivatives by the three of them (taken as
// independent) in dEdBO. A sigma part below zero gives a zero power term.
double reax_bond_energy(double BO, double BOpi, double BOpipi,
                        double De_sigma, double De_pi, double De_pipi, double p_be1, double p_be2,
                        double* dEdBO);

// A reduced ReaxFF potential: bond energy, lone-pair energy, over- and
// under-coordination energies, and van der Waals energy with optional
// shielding and inner wall; no Coulomb, angle, torsion or hydrogen-bond
// terms. Used as a reference potential through three operations: removal
// from a configuration's reference data, total energy, and per-atom energies
// with forces, all in eV times the mixing rate.
//
// Only atoms whose element the parameter file lists take part; the others
// neither receive nor exert anything. Internals are double precision; only
// forces handed back are of type real.
//
// An object keeps working arrays for the configuration in hand and is not
// safe for concurrent use: give every thread its own. The parameters are
// read-only once read, so threads may share one parsed set (the second
// constructor) instead of reading the file each.
class ReaxPot
{
public:
    // Reads the parameter file; rcut is the bond cut-off (5 A when not
    // positive). Any error in the file stops the program.
    ReaxPot(real rcut, real mixingRate, const char* fileName);

    // Uses a parameter set that is already read (shared, never changed).
    ReaxPot(std::shared_ptr<const ReaxParam> param, real mixingRate);

    virtual ~ReaxPot();

    ReaxPot(const ReaxPot&) = delete;
    ReaxPot& operator=(const ReaxPot&) = delete;

    // Subtracts the energies and forces of the potential from the
    // configuration's per-atom reference energies, forces and total energy.
    // Positions, elements and neighbour lists stay as they are. Returns null,
    // or, removing nothing, the name of what is not finite (ENERGY_NAME or
    // FORCE_NAME) in double or in the build's precision.
    const char* removePotentialFrom(Geometry* geometry);

    // Total energy of the potential; 0 for null or without listed atoms.
    // A value that is not finite is returned for the caller to judge.
    real totalEnergyOfPotential(const Geometry* geometry);

    // Per-atom energies (one per atom) and forces (x, y, z per atom) of the
    // potential, zero for atoms of unlisted elements; returns the total.
    // A null configuration gives 0 and writes nothing. Results that are not
    // finite stop the run with their name.
    real energyAndForceOfPotential(const Geometry* geometry, real* energy, real* force);

    // Per-atom energies (eV) and forces (eV/A, x y z per atom), zero for
    // atoms of unlisted elements, and with atomVirial (when not null) each
    // atom's share of the virial W = -dE/de (eV; a strain e of cell and
    // positions, r -> r (1 + e)), 6 per atom in the order xx yy zz xy xz yz.
    // Every term depends on the positions through the distances of pairs
    // alone, so W is the sum over the pairs of -(dE/dr) d (x) d / r; each
    // atom of a pair takes half of its term. Returns the total (eV). A null
    // configuration gives 0 and writes nothing.
    double energyForceAndVirialOfPotential(const Geometry* geometry, double* energy, double* force,
                                           double* atomVirial);

    static constexpr const char* ENERGY_NAME = "energy of ReaxFF potential";
    static constexpr const char* FORCE_NAME = "force of ReaxFF potential";

    const ReaxParam* getParam() const { return this->param.get(); }

    // For checks of single terms: the evaluations include only the terms
    // given (a combination of ReaxTerm values).
    void selectTerms(int terms) { this->terms = terms; }

    // For checks: the working atoms of the last evaluation (the listed atoms
    // of the configuration, in its order) and their corrected deviations from
    // the valence-electron count.
    int getNumWorkAtoms() const { return this->numAtoms; }
    double getDeltaE(int iatom) const { return this->Deltas_e[iatom]; }

private:
    // Values of one pair of elements for the bond-order terms.
    struct BondType
    {
        bool listed;          // the bond section has the pair
        bool withSigma;
        bool withPi;
        bool withPipi;
        bool overCorr;        // over-coordination correction of bond orders
        bool v13Corr;         // 1-3 correction of bond orders
        double p_bo1, p_bo2, p_bo3, p_bo4, p_bo5, p_bo6;
        double logR_sigma, logR_pi, logR_pipi;
        double De_sigma, De_pi, De_pipi;
        double p_be1, p_be2;
        double p_boc3, p_boc4, p_boc5;
        double overDe;        // p_over1 De_sigma
    };

    // Values of one pair of elements for the van der Waals term.
    struct VdwType
    {
        double D;
        double alpha;
        double invR;          // 1 / r_vdw
        double gShield;       // (1 / gammaw)^p_vdw
        double core2;         // p_core2
        double core3;         // p_core3
        double core31;        // p_core3 / p_core1
    };

    // A pair of working atoms within the cut-off, listed once: the vector
    // from atom i to the image of atom j, and its squared length.
    struct Pair
    {
        int i;
        int j;
        double rr;
        double dx;
        double dy;
        double dz;
    };

    // An image of a working atom in the binning table of the neighbour search.
    struct BinImage
    {
        double x;
        double y;
        double z;
        int atom;
        long long order;      // atom, then lexicographic index of the shift
    };

    std::shared_ptr<const ReaxParam> param;
    double mixingRate;
    int terms;

    int numElems;
    std::vector<BondType> bondTypes;   // [I numElems + J]
    std::vector<VdwType> vdwTypes;     // [I numElems + J]

    // The working geometry: the listed atoms of the configuration, wrapped
    // into its cell, with their element in the parameter set and their index
    // in the configuration.
    int numAtoms;
    double lattice[9];
    double invLattice[9];
    double volume;                     // A^3
    std::vector<int> geometryMap;
    std::vector<int> elements;
    std::vector<double> positions;     // x, y, z per atom

    // Pairs within the larger cut-off, each once, and those within the bond
    // cut-off (indices into pairs); the first numPairs and numBondPairs
    // entries are in use.
    std::vector<Pair> pairs;
    size_t numPairs;
    std::vector<int> bondPairs;
    size_t numBondPairs;

    // Neighbour-search work.
    std::vector<BinImage> images;
    std::vector<int> imageBins;
    std::vector<BinImage> binnedImages;
    std::vector<int> binStarts;
    std::vector<int> binFill;

    // Bonds: pairs whose uncorrected bond order reaches the cut; each bond
    // once, shared by the records of both its atoms. Per-bond arrays hold
    // their values at offsets 3b, 5b or 6b.
    int numBonds;
    std::vector<int> bondPair;         // index into pairs
    std::vector<int> bondType;         // index into bondTypes
    std::vector<double> bondLengths;
    std::vector<double> BOs_raw;       // sigma less the cut, pi, double pi
    std::vector<double> dBOdrs_raw;
    std::vector<double> BOs_corr;      // total, pi, double pi
    std::vector<double> dBOdBOs;       // 5 per bond
    std::vector<double> dBOdDeltas;    // 3 for atom i, then 3 for atom j
    std::vector<double> dEdBOs_raw;
    std::vector<double> dEdBOs_corr;

    // Per working atom.
    std::vector<double> Deltas_raw;
    std::vector<double> Deltas_corr;
    std::vector<double> Deltas_e;
    std::vector<double> Deltas_boc;    // Delta' + Val - Val_boc
    std::vector<double> n0lps;
    std::vector<double> nlps;
    std::vector<double> Slps;
    std::vector<double> Tlps;
    std::vector<double> dEdDeltas_raw;
    std::vector<double> dEdDeltas_corr;
    std::vector<double> dEdSlps;
    std::vector<double> dn0lpdDeltas;
    std::vector<double> dnlpdDeltas;
    std::vector<double> dTlpdDeltas;
    std::vector<double> overFactors;   // over-coordination factor of each atom
    std::vector<double> overSums;      // its sum of p_over1 De_sigma BO
    std::vector<double> overDerivs;    // 5 per atom (ReaxPotOverCoord.cpp)
    std::vector<double> exp1Deltas;    // exp(-p_boc1 Delta'), exp(-p_boc2 Delta')
    std::vector<double> exp2Deltas;
    std::vector<double> energies;      // kcal/mol
    std::vector<double> forces;        // kcal/mol/A, x, y, z per atom
    std::vector<double> virials;       // kcal/mol, 6 per atom, with withVirial

    // The evaluation in hand: with the virial; spread over the threads (a
    // configuration large enough, evaluated outside a parallel region).
    // Every sum into an atom is formed in the same order either way.
    bool withVirial;
    bool threaded;

    // Values of single pairs and bonds, computed apart (by the threads)
    // before they are summed into the atoms in pair order.
    std::vector<double> pairValues;    // van der Waals: energy, dE/dr / r
    std::vector<double> bondValues;    // uncorrected bond orders of candidates
    std::vector<double> bondEnergies;  // bond energy of each bond

    // Pairs found by each thread of the neighbour search, joined in order.
    struct ThreadPairs
    {
        std::vector<Pair> pairs;
        std::vector<int> bondPairs;    // into pairs of the thread
    };
    std::vector<ThreadPairs> threadPairs;
    std::vector<size_t> threadCounts;  // pairs and bond pairs of each thread

    void deriveTypes();

    bool setGeometry(const Geometry* geometry);
    void createNeighbors(double cutoff, double cutoffBond);

    double calculatePotential(bool withForce);

    // Adds -q d (x) d / 2 to the virials of the two atoms of a pair, of which
    // q d is the force on atom i.
    void addPairVirial(const Pair& pair, double q);

    void calculateBondOrder();
    void calculateBondOrderRaw();
    void calculateBondOrderCorr();
    void calculateLonePairNumber();
    void calculateLonePairNumberN();
    void calculateLonePairNumberS();
    void calculateBondEnergy();
    void calculateLonePairEnergy();
    void calculateOverCoordEnergy();
    void calculateBondOrderForce();
    void calculateBondOrderForce0();
    void calculateBondOrderForce1();
    void calculateBondOrderForce2();
    void calculateBondOrderForce3();
    void calculateBondOrderForce4();
    void calculateVanDerWaalsEnergy(bool withForce);

    template <bool SHIELDING, bool INNER_WALL, bool WITH_FORCE>
    void calculateVanDerWaalsPairs();

    double outputScale() const { return REAX_KCAL_TO_EV * this->mixingRate; }

    // The name of the first result that is not finite in double or once
    // scaled to the build's precision (the total, each atom's energy, with
    // withForce each force component), or null.
    const char* nonFiniteResult(double total, double scale, bool withForce) const;
};

#endif
