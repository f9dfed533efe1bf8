// The Metropolis sampler: one chain per rank on the starting geometry of
// kirun.metro with displacement and swap moves, the energy window, the test
// for unknown environments, the numbering of the collected structures across
// the ranks, and the sampler's output files.

#include "NNMetropolis.h"

#include "NNArch.h"
#include "MyMPI.h"
#include "Random.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

namespace
{

// 1 / kB in K/eV (kB = 8.61733326e-5 eV/K).
const real INV_BOLTZMANN = (real) 11604.518;

// An environment is unknown when a descriptor falls into a bin that no
// training atom of its element filled.
const int MAX_DIST_UNKNOWN = 1;

// Moves between two progress lines.
const int PROGRESS_STEPS = 10;

const char* const GEOM_PREFIX = "geom.";
const char* const MOVIE_PREFIX = "metro_";

// A stop that every rank meets at the same point: rank 0 reports it, the
// others wait for the abort.
[[noreturn]] void stopTogether(const char* message)
{
    if (!mympi_is_root())
    {
        mympi_wait();
    }
    stop_by_error(message);
}

// A uniform draw of 0 .. size - 1: u x size truncated, then limited.
int drawIndex(int size)
{
    const int index = (int) (random_real() * (real) size);
    return std::max(0, std::min(index, size - 1));
}

std::string geometryFileName(int igeom)
{
    char name[64];
    snprintf(name, sizeof(name), "%s/%s%d", DIR_NAME_GEOMS, GEOM_PREFIX, igeom + 1);
    return name;
}

std::string movieFileName(int rank)
{
    char name[64];
    snprintf(name, sizeof(name), "%s/%s%d.xyz", DIR_NAME_MOVIE, MOVIE_PREFIX, rank + 1);
    return name;
}

// Whether a file name is one of the structure files, "geom.N" with N = 1, 2,
// ... written in decimal without leading zeros.
bool isGeometryFileName(const char* name)
{
    const size_t prefix = strlen(GEOM_PREFIX);
    if (strncmp(name, GEOM_PREFIX, prefix) != 0)
    {
        return false;
    }
    const char* digits = name + prefix;
    const size_t length = strlen(digits);
    if (length < 1 || length > 10 || digits[0] < '1' || digits[0] > '9')
    {
        return false;
    }
    for (size_t i = 0; i < length; ++i)
    {
        if (digits[i] < '0' || digits[i] > '9')
        {
            return false;
        }
    }
    return strtoll(digits, nullptr, 10) <= INT_MAX;
}

void makeDirectory(const char* dirName)
{
    struct stat status;
    if (stat(dirName, &status) != 0 && mkdir(dirName, 0777) != 0)
    {
        stop_by_format("cannot make directory: %s", dirName);
    }
}

// Removes the structure files that an earlier run left in the directory, so
// that none of them is taken for one of this run.
void removeOldGeometries(const char* dirName)
{
    DIR* dir = opendir(dirName);
    if (dir == nullptr)
    {
        // Not a directory: writing into it fails with its own message.
        if (errno == ENOTDIR)
        {
            return;
        }
        stop_by_format("cannot read directory: %s", dirName);
    }

    std::vector<std::string> names;
    for (struct dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir))
    {
        if (isGeometryFileName(entry->d_name))
        {
            names.push_back(std::string(dirName) + "/" + entry->d_name);
        }
    }
    closedir(dir);

    for (const std::string& name : names)
    {
        if (remove(name.c_str()) != 0)
        {
            stop_by_format("cannot remove file: %s", name.c_str());
        }
    }
}

void loadSite(const Geometry* geometry, const std::vector<real>& voidAtoms, bool isVoid, int site, real* pos)
{
    const real* from = isVoid ? &voidAtoms[3 * (size_t) site] : geometry->getCoord(site);
    pos[0] = from[0];
    pos[1] = from[1];
    pos[2] = from[2];
}

void storeSite(Geometry* geometry, std::vector<real>& voidAtoms, bool isVoid, int site, const real* pos)
{
    for (int k = 0; k < 3; ++k)
    {
        if (isVoid)
        {
            voidAtoms[3 * (size_t) site + k] = pos[k];
        }
        else
        {
            geometry->setCoord(site, k, pos[k]);
        }
    }
}

}

// ---------------------------------------------------------------------------
// The run

