/*
 * Counts, for each element, how often every descriptor falls into each of its value bins, and uses
 * the counts to tell whether an atomic environment resembles those counted. The constructor fixes
 * the bins from the means and deviations; calcDistribution or readDistribution then fills the
 * tables, shareDistribution passes them between processes, and isUnknownSymmFunc reads them. Each
 * element has one flat table with bin idist of descriptor ibase at idist * numBasis + ibase, and
 * the text file keeps that order. Counting bins raw values while the test bins normalised ones, so
 * the two bin formulas must stay in agreement.
 */
#include "SymmFuncDistribution.h"
#include "MyMPI.h"

#include <algorithm>
#include <string>
#include <vector>

SymmFuncDistribution::SymmFuncDistribution(int numElems, real* symmAve, real* symmDev, SymmFunc* symmFunc)
{
    if (numElems <= 0)
    {
        stop_by_error("#elements is not positive.");
    }

    if (symmAve == nullptr)
    {
        stop_by_error("symmAve is null.");
    }

    if (symmDev == nullptr)
    {
        stop_by_error("symmDev is null.");
    }

    if (symmFunc == nullptr)
    {
        stop_by_error("symmFunc is null.");
    }

    if (symmFunc->getNumBasis() <= 0)
    {
        stop_by_error("#basis is not positive.");
    }

    this->numElems = numElems;
    // Borrowed, not owned: the destructor leaves it alone, and the methods ask it for the
    // descriptor count again, so it must stay valid and keep its size while they are used.
    this->symmFunc = symmFunc;
    this->numDists = 1000;

    this->symmStep = new real[numElems];
    this->symmInit = new real[numElems];
    for (int ielem = 0; ielem < numElems; ++ielem)
    {
        // The bins cover mean minus deviation to mean plus deviation, widened by half a step so
        // that both ends lie in the middle of a bin. With mean 0 and deviation 0.999 the step is
        // 0.002 and the start is -1.0: the value -0.999 gives 0.5, bin 0, and 0.999 gives 999.5,
        // bin 999.
        const real step = (((real) 2) * symmDev[ielem]) / ((real) (this->numDists - 1));
        this->symmStep[ielem] = step;
        this->symmInit[ielem] = (symmAve[ielem] - symmDev[ielem]) - ((real) 0.5) * step;
    }

    this->distData = nullptr;
    this->allocateTables();
#ifdef KIRUN_GPU
    this->gpuAtomBlock = 512;  // the default of the setting
#endif
}

#ifdef KIRUN_GPU
void SymmFuncDistribution::setGpuAtomBlock(int gpuAtomBlock)
{
    // Zero or a negative number leaves the current size, since the batch loop of calcDistribution
    // could not advance with it.
    if (gpuAtomBlock > 0)
    {
        this->gpuAtomBlock = gpuAtomBlock;
    }
}
#endif

SymmFuncDistribution::~SymmFuncDistribution()
{
    this->releaseTables();
    delete[] this->symmStep;
    delete[] this->symmInit;
}

void SymmFuncDistribution::allocateTables()
{
    // The new counts are not initialised. calcDistribution zeroes them first, while
    // readDistribution and shareDistribution overwrite them whole; nothing may read the tables
    // before one of these has run.
    const size_t size = (size_t) this->numDists * (size_t) this->symmFunc->getNumBasis();
    check_memory((double) size * (double) this->numElems * (double) sizeof(int),
                 "distributions of symmetry functions");
    AllocationScope scope("distributions of symmetry functions");
    this->distData = new int*[this->numElems];
    for (int ielem = 0; ielem < this->numElems; ++ielem)
    {
        this->distData[ielem] = new int[size];
    }
}

void SymmFuncDistribution::releaseTables()
{
    if (this->distData == nullptr)
    {
        return;
    }

    for (int ielem = 0; ielem < this->numElems; ++ielem)
    {
        delete[] this->distData[ielem];
    }
    delete[] this->distData;
    // Reset so that a second release does nothing and allocateTables can follow, as when the bin
    // count changes.
    this->distData = nullptr;
}

