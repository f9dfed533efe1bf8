#ifndef NNMETROPOLIS_H_
#define NNMETROPOLIS_H_

#include "Common.h"
#include "Property.h"
#include "GeometrySet.h"
#include "GeometryEvaluator.h"
#include "ReferenceEvaluator.h"

#include <array>
#include <functional>
#include <memory>
#include <vector>

// The starting geometry handed from rank 0 to every rank: one configuration
// in the layout of the data files, lengths in bohr.
#define FILE_NAME_METRO_GEOM ".metropolis.geom"

// Label of the vacancy sites in the GEOMETRY and SWAPPING cards.
#define VACANCY_LABEL "X"

// Outputs of the sampler: structure cards dft_geom/geom.N (N = 1, 2, ...
// over all ranks) and one trajectory movie/metro_<rank + 1>.xyz per rank.
#define DIR_NAME_GEOMS "dft_geom"
#define DIR_NAME_MOVIE "movie"

class NNArch;

// Metropolis Monte Carlo with a trained potential, on the settings file
// kirun.metro: keys, then a GEOMETRY card (the starting geometry, with fixed
// atoms and vacancy sites) and an optional SWAPPING card (pairs of labels
// whose atoms may exchange places). Rank 0 reads the file and writes the
// starting geometry to FILE_NAME_METRO_GEOM; shareMetropolis makes every
// rank equal. performMonteCarlo then runs one Metropolis chain per rank on
// that geometry, with the trained potential, and keeps the configurations
// whose environments the training data does not cover.
class NNMetropolis
{
public:
    // An element label of the cards: at most ELEMENT_NAME_MAX characters.
    typedef std::array<char, ELEMENT_NAME_SIZE> Label;

    NNMetropolis(const Property* property);
    virtual ~NNMetropolis();

    NNMetropolis(const NNMetropolis&) = delete;
    NNMetropolis& operator=(const NNMetropolis&) = delete;

    // Rank 0: the settings file (written from the template first when it does
    // not exist), its labels resolved against the network's elements of the
    // histogram file, the starting geometry written, the settings reported.
    void readMetropolis(const char* fileNameMetro, const char* fileNameTrain, const char* fileNameGdist);

    // Writes the template, with a GEOMETRY card from the first configuration
    // of the training file; with replace false an existing file is kept.
    void templateMetropolis(const char* fileNameMetro, const char* fileNameTrain, bool replace);

    // Collective: every rank takes rank 0's settings.
    void shareMetropolis();

    // Rank 0 prints the settings.
    void showMetropolis() const;

    // Per swapping pair, the label index of each side, or -1 for the vacancy
    // sites; natomList gives the number of mobile atoms of every label.
    std::vector<std::array<int, 2>> resolveSwappingElems(const int* natomList) const;

    // Collective: the sampling run, one chain per rank, with the stored
    // network, the reference-potential file and the descriptor histograms.
    void performMonteCarlo(const char* fileNameData, const char* fileNameClass, const char* fileNameGdist);

    // Exchanges the positions of two sites, each an atom of the geometry or
    // (isVoidAtom) a vacancy site; applied twice it restores the state.
    void swapElements(Geometry* geometry, bool isVoidAtom1, bool isVoidAtom2, int swapAtom1, int swapAtom2);

    // An energy in a field of 7 characters (str holds 8).
    void stringOfEnergy(char* str, real energy) const;

    // Collective: the output directories, without the structure files of an
    // earlier run.
    void mkdirForGeometries() const;

    // The structure file number igeom + 1 and a frame of this rank's
    // trajectory (emptied first when igeom is below 1); false when the file
    // cannot be written.
    bool writeCurrentGeometry(const Geometry* geometry, int igeom) const;
    bool writeMovieOfGeometry(const Geometry* geometry, int igeom) const;

    // Wall times of the move loop of the last run on this rank, in seconds,
    // for benchmarks.
    struct RunTimes
    {
        int    steps;        // moves tried
        double loop;         // the whole move loop
        double moves;        // moves, undos and neighbour lists
        double descriptors;  // descriptors and their scaling
        double passes;       // network passes
        double unknown;      // the unknown-environment test
        double output;       // the flag sum, files and progress lines
    };
    const RunTimes& getRunTimes() const { return runTimes; }

    int getNumAtoms() const { return numAtoms; }
    const std::vector<int>& getAtomFixeds() const { return atomFixeds; }
    const std::vector<int>& getAtomSubElems() const { return atomSubElems; }
    int getNumSubElems() const { return numSubElems; }
    const std::vector<Label>& getSubElemNames() const { return subElemNames; }
    int getNumVoidAtoms() const { return numVoidAtoms; }
    const std::vector<real>& getVoidAtoms() const { return voidAtoms; }
    int getNumSwapElems() const { return numSwapElems; }
    const std::vector<std::array<Label, 2>>& getSwapElemNames() const { return swapElemNames; }
    const std::vector<real>& getSwapElemTemps() const { return swapElemTemps; }