void NNMetropolis::performMonteCarlo(const char* fileNameData, const char* fileNameClass, const char* fileNameGdist)
{
    const int nprocs = mympi_get_num_procs();
    const int rank = mympi_get_this_rank();
    const bool root = rank == 0;

    std::vector<int> printings((size_t) nprocs, 0);

    Chain chain;
    chain.rcut = this->property->getRcutoff();

    MyTimer allTimer;
    allTimer.start();

    this->readInitialGeometry();

    chain.geometry = this->geometrySet->getEditableGeometry(0);
    if (chain.geometry->getNumAtoms() != this->numAtoms)
    {
        stopTogether("incorrect number of atoms.");
    }

    this->prepareChain(&chain);

    std::unique_ptr<NNArch> arch(this->restorePotential(fileNameData, fileNameClass, fileNameGdist, &chain));

    if (root)
    {
        if (this->property->getWithCharge() != 0)
        {
            printf("  * Electrostatic interaction (or Atomic charge) is ignored !!\n\n");
        }
        if (nprocs == 1)
        {
            printf("  Monte Carlo:\n\n");
        }
        else
        {
            printf("  Monte Carlo (with %d Replicas):\n\n", nprocs);
        }
        fflush(stdout);
    }

    std::vector<int> stepsTotal((size_t) this->numSwapElems + 1, 0);
    std::vector<int> stepsAccepted((size_t) this->numSwapElems + 1, 0);

    this->mkdirForGeometries();

    // The initial state: the window is centred on its energy.
    if (this->withShift != 0 && this->shiftInit != 0)
    {
        this->shiftInitialCoords(&chain);
    }

    const real energyTotalInit = this->evaluateEnergy(&chain);

    const double natom = (double) this->numAtoms;
    const real energyTotalUpper = (real) ((double) energyTotalInit + (double) this->upperEnergy * natom);
    const real energyTotalLower = (real) ((double) energyTotalInit - (double) this->lowerEnergy * natom);

    real energyTotalOld = energyTotalInit;
    int numNewGeoms = 0;
    int numFrames = 0;
    bool finished = false;

    MyTimer loopTimer;
    MyTimer moveTimer;
    MyTimer unknownTimer;
    MyTimer outputTimer;
    arch->getSymmCalcTimer()->reset();
    arch->getSymmMultTimer()->reset();
    arch->getLayerTimer()->reset();
    loopTimer.start();

    int istep = 0;
    while (istep < this->maxSteps && !finished)
    {
        moveTimer.start();
        this->proposeMove(&chain);
        moveTimer.stop();

        const real energyTotalNew = this->evaluateEnergy(&chain);
        const real energyTotalDelta = energyTotalNew - energyTotalOld;

        // on the descriptors of the state just evaluated, the model's batch
        unknownTimer.start();
        const bool unknown = arch->hasUnknownSymmFuncs(MAX_DIST_UNKNOWN);
        unknownTimer.stop();

        real probability = ONE;
        bool accepted = this->testMetropolis(energyTotalDelta, chain.iswapCurrent, &probability);
        if (energyTotalNew < energyTotalLower || energyTotalNew > energyTotalUpper)
        {
            accepted = false;
        }

        const bool collected = accepted && (this->unknownGeoms == 0 || unknown);

        outputTimer.start();

        numNewGeoms = this->writeCollectedStates(collected, numNewGeoms, &numFrames, chain.geometry, printings);
        finished = numNewGeoms >= this->numGeoms;

        if (root && (istep % PROGRESS_STEPS == 0 || finished))
        {
            char strEnergy[8];
            char strDelta[8];
            this->stringOfEnergy(strEnergy, energyTotalNew - energyTotalInit);
            this->stringOfEnergy(strDelta, energyTotalDelta);
            printf("  #.%8d  Energy:%seV  deltaE:%seV  Prob:%6.3f  Swap:%2d  Accept: %s  Unknown: %s"
                   "  #GEOM:%6d /%6d\n",
                   istep + 1, strEnergy, strDelta, (double) probability, chain.iswapCurrent + 1,
                   accepted ? "Yes" : " No", unknown ? "Yes" : " No", numNewGeoms, this->numGeoms);
            fflush(stdout);
        }

        outputTimer.stop();

        if (accepted)
        {
            energyTotalOld = energyTotalNew;
        }
        else
        {
            moveTimer.start();
            this->undoMove(&chain);
            moveTimer.stop();
        }

        stepsTotal[chain.iswapCurrent + 1]++;
        if (accepted)
        {
            stepsAccepted[chain.iswapCurrent + 1]++;
        }

        ++istep;
    }

    loopTimer.stop();

    // the model forgets the geometry before it goes
    chain.evaluator.reset();

    this->runTimes.steps       = istep;
    this->runTimes.loop        = loopTimer.getSeconds();
    this->runTimes.moves       = moveTimer.getSeconds();
    this->runTimes.descriptors = arch->getSymmCalcTimer()->getSeconds();
    this->runTimes.passes      = arch->getSymmMultTimer()->getSeconds() + arch->getLayerTimer()->getSeconds();
    this->runTimes.unknown     = unknownTimer.getSeconds();
    this->runTimes.output      = outputTimer.getSeconds();

    // The summary over all chains.
    mympi_sum(stepsTotal.data(), (int) stepsTotal.size());
    mympi_sum(stepsAccepted.data(), (int) stepsAccepted.size());

    if (root)
    {
        printf("\n  Accepted / Total Geometries:\n");
        printf("    Atomic Shift         =>%6d /%6d\n", stepsAccepted[0], stepsTotal[0]);
        for (int ipair = 0; ipair < this->numSwapElems; ++ipair)
        {
            printf("    %-6s<-->    %-6s =>%6d /%6d\n", this->swapElemNames[ipair][0].data(),
                   this->swapElemNames[ipair][1].data(), stepsAccepted[ipair + 1], stepsTotal[ipair + 1]);
        }
        printf("\n");
    }

    allTimer.stop();

    if (root)
    {
        char str[256];
        allTimer.toLongString(str);
        printf("  * Wall time: %s.\n\n", str);
        fflush(stdout);
    }
}