namespace
{

const int PROGRESS_MARKS = 95;

void progressHead()
{
    if (!mympi_is_root())
    {
        return;
    }
    // Draws a ruler as wide as the finished bar and opens the line below it, which progressTo then
    // fills from the left.
    printf("    |");
    for (int i = 0; i < PROGRESS_MARKS; ++i)
    {
        printf("-");
    }
    printf("|\n    |");
    fflush(stdout);
}

void progressTo(int* printed, int marks)
{
    // Clamped so that the bar cannot outgrow the ruler. The other processes only keep the count,
    // and a smaller mark than the last one prints nothing.
    marks = marks < 0 ? 0 : (marks > PROGRESS_MARKS ? PROGRESS_MARKS : marks);
    if (!mympi_is_root())
    {
        *printed = marks > *printed ? marks : *printed;
        return;
    }
    while (*printed < marks)
    {
        printf("=");
        fflush(stdout);
        ++(*printed);
    }
}

void progressTail(int* printed)
{
    progressTo(printed, PROGRESS_MARKS);
    if (mympi_is_root())
    {
        printf("|\n\n");
        fflush(stdout);
    }
}

// Bin of a raw value: the quotient truncated toward zero, kept in the table.
inline int binOf(real x, real init, real step, int numDists)
{
    // Outliers are counted in the first or last bin instead of being dropped. The negated
    // comparison also sends a NaN to bin 0, and testing the upper end before the cast keeps a huge
    // quotient out of the int conversion.
    const real q = (x - init) / step;
    if (!(q > ZERO))
    {
        return 0;
    }
    if (q >= (real) (numDists - 1))
    {
        return numDists - 1;
    }
    return (int) q;
}

}