    int  getMaxSteps()       const { return maxSteps; }
    int  getNumGeoms()       const { return numGeoms; }
    int  getUnknownGeoms()   const { return unknownGeoms; }
    int  getWithShift()      const { return withShift; }
    int  getShiftInit()      const { return shiftInit; }
    real getShiftCoord()     const { return shiftCoord; }
    real getShiftCoordInit() const { return shiftCoordInit; }
    real getTemperature()    const { return temperature; }
    real getUpperEnergy()    const { return upperEnergy; }
    real getLowerEnergy()    const { return lowerEnergy; }

private:
    const Property* property;  // borrowed

    // The data set of this rank's starting geometry, made by the sampler.
    std::unique_ptr<GeometrySet> geometrySet;

    // The real atoms of the GEOMETRY card, in card order.
    int numAtoms;
    std::vector<int> atomFixeds;    // 1: fixed, 0: mobile
    std::vector<int> atomSubElems;  // index into subElemNames

    // The distinct labels of the real atoms, in order of first appearance.
    int numSubElems;
    std::vector<Label> subElemNames;

    // The vacancy sites, x y z in Angstrom.
    int numVoidAtoms;
    std::vector<real> voidAtoms;

    // The longest lattice vector of the GEOMETRY card, in Angstrom (0 before
    // the card): the bound of the displacement lengths.
    real cellLength;

    // The swapping pairs with their temperatures (K; 0 or below: none).
    int numSwapElems;
    std::vector<std::array<Label, 2>> swapElemNames;
    std::vector<real> swapElemTemps;

    int  maxSteps;
    int  numGeoms;
    int  unknownGeoms;
    int  withShift;
    int  shiftInit;
    real shiftCoord;
    real shiftCoordInit;
    real temperature;
    real upperEnergy;
    real lowerEnergy;

    void readKeyMetropolis(char** tokens, int numTokens, const char* fileNameMetro);
    void readGeometryMetropolis(FILE* fp, const char* fileNameMetro, const char* fileNameGdist);
    void readSwappingMetropolis(FILE* fp, const char* fileNameMetro);
    std::vector<Label> readElementNamesOfGdist(const char* fileNameGdist) const;

    void writeGeometryMetropolis(FILE* fp, const GeometrySet* trainingSet) const;
    void writeInitialGeometry(const real* lattice, const std::vector<real>& coords,
                              const std::vector<Label>& elemNames) const;

    // Writes a file through a temporary one; false when it cannot be written
    // (nothing of it is left then).
    static bool writeAtomically(const char* fileName, const std::function<void(FILE*)>& write);
    static void writeFileAtomically(const char* fileName, const std::function<void(FILE*)>& write);

    // The working data of one chain.
    struct Chain
    {
        Geometry* geometry;  // of geometrySet, moved in place
        real rcut;

        std::vector<int> iatomMobile;              // mobile atoms, ascending
        std::vector<int> natomList;                // per label: mobile atoms
        std::vector<std::vector<int>> iatomList;   // per label: their indices
        std::vector<std::array<int, 2>> swapElems; // per pair: label or -1 (vacancy)

        // The reference potential of the training run, when it had one (its
        // total energy joins the network's), and the evaluation of the
        // chain's geometry, which stays the model's batch between the steps.
        std::unique_ptr<ReferenceEvaluator> reference;
        std::unique_ptr<GeometryEvaluator> evaluator;

        // The move of the current step (-1: a displacement, else the pair)
        // with the sites it changed and their old positions, for the undo.
        int  iswapCurrent;
        bool isVoid[2];
        int  site[2];
        real savedCoords[6];
    };

    RunTimes runTimes;

    void readInitialGeometry();
    NNArch* restorePotential(const char* fileNameData, const char* fileNameClass, const char* fileNameGdist,
                             Chain* chain);
    void prepareChain(Chain* chain);
    void shiftInitialCoords(Chain* chain);
    void proposeMove(Chain* chain);
    void undoMove(Chain* chain);
    real evaluateEnergy(Chain* chain);

    // Collective: an energy that is not finite on any rank's chain stops the
    // run on every rank, named by rank 0 (the network's first, then the
    // reference potential's, then their sum).
    void stopOnNonFiniteEnergy(const Chain& chain) const;
    bool testMetropolis(real energyDelta, int iswap, real* probability) const;
    int writeCollectedStates(bool collected, int numNewGeoms, int* numFrames, const Geometry* geometry,
                             std::vector<int>& printings) const;
    void stopOnFailedOutputs(int failure, std::vector<int>& flags) const;

    // Tests reach the private state through this.
    friend struct NNMetropolisTestAccess;
};

#endif