// The trained potential for this rank's data set, with the reference
// potential of the training run (into the chain) and the descriptor
// histograms of the training data (collective).
NNArch* NNMetropolis::restorePotential(const char* fileNameData, const char* fileNameClass,
                                       const char* fileNameGdist, Chain* chain)
{
    const bool root = mympi_is_root();
    GeometrySet* geometrySet = this->geometrySet.get();

    NNArch* arch = new NNArch(NNARCH_MODE_ENERGY, geometrySet->getNumElements(), this->property, false, false);
    arch->initLayers(geometrySet);
    if (root)
    {
        fflush(stdout);
    }
    arch->restore(fileNameData, geometrySet);

    if (this->property->getWithClassical() != 0 || this->property->getWithReaxFF() != 0)
    {
        fflush(stdout);
        chain->reference = ReferenceEvaluator::read(this->property, geometrySet, fileNameClass);
    }
    chain->evaluator.reset(new GeometryEvaluator(arch, chain->reference.get()));
    // every rank evaluates a chain of its own: the ranks stop together
    chain->evaluator->setStopsOnNonFinite(false);

    if (root)
    {
        fflush(stdout);
    }
    arch->readSymmFuncsDist(fileNameGdist, geometrySet);
    return arch;
}

// Every rank reads the starting geometry in turn; the last one removes the
// file.
void NNMetropolis::readInitialGeometry()
{
    const int nprocs = mympi_get_num_procs();
    const int rank = mympi_get_this_rank();

    this->geometrySet.reset(new GeometrySet());

    for (int iturn = 0; iturn < nprocs; ++iturn)
    {
        if (iturn == rank)
        {
            this->geometrySet->readFirstGeometry(FILE_NAME_METRO_GEOM, this->property->getWithCharge() != 0);
            if (iturn == nprocs - 1)
            {
                remove(FILE_NAME_METRO_GEOM);
            }
        }
        mympi_wait();
    }

    // Neighbour lists for the descriptors; no Coulomb term, no reference.
    this->geometrySet->haveReadGeometrySet(this->property, false, nullptr, 2);
}