void SymmFuncDistribution::calcDistribution(const GeometrySet* geometrySet, int numGeomsAll,
                                            const Geometry** geometriesAll, const real*** symmDataAll)
{
    if (geometrySet == nullptr)
    {
        stop_by_error("geometrySet is null.");
    }

    // Ready descriptors are used only if the count and both arrays are present; otherwise the
    // geometries come from the set and their descriptors are calculated here.
    const bool given = numGeomsAll >= 1 && geometriesAll != nullptr && symmDataAll != nullptr;
    const int numGeoms = given ? numGeomsAll : geometrySet->getNumGeometries();
    if (!given && numGeoms < 1)
    {
        stop_by_error("total number of geometries is not positive.");
    }

    const int numBasis = this->symmFunc->getNumBasis();
    const int numDists = this->numDists;
    const size_t tableSize = (size_t) numDists * (size_t) numBasis;

    const bool withBar = !given && numGeoms >= 2;
    int printed = 0;
    if (withBar)
    {
        progressHead();
    }

    for (int ielem = 0; ielem < this->numElems; ++ielem)
    {
        // Each call starts from zero, so the counts of an earlier call or of a file are replaced,
        // not added to.
        memset(this->distData[ielem], 0, tableSize * sizeof(int));
    }

    std::vector<int> bins;
#ifdef KIRUN_GPU
    std::vector<real> blockData;
    std::vector<real*> blockRows;
#endif

    for (int igeom = 0; igeom < numGeoms; ++igeom)
    {
        const Geometry* geometry = given ? geometriesAll[igeom] : geometrySet->getGeometry(igeom);
        const int numAtoms = geometry->getNumAtoms();

        if (given)
        {
            // These must be raw descriptors, not normalised ones, because the step and start of
            // the bins are in raw units.
            const real** symmData = symmDataAll[igeom];
            for (int iatom = 0; iatom < numAtoms; ++iatom)
            {
                const int ielem = geometry->getElement(iatom);
                const real step = this->symmStep[ielem];
                const real init = this->symmInit[ielem];
                int* table = this->distData[ielem];
                for (int ibase = 0; ibase < numBasis; ++ibase)
                {
                    const int idist = binOf(symmData[iatom][ibase], init, step, numDists);
                    table[(size_t) idist * numBasis + ibase]++;
                }
            }
            continue;
        }

        // Counting takes two passes per geometry: threads first write the bins of their own atoms
        // into separate slices, then one thread adds them to the tables. Atoms of the same element
        // share a table, so counting inside the team would let threads collide on the same entry.
        bins.resize((size_t) numAtoms * (size_t) numBasis);
        int* binData = bins.data();
        SymmFunc* symmFunc = this->symmFunc;
        const real* symmStep = this->symmStep;
        const real* symmInit = this->symmInit;

#ifdef KIRUN_GPU
        // batches of gpuAtomBlock atoms, each one call of the calculator
        // from this thread; the bins of a batch in a team over its atoms
        const int block = this->gpuAtomBlock;
        const int lenBlock = numAtoms < block ? numAtoms : block;
        blockData.resize((size_t) lenBlock * (size_t) numBasis);
        blockRows.resize((size_t) lenBlock);
        for (int i = 0; i < lenBlock; ++i)
        {
            blockRows[i] = &blockData[(size_t) i * numBasis];
        }

        for (int iatomStart = 0; iatomStart < numAtoms; iatomStart += block)
        {
            // With 1200 atoms and blocks of 512 the batches are 0 to 511, 512 to 1023 and 1024 to
            // 1199; the rows are reused, so a batch must be binned before the next is calculated.
            const int iatomEnd = numAtoms - iatomStart > block ? iatomStart + block : numAtoms;
            symmFunc->calculate(geometry, iatomStart, iatomEnd, blockRows.data(), nullptr);

            #pragma omp parallel for schedule(static)
            for (int iatom = iatomStart; iatom < iatomEnd; ++iatom)
            {
                const real* symmData = blockRows[iatom - iatomStart];
                const int ielem = geometry->getElement(iatom);
                const real step = symmStep[ielem];
                const real init = symmInit[ielem];
                int* atomBins = &binData[(size_t) iatom * numBasis];
                for (int ibase = 0; ibase < numBasis; ++ibase)
                {
                    atomBins[ibase] = binOf(symmData[ibase], init, step, numDists);
                }
            }
        }
#else
#pragma omp parallel
        {
            // One buffer per thread, allocated once per geometry; calculate overwrites it for
            // every atom, so it needs no clearing.
            real* symmData = new real[numBasis];

#pragma omp for schedule(static)
            for (int iatom = 0; iatom < numAtoms; ++iatom)
            {
                symmFunc->calculate(geometry, iatom, symmData, nullptr);

                const int ielem = geometry->getElement(iatom);
                const real step = symmStep[ielem];
                const real init = symmInit[ielem];
                int* atomBins = &binData[(size_t) iatom * numBasis];
                for (int ibase = 0; ibase < numBasis; ++ibase)
                {
                    atomBins[ibase] = binOf(symmData[ibase], init, step, numDists);
                }
            }

            delete[] symmData;
        }
#endif

        for (int iatom = 0; iatom < numAtoms; ++iatom)
        {
            int* table = this->distData[geometry->getElement(iatom)];
            const int* atomBins = &binData[(size_t) iatom * numBasis];
            for (int ibase = 0; ibase < numBasis; ++ibase)
            {
                table[(size_t) atomBins[ibase] * numBasis + ibase]++;
            }
        }

        if (withBar)
        {
            // Of 200 geometries, number 100 gives 47.5 and so 47 marks, and the last, 199, gives
            // 94; progressTail adds what is left.
            const real ratio = ((real) igeom) * ((real) PROGRESS_MARKS) / ((real) numGeoms);
            progressTo(&printed, (int) ratio);
        }
    }

    for (int ielem = 0; ielem < this->numElems; ++ielem)
    {
        // The counts of all processes are added, so each must arrive here with the same number of
        // elements and the same table size. The cast holds because 1000 bins of at most 2000000
        // descriptors make 2000000000 entries, and readDistribution bounds other bin counts by
        // INT_MAX.
        mympi_sum(this->distData[ielem], (int) tableSize);
    }

    if (withBar)
    {
        progressTail(&printed);
    }
}

void SymmFuncDistribution::writeDistribution(const char* fileName, const GeometrySet* geometrySet) const
{
    if (geometrySet == nullptr)
    {
        stop_by_error("geometrySet is null.");
    }

    AtomicFile file(fileName);
    FILE* fp = file.get();
    if (fp == nullptr)
    {
        stop_by_format("cannot open file: %s", fileName);
    }

    // The labels are taken from the set by element index, so it must know at least as many
    // elements as there are tables.
    if (geometrySet->getNumElements() < this->numElems)
    {
        stop_by_error("index of element is out of range.");
    }

    const int numBasis = this->symmFunc->getNumBasis();
    const int numDists = this->numDists;

    // First the dimensions, then one line per element, then one line per bin for each element. Two
    // elements with 35 descriptors and 1000 bins give 1 + 2 + 2000 lines, the last 2000 holding 35
    // counts each.
    fprintf(fp, "%d %d %d\n", this->numElems, numBasis, numDists);

    for (int ielem = 0; ielem < this->numElems; ++ielem)
    {
        fprintf(fp, "%s " REAL_OUT " " REAL_OUT "\n", geometrySet->getElementName(ielem),
                this->symmStep[ielem], this->symmInit[ielem]);
    }

    for (int ielem = 0; ielem < this->numElems; ++ielem)
    {
        const int* table = this->distData[ielem];
        for (int idist = 0; idist < numDists; ++idist)
        {
            const int* counts = &table[(size_t) idist * numBasis];
            for (int ibase = 0; ibase < numBasis; ++ibase)
            {
                fprintf(fp, " %d", counts[ibase]);
            }
            fprintf(fp, "\n");
        }
    }

    // The file counts as written only when the commit succeeds; a failure here stops like a failed
    // opening.
    if (!file.commit())
    {
        stop_by_format("cannot open file: %s", fileName);
    }
}