void NNMetropolis::prepareChain(Chain* chain)
{
    chain->iatomMobile.clear();
    chain->natomList.assign((size_t) this->numSubElems, 0);
    chain->iatomList.assign((size_t) this->numSubElems, std::vector<int>());

    for (int iatom = 0; iatom < this->numAtoms; ++iatom)
    {
        if (this->atomFixeds[iatom] != 0)
        {
            continue;
        }
        if (this->withShift != 0)
        {
            chain->iatomMobile.push_back(iatom);
        }
        const int isubElem = this->atomSubElems[iatom];
        chain->natomList[isubElem]++;
        chain->iatomList[isubElem].push_back(iatom);
    }

    if (this->withShift != 0 && chain->iatomMobile.empty())
    {
        stopTogether("there are no mobile atoms.");
    }

    chain->swapElems.clear();
    if (this->numSwapElems > 0)
    {
        chain->swapElems = this->resolveSwappingElems(chain->natomList.data());
    }

    chain->iswapCurrent = -1;
}

// Every mobile atom, then every vacancy site, moves once by a Gaussian length
// in a direction of the Lebedev grid; sites go two by two, each pair from one
// Gaussian draw.
void NNMetropolis::shiftInitialCoords(Chain* chain)
{
    auto shiftSites = [&](bool isVoid, int count, const int* sites) {
        for (int k = 0; k < count; k += 2)
        {
            real gauss[2];
            random_gauss(&gauss[0], &gauss[1]);
            for (int j = k; j < k + 2 && j < count; ++j)
            {
                real direction[3];
                random_lebedev(direction);
                const real length = gauss[j - k] * this->shiftCoordInit;
                const int site = sites != nullptr ? sites[j] : j;

                real pos[3];
                loadSite(chain->geometry, this->voidAtoms, isVoid, site, pos);
                for (int c = 0; c < 3; ++c)
                {
                    pos[c] += length * direction[c];
                }
                storeSite(chain->geometry, this->voidAtoms, isVoid, site, pos);
            }
        }
    };

    shiftSites(false, (int) chain->iatomMobile.size(), chain->iatomMobile.data());
    shiftSites(true, this->numVoidAtoms, nullptr);

    chain->geometry->updateAtoms(chain->rcut);
}

void NNMetropolis::proposeMove(Chain* chain)
{
    const int npair = this->numSwapElems;

    int iswap = -1;
    if (this->withShift != 0 && npair > 0)
    {
        iswap = std::max(-1, drawIndex(2 * npair) - npair);
    }
    else if (this->withShift == 0)
    {
        iswap = drawIndex(npair);
    }
    chain->iswapCurrent = iswap;

    Geometry* geometry = chain->geometry;

    if (iswap < 0)
    {
        // One mobile atom in a cube of edge 2 shiftCoord around its place.
        const int iatom = chain->iatomMobile[drawIndex((int) chain->iatomMobile.size())];
        chain->isVoid[0] = false;
        chain->site[0] = iatom;
        chain->site[1] = -1;
        loadSite(geometry, this->voidAtoms, false, iatom, chain->savedCoords);
        for (int k = 0; k < 3; ++k)
        {
            const real shift = ((real) 2 * random_real() - ONE) * this->shiftCoord;
            geometry->setCoord(iatom, k, chain->savedCoords[k] + shift);
        }
    }
    else
    {
        // One site of each side of the pair: a mobile atom of the label, or
        // a vacancy site.
        for (int iside = 0; iside < 2; ++iside)
        {
            const int isubElem = chain->swapElems[iswap][iside];
            const bool isVoid = isubElem < 0;
            const int size = isVoid ? this->numVoidAtoms : chain->natomList[isubElem];
            const int i = drawIndex(size);
            chain->isVoid[iside] = isVoid;
            chain->site[iside] = isVoid ? i : chain->iatomList[isubElem][i];
            loadSite(geometry, this->voidAtoms, isVoid, chain->site[iside], &chain->savedCoords[3 * iside]);
        }
        this->swapElements(geometry, chain->isVoid[0], chain->isVoid[1], chain->site[0], chain->site[1]);
    }

    geometry->updateAtoms(chain->rcut);
}

// A rejected move puts the sites back where they were (a swap thus also
// undoes the wrapping of an atom that went onto a vacancy outside the cell).
// The neighbour lists are those of the rejected state until the next move
// renews them.
void NNMetropolis::undoMove(Chain* chain)
{
    const int nsite = chain->iswapCurrent < 0 ? 1 : 2;
    for (int iside = 0; iside < nsite; ++iside)
    {
        storeSite(chain->geometry, this->voidAtoms, chain->isVoid[iside], chain->site[iside],
                  &chain->savedCoords[3 * iside]);
    }
}

void NNMetropolis::swapElements(Geometry* geometry, bool isVoidAtom1, bool isVoidAtom2, int swapAtom1, int swapAtom2)
{
    real pos1[3];
    real pos2[3];
    loadSite(geometry, this->voidAtoms, isVoidAtom1, swapAtom1, pos1);
    loadSite(geometry, this->voidAtoms, isVoidAtom2, swapAtom2, pos2);
    storeSite(geometry, this->voidAtoms, isVoidAtom1, swapAtom1, pos2);
    storeSite(geometry, this->voidAtoms, isVoidAtom2, swapAtom2, pos1);
}

// The energy of the chain's geometry: the network's and the reference
// potential's. The geometry stays the model's batch, for the test of unknown
// environments. Setting a batch is collective, and each rank moves its own
// chain: the moves keep every atom's element (a swap exchanges positions), so
// the batch set by every rank at the first evaluation is never set again.
real NNMetropolis::evaluateEnergy(Chain* chain)
{
    const real energy = (real) chain->evaluator->evaluate(chain->geometry, GeometryEvaluator::ENERGY);
    this->stopOnNonFiniteEnergy(*chain);
    return energy;
}

void NNMetropolis::stopOnNonFiniteEnergy(const Chain& chain) const
{
    static const char* const NAMES[] = {
        NNArch::ENERGY_NAME,                     ReferenceEvaluator::CLASSICAL_ENERGY,
        ReferenceEvaluator::REAXFF_ENERGY,       GeometryEvaluator::TOTAL_ENERGY_NAME};
    const int numNames = (int) (sizeof(NAMES) / sizeof(NAMES[0]));
    const char* nonFinite = chain.evaluator->getNonFinite();
    int counts[numNames];
    for (int k = 0; k < numNames; ++k)
    {
        counts[k] = nonFinite == NAMES[k] ? 1 : 0;
    }
    mympi_sum(counts, numNames);
    for (int k = 0; k < numNames; ++k)
    {
        if (counts[k] > 0)
        {
            char message[MESSAGE_LENGTH];
            snprintf(message, sizeof(message), "%s is NaN or infinite.", NAMES[k]);
            stopTogether(message);
        }
    }
}

bool NNMetropolis::testMetropolis(real energyDelta, int iswap, real* probability) const
{
    if (energyDelta <= ZERO)
    {
        *probability = ONE;
        return true;
    }

    real temp = this->temperature;
    if (iswap >= 0 && this->swapElemTemps[iswap] > ZERO)
    {
        temp = this->swapElemTemps[iswap];
    }

    // A change that is not a number gives no probability and is rejected.
    *probability = std::exp(-(INV_BOLTZMANN / temp) * energyDelta);
    return random_real() < *probability;
}

// Collective: every rank sees every rank's collect flag, and the collecting
// ranks take the next numbers in rank order; each writes its structure file
// while the number is within numGeoms, and a frame of its trajectory. Returns
// the new number of structure files over all ranks.
int NNMetropolis::writeCollectedStates(bool collected, int numNewGeoms, int* numFrames, const Geometry* geometry,
                                       std::vector<int>& printings) const
{
    const int rank = mympi_get_this_rank();

    std::fill(printings.begin(), printings.end(), 0);
    printings[rank] = collected ? 1 : 0;
    mympi_sum(printings.data(), (int) printings.size());

    int numPrintings = 0;
    for (int flag : printings)
    {
        numPrintings += flag;
    }
    if (numPrintings < 1)
    {
        return numNewGeoms;
    }

    int failure = 0;
    if (collected)
    {
        int igeom = numNewGeoms;
        for (int irank = 0; irank < rank; ++irank)
        {
            igeom += printings[irank];
        }
        if (igeom < this->numGeoms && !this->writeCurrentGeometry(geometry, igeom))
        {
            failure = igeom + 1;
        }
        if (failure == 0 && !this->writeMovieOfGeometry(geometry, *numFrames))
        {
            failure = -1;
        }
        (*numFrames)++;
    }
    this->stopOnFailedOutputs(failure, printings);

    return std::min(this->numGeoms, numNewGeoms + numPrintings);
}