void SymmFuncDistribution::readDistribution(const char* fileName, const GeometrySet* geometrySet)
{
    if (geometrySet == nullptr)
    {
        stop_by_error("geometrySet is null.");
    }

    FILE* fp = fopen(fileName, "r");
    if (fp == nullptr)
    {
        stop_by_format("cannot open file: %s", fileName);
    }

    const int numBasis = this->symmFunc->getNumBasis();

    char line[LINE_LENGTH];
    if (readTextLine(fp, line, LINE_LENGTH) == 0)
    {
        stop_by_error("cannot read dimensions of symm-func-distributions.");
    }

    int nelemOld = 0;
    int nbaseOld = 0;
    int ndistOld = 0;
    TextFields dims(line);

    if (!dims.toInt(0, &nelemOld) || !dims.toInt(1, &nbaseOld) || !dims.toInt(2, &ndistOld) ||
        nelemOld <= 0 || nelemOld > MAX_ELEMENT_KINDS)
    {
        stop_by_format("incorrect #elements: %s", fileName);
    }

    // The descriptor count must match exactly, since a table column has no label by which it could
    // be matched; elements may differ in number and order because they are matched by name below.
    if (nbaseOld != numBasis)
    {
        stop_by_format("incorrect #basis: %s", fileName);
    }

    // The bins of a descriptor are counted with it in int.
    if (ndistOld <= 1 || (long long) ndistOld * (long long) numBasis > (long long) INT_MAX)
    {
        stop_by_format("incorrect size of distributions: %s", fileName);
    }

    const int numDists = ndistOld;

    // element lines: label, step and start of the bins
    const int nameSize = 32;
    std::vector<std::string> names(nelemOld);
    std::vector<real> steps(nelemOld);
    std::vector<real> inits(nelemOld);

    for (int ielem = 0; ielem < nelemOld; ++ielem)
    {
        if (readTextLine(fp, line, LINE_LENGTH) == 0)
        {
            stop_by_error("cannot read element's data of symm-func-distributions.");
        }

        TextFields fields(line);
        if (fields.count() < 1)
        {
            stop_by_format("cannot read an element: %s", fileName);
        }

        if ((int) strlen(fields.word(0)) > nameSize - 1)
        {
            stop_by_format("too long name of element: %s", fileName);
        }

        if (!fields.toReal(1, &steps[ielem]) || !fields.toReal(2, &inits[ielem]))
        {
            stop_by_format("cannot read an element: %s", fileName);
        }

        // Written as a negation so that a NaN is refused along with zero and negative steps.
        if (!(steps[ielem] > ZERO))
        {
            stop_by_format("step of distribution is not positive: %s", fileName);
        }

        names[ielem] = fields.word(0);
    }

    // match the stored elements to the data set's by label
    std::vector<int> mapElem(nelemOld, -1);
    for (int ielem = 0; ielem < nelemOld; ++ielem)
    {
        for (int jelem = 0; jelem < this->numElems; ++jelem)
        {
            if (strcmp(names[ielem].c_str(), geometrySet->getElementName(jelem)) == 0)
            {
                mapElem[ielem] = jelem;
                break;
            }
        }
    }

    // The reverse direction is strict: an element of the data set without stored counts would
    // leave its table unfilled, so it stops.
    for (int jelem = 0; jelem < this->numElems; ++jelem)
    {
        bool found = false;
        for (int ielem = 0; ielem < nelemOld; ++ielem)
        {
            found = found || mapElem[ielem] == jelem;
        }

        if (!found)
        {
            stop_by_format("there is unknown element: %s: %s", geometrySet->getElementName(jelem), fileName);
        }
    }

    // An absolute tolerance in raw descriptor units: a stored step of 0.0025 passes against
    // 0.0020, while 0.0035 does not.
    const real thr = (real) 0.001;
    for (int ielem = 0; ielem < nelemOld; ++ielem)
    {
        const int jelem = mapElem[ielem];
        if (jelem < 0)
        {
            continue;
        }

        if (std::fabs(this->symmStep[jelem] - steps[ielem]) > thr)
        {
            stop_by_format("step of distribution is not consistent: %s", fileName);
        }

        if (std::fabs(this->symmInit[jelem] - inits[ielem]) > thr)
        {
            stop_by_format("initial value of distribution is not consistent: %s", fileName);
        }
    }

    // the counts, bin by bin; they grow as the file gives them, and the
    // tables take them only once all are there
    std::vector<std::vector<int>> counts(nelemOld);
    for (int ielem = 0; ielem < nelemOld; ++ielem)
    {
        // The file lists the counts in table order, descriptor fastest within a bin, so a flat run
        // of tokens can later be copied straight into the table.
        for (long long k = 0; k < (long long) numDists * numBasis; ++k)
        {
            char token[64];
            int count = 0;
            if (readTextToken(fp, token, sizeof(token)) != 1 || !text_to_int(token, &count) || count < 0)
            {
                stop_by_format("cannot scan distribution: %s", fileName);
            }
            counts[ielem].push_back(count);
        }
    }

    fclose(fp);

    // The file decides the number of bins, and the tables are rebuilt before the copy below so
    // that they have exactly the size of the counts read.
    if (numDists != this->numDists)
    {
        this->releaseTables();
        this->numDists = numDists;
        this->allocateTables();
    }

    for (int ielem = 0; ielem < nelemOld; ++ielem)
    {
        const int jelem = mapElem[ielem];
        if (jelem >= 0)
        {
            std::copy(counts[ielem].begin(), counts[ielem].end(), this->distData[jelem]);
        }
    }
}