// A file that one rank could not write stops the run on every rank, reported
// by rank 0: failure is 0, the number of the structure file, or -1 for the
// trajectory.
void NNMetropolis::stopOnFailedOutputs(int failure, std::vector<int>& flags) const
{
    std::fill(flags.begin(), flags.end(), 0);
    flags[mympi_get_this_rank()] = failure;
    mympi_sum(flags.data(), (int) flags.size());

    for (size_t irank = 0; irank < flags.size(); ++irank)
    {
        if (flags[irank] != 0)
        {
            const std::string name =
                flags[irank] > 0 ? geometryFileName(flags[irank] - 1) : movieFileName((int) irank);
            char message[MESSAGE_LENGTH];
            snprintf(message, sizeof(message), "cannot open file: %s", name.c_str());
            stopTogether(message);
        }
    }
}

void NNMetropolis::stringOfEnergy(char* str, real energy) const
{
    const real value = std::fabs(energy);
    const double e = (double) energy;
    if (value < (real) 99.9995)
    {
        snprintf(str, 8, "%7.3f", e);
    }
    else if (value < (real) 999.995)
    {
        snprintf(str, 8, "%7.2f", e);
    }
    else if (value < (real) 9999.95)
    {
        snprintf(str, 8, "%7.1f", e);
    }
    else if (value < (real) 999999.5)
    {
        snprintf(str, 8, "%7.0f", e);
    }
    else
    {
        snprintf(str, 8, "%7.0e", e);
    }
}

// ---------------------------------------------------------------------------
// Output files

void NNMetropolis::mkdirForGeometries() const
{
    if (mympi_is_root())
    {
        makeDirectory(DIR_NAME_GEOMS);
        makeDirectory(DIR_NAME_MOVIE);
        removeOldGeometries(DIR_NAME_GEOMS);
    }
    mympi_wait();
}

bool NNMetropolis::writeCurrentGeometry(const Geometry* geometry, int igeom) const
{
    const GeometrySet* geometrySet = this->geometrySet.get();
    const std::string name = geometryFileName(igeom);

    // Written through a temporary file: a structure file is complete or absent.
    return writeAtomically(name.c_str(), [&](FILE* fp) {
        const real* lattice = geometry->getLattice();
        fprintf(fp, "%s\n", "CELL_PARAMETERS {angstrom}");
        for (int ivec = 0; ivec < 3; ++ivec)
        {
            const real* vec = &lattice[3 * ivec];
            fprintf(fp, "%12.8f %12.8f %12.8f\n", (double) vec[0], (double) vec[1], (double) vec[2]);
        }
        fprintf(fp, "\n");
        fprintf(fp, "%s\n", "ATOMIC_POSITIONS {angstrom}");
        for (int iatom = 0; iatom < geometry->getNumAtoms(); ++iatom)
        {
            fprintf(fp, "  %-6s %10.6f %10.6f %10.6f\n", geometrySet->getElementName(geometry->getElement(iatom)),
                    (double) geometry->getX(iatom), (double) geometry->getY(iatom), (double) geometry->getZ(iatom));
        }
        fprintf(fp, "\n");
    });
}

bool NNMetropolis::writeMovieOfGeometry(const Geometry* geometry, int igeom) const
{
    const std::string name = movieFileName(mympi_get_this_rank());
    FILE* fp = fopen(name.c_str(), igeom < 1 ? "w" : "a");
    if (fp == nullptr)
    {
        return false;
    }

    const real* lattice = geometry->getLattice();
    fprintf(fp, "%d\n", geometry->getNumAtoms());
    fprintf(fp, "Lattice:");
    for (int ivec = 0; ivec < 3; ++ivec)
    {
        const real* vec = &lattice[3 * ivec];
        fprintf(fp, " %12.8f %12.8f %12.8f", (double) vec[0], (double) vec[1], (double) vec[2]);
    }
    fprintf(fp, "\n");

    // The labels of the GEOMETRY card, not the network's element names.
    for (int iatom = 0; iatom < geometry->getNumAtoms(); ++iatom)
    {
        fprintf(fp, "  %-6s %10.6f %10.6f %10.6f\n", this->subElemNames[this->atomSubElems[iatom]].data(),
                (double) geometry->getX(iatom), (double) geometry->getY(iatom), (double) geometry->getZ(iatom));
    }

    const bool written = ferror(fp) == 0;
    return fclose(fp) == 0 && written;
}