void SymmFuncDistribution::shareDistribution()
{
    // The bin count travels first: a process whose tables have another size must rebuild them
    // before the counts arrive, or the buffers would not match.
    int numDists = this->numDists;
    mympi_share(&numDists, 1);

    if (numDists != this->numDists)
    {
        this->releaseTables();
        this->numDists = numDists;
        this->allocateTables();
    }

    const int size = this->numDists * this->symmFunc->getNumBasis();
    for (int ielem = 0; ielem < this->numElems; ++ielem)
    {
        mympi_share(this->distData[ielem], size);
    }
}

// Expects normalised descriptors, (value - mean) / deviation, and tables that are already filled.
// The answer is true at the first descriptor of any atom that lies outside the bins or in a bin
// with fewer than maxDist counts, and false only when all of them pass.
bool SymmFuncDistribution::isUnknownSymmFunc(const Geometry* geometry, const real** symmData, int maxDist) const
{
    if (maxDist <= 0)
    {
        stop_by_error("maxDist is not positive.");
    }

    const int numBasis = this->symmFunc->getNumBasis();
    const int numDists = this->numDists;
    // The constructor's bins in normalised units: dividing its step and start by the deviation,
    // with the mean taken off, gives a and b. With 1000 bins a is about 0.002002 and b about
    // -1.001; the value -1 gives 0.5, bin 0, and 1 gives 999.5, bin 999.
    const real a = ((real) 2) / ((real) (numDists - 1));
    const real b = -ONE - ((real) 0.5) * a;

    const int numAtoms = geometry->getNumAtoms();
    for (int iatom = 0; iatom < numAtoms; ++iatom)
    {
        const int* table = this->distData[geometry->getElement(iatom)];
        const real* data = symmData[iatom];

        for (int ibase = 0; ibase < numBasis; ++ibase)
        {
            // truncated toward zero: a quotient above -1 is still bin 0
            const real q = (data[ibase] - b) / a;
            // Unlike binOf, which puts outliers into the end bins, this reports them as unknown;
            // the negated comparisons catch a NaN too, before it could reach the cast.
            if (!(q > -ONE) || !(q < (real) numDists))
            {
                return true;
            }

            const int idist = (int) q;
            // With maxDist 5, a bin counted 4 times makes the geometry unknown and one counted 5
            // times does not.
            if (table[(size_t) idist * numBasis + ibase] < maxDist)
            {
                return true;
            }
        }
    }

    return false;
}
