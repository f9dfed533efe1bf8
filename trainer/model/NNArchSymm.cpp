/*
 * Fills, scales and reports the descriptor rows (symmetry functions) of a network's geometries,
 * either for the full set (symmDataAll) or for the current batch (symmData). calculateSymmFuncs
 * writes raw rows and clears the matching normed flag, statisticsSymmFuncs derives a centre and
 * half range per element into symmAve and symmDev, and renormalizeSymmFuncs applies them once and
 * sets the flag. That order matters: statistics and histograms over the full set stop on rows that
 * are already normalised, and renormalising stops while symmDev is unset. Threads share the work
 * by geometry or by atom, while MPI processes merge their extremes and the root process prints.
 */
#include "NNArch.h"
#include "MyMPI.h"
#include "Random.h"

#include <utility>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#define PROGRESS_WIDTH 95

static int nnarch_num_threads()
{
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    return 1;
#endif
}

#ifndef KIRUN_GPU
// Left out of GPU builds because the calls to it all sit in the CPU branches.
static int nnarch_thread_id()
{
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}
#endif

// Weighs the work by neighbour entries, not by atoms: each atom counts one for itself plus one per
// neighbour, so two geometries of 3 atoms with 4 neighbours each give 6 * 5 = 30 entries. The sum
// is a double, which cannot overflow as an int count could.
int nnarch_atom_threads(int ngeom, const Geometry* const* geometries)
{
    double entries = 0.0;
    for (int igeom = 0; igeom < ngeom; ++igeom)
    {
        const Geometry* geometry = geometries[igeom];
        for (int iatom = 0; iatom < geometry->getNumAtoms(); ++iatom)
        {
            entries += 1.0 + (double) geometry->getNumNeighbors(iatom);
        }
    }
    return threads_for_work(entries, NNARCH_ENTRIES_PER_THREAD);
}

// Prints a ruler of the full width, then the opening bar of the next line without a newline, so
// that the marks and the closing bar follow on that same line.
static void nnarch_progress_head()
{
    if (mympi_is_root())
    {
        printf("    |");
        for (int i = 0; i < PROGRESS_WIDTH; ++i)
        {
            printf("-");
        }
        printf("|\n");
        printf("    |");
        fflush(stdout);
    }
}

// Prints the marks missing up to nmark (at most the full width).
static void nnarch_progress_marks(int* printed, int nmark)
{
    if (nmark < 0)
    {
        nmark = 0;
    }
    // Callers estimate their progress and may overshoot, so the count is cut here to keep the bar
    // as long as the ruler above it.
    if (nmark > PROGRESS_WIDTH)
    {
        nmark = PROGRESS_WIDTH;
    }

    // The counter advances on every process although only the root prints, so the loop ends
    // everywhere. Marks already printed are not repeated, and a smaller nmark than before prints
    // nothing.
    while (*printed < nmark)
    {
        (*printed)++;
        if (mympi_is_root())
        {
            printf("=");
            fflush(stdout);
        }
    }
}

static void nnarch_progress_tail(int* printed)
{
    // Rounding down and estimated counts can leave the bar short, so the missing marks are filled
    // in before it is closed.
    nnarch_progress_marks(printed, PROGRESS_WIDTH);
    if (mympi_is_root())
    {
        printf("|\n\n");
        fflush(stdout);
    }
}

// Values of an atom's derivative rows.
static long nnarch_diff_size(const Geometry* geometry, int iatom, int nbasis)
{
    // Three components for each neighbour and three more for one extra entry, times the number of
    // basis functions. With 10 basis functions and 2 neighbours that is 10 * (6 + 3) = 90 values.
    // The arithmetic is done in long.
    return (long) nbasis * (3L * geometry->getNumNeighbors(iatom) + 3L);
}

// Derivative rows of the batch: made when missing, grown (with room for a few
// more neighbours) when an atom has more neighbours than its row has room
// for, released when no derivatives are wanted.
void NNArch::fitSymmDiffRows(bool withDiff)
{
    if (!withDiff)
    {
        freeSymmArrays(this->symmDiff, this->numGeoms, this->geometries);
        this->symmDiff = nullptr;
        // The recorded sizes describe the rows just released, so they are dropped together with
        // them.
        this->symmDiffRoom.clear();
        return;
    }

    const int nbasis = this->getSymmFunc()->getNumBasis();

    if (this->symmDiff == nullptr)
    {
        // Only the pointer tables are made here. The null rows tell the loop below to allocate
        // each one at its exact size.
        this->symmDiff = new real**[this->numGeoms];
        for (int igeom = 0; igeom < this->numGeoms; ++igeom)
        {
            const int natom = this->geometries[igeom]->getNumAtoms();
            // A geometry without atoms still gets a table of length one, so its entry is an
            // ordinary array that can be released like the others.
            this->symmDiff[igeom] = new real*[natom > 0 ? natom : 1];
            for (int iatom = 0; iatom < natom; ++iatom)
            {
                this->symmDiff[igeom][iatom] = nullptr;
            }
        }
        this->symmDiffRoom.clear();
    }

    // Runs over the atoms of all geometries in sequence, so symmDiffRoom is a flat list parallel
    // to the nested rows. The pairing holds between calls only while the geometries keep their
    // order and atom counts.
    size_t index = 0;
    for (int igeom = 0; igeom < this->numGeoms; ++igeom)
    {
        const Geometry* geometry = this->geometries[igeom];
        for (int iatom = 0; iatom < geometry->getNumAtoms(); ++iatom, ++index)
        {
            if (index >= this->symmDiffRoom.size())
            {
                this->symmDiffRoom.push_back(0);
            }

            const long size = nnarch_diff_size(geometry, iatom, nbasis);
            long& room = this->symmDiffRoom[index];
            real*& row = this->symmDiff[igeom][iatom];
            // The comparison is with the allocated room, not with the last size used, so a row
            // whose neighbour count falls is kept. With 10 basis functions, a row made for 2
            // neighbours has room for 90; at 3 neighbours it needs 120 and gets 120 + 120 = 240,
            // which lasts up to 7 neighbours.
            if (row == nullptr || size > room)
            {
                // a first row takes its size, a row that grows room for
                // four neighbours more
                const long grown = row == nullptr ? size : size + 12L * nbasis;
                // The old values are dropped without copying, because calculateSymmFuncs fills the
                // rows again after this call.
                delete[] row;
                row = new real[grown];
                room = grown;
            }
        }
    }
}

void NNArch::calculateSymmFuncs(bool withDiff)
{
    this->calculateSymmFuncs(withDiff, false, false);
}

void NNArch::calculateSymmFuncs(bool withDiff, bool forAll)
{
    this->calculateSymmFuncs(withDiff, forAll, false);
}

// Chooses the full set or the batch, provides rows, and lets the calculator fill them in shuffled
// order. The results are raw descriptors, which renormalizeSymmFuncs has to scale afterwards. The
// silent flag matters only together with forAll, as a batch prints no heading or bar.
void NNArch::calculateSymmFuncs(bool withDiff, bool forAll, bool silent)
{
    SymmFunc* func = this->getSymmFunc();
    const int nbasis = func->getNumBasis();

    int ngeom;
    const Geometry** geoms;

    if (forAll)
    {
        if (this->numGeomsAll < 1)
        {
            stop_by_error("geometriesAll have not been set.");
        }
        ngeom = this->numGeomsAll;
        geoms = this->geometriesAll;
    }
    else
    {
        if (this->numGeoms < 1)
        {
            stop_by_error("geometries have not been set.");
        }
        ngeom = this->numGeoms;
        geoms = this->geometries;
    }

    // All descriptors, with their derivatives, must fit in memory.
    {
        double values = 0.0;
        for (int igeom = 0; igeom < ngeom; ++igeom)
        {
            const Geometry* geometry = geoms[igeom];
            for (int iatom = 0; iatom < geometry->getNumAtoms(); ++iatom)
            {
                // One value per basis function, plus 3 * (neighbours + 1) derivatives when wanted,
                // hence the 4.0. An atom with 2 neighbours counts 10 values per basis function, or
                // 1 without derivatives. The sum covers rows that will be reused as well as new
                // ones.
                values += (double) nbasis * (withDiff ? 3.0 * geometry->getNumNeighbors(iatom) + 4.0 : 1.0);
            }
        }
        check_memory(values * (double) sizeof(real), "symmetry functions");
    }
    AllocationScope scope("symmetry functions");

    real*** data;
    real*** diff;

    // Reuse is limited to a batch that is not picked: a picked batch points at rows of the full
    // set, and filling those again would overwrite them.
    if (!forAll && !this->pickingGeoms && this->symmData != nullptr)
    {
        // The batch holds the rows of an earlier calculation (its
        // geometries have moved since): they are filled again.
        this->fitSymmDiffRows(withDiff);
        data = this->symmData;
        diff = this->symmDiff;
    }
    else
    {
        data = new real**[ngeom];
        for (int igeom = 0; igeom < ngeom; ++igeom)
        {
            const int natom = geoms[igeom]->getNumAtoms();
            data[igeom] = new real*[natom > 0 ? natom : 1];
            for (int iatom = 0; iatom < natom; ++iatom)
            {
                data[igeom][iatom] = new real[nbasis];
            }
        }

        if (forAll)
        {
            diff = withDiff ? new real**[ngeom] : nullptr;
            for (int igeom = 0; igeom < ngeom && withDiff; ++igeom)
            {
                const Geometry* geometry = geoms[igeom];
                const int natom = geometry->getNumAtoms();
                diff[igeom] = new real*[natom > 0 ? natom : 1];
                for (int iatom = 0; iatom < natom; ++iatom)
                {
                    diff[igeom][iatom] = new real[nnarch_diff_size(geometry, iatom, nbasis)];
                }
            }
        }
        else
        {
            // A null table makes fitSymmDiffRows build a new one with exact row sizes and restart
            // its list of room. Without derivatives the table simply stays null.
            this->symmDiff = nullptr;
            this->fitSymmDiffRows(withDiff);
            diff = this->symmDiff;
        }
    }

    // Started after the rows are in place, so the measured time leaves out their allocation.
    this->symmCalcTimer->start();

    // A member vector, so its storage is kept between calls. It holds a permutation of the
    // geometry indices, and results still go to data[igeom], so shuffling changes only when a
    // geometry is computed and not where it is stored.
    std::vector<int>& order = this->symmOrder;
    order.resize((size_t) ngeom);
    for (int i = 0; i < ngeom; ++i)
    {
        order[i] = i;
    }

    // Shuffles by swapping from the end, which spreads large and small geometries over the run. It
    // draws ngeom - 1 random numbers whichever branch computes the rows, so removing it would also
    // shift later draws from the same generator.
    for (int i = ngeom - 1; i >= 1; --i)
    {
        int j = (int) (random_real() * ((real) (i + 1)));
        if (j < 0)
        {
            j = 0;
        }
        // Guards the upper end: a draw of exactly 1.0 at i = ngeom - 1 would give j = ngeom, one
        // past the array. Since the loop only swaps entries, a cut index still leaves a valid
        // permutation.
        if (j > ngeom - 1)
        {
            j = ngeom - 1;
        }
        if (i != j)
        {
            const int k = order[i];
            order[i] = order[j];
            order[j] = k;
        }
    }

    const bool showing = !silent && forAll;

    if (showing && mympi_is_root())
    {
        if (this->property->getInsituTest() != 0 && this->learnable)
        {
            printf("  * Calculate symmetry functions of TRAINING data.\n\n");
        }
        else if (this->property->getInsituTest() != 0)
        {
            printf("  * Calculate symmetry functions of TESTING data.\n\n");
        }
        else
        {
            printf("  * Calculate symmetry functions.\n\n");
        }
    }

    const bool withBar = showing && ngeom > 1;
    if (withBar)
    {
        nnarch_progress_head();
    }

    int printed = 0;

#ifdef KIRUN_GPU
    // One configuration after another from this thread, its atoms in
    // batches of gpuAtomBlock, each one call of the calculator (which runs
    // its own OpenMP teams between the device's steps).
    const int block = this->property->getGpuAtomBlock();
    for (int ipos = 0; ipos < ngeom; ++ipos)
    {
        const int igeom = order[ipos];
        const Geometry* geometry = geoms[igeom];
        const int natom = geometry->getNumAtoms();

        for (int iatomStart = 0; iatomStart < natom; iatomStart += block)
        {
            // The last batch takes what is left: 10 atoms in blocks of 4 give the ranges 0 to 4, 4
            // to 8 and 8 to 10, with the end excluded. The block size has to be positive for the
            // loop to advance.
            const int iatomEnd = natom - iatomStart > block ? iatomStart + block : natom;
            func->calculate(geometry, iatomStart, iatomEnd, &data[igeom][iatomStart],
                            withDiff ? &diff[igeom][iatomStart] : nullptr);
        }

        if (withBar)
        {
            // Uses ipos + 1 because the geometry is finished by now. The first of 10 geometries
            // gives 95 / 10 = 9.5, cut to 9 marks.
            const int nmark = (int) (((real) (ipos + 1)) * ((real) PROGRESS_WIDTH) / ((real) ngeom));
            nnarch_progress_marks(&printed, nmark);
        }
    }
#else
    int counter = 0;
    const int nthread = nnarch_num_threads();

    // With at least as many geometries as threads, whole geometries keep the team busy. A single
    // geometry takes the other branch even with one thread.
    if (ngeom >= nthread && ngeom > 1)
    {
        // one geometry per iteration, handed out as threads come free
        #pragma omp parallel for schedule(dynamic, 1)
        for (int ipos = 0; ipos < ngeom; ++ipos)
        {
            const int igeom = order[ipos];
            const Geometry* geometry = geoms[igeom];
            const int natom = geometry->getNumAtoms();

            for (int iatom = 0; iatom < natom; ++iatom)
            {
                func->calculate(geometry, iatom, data[igeom][iatom], withDiff ? diff[igeom][iatom] : nullptr);
            }

            // Only thread 0 touches counter and printed, so neither needs a lock. It assumes that
            // the other threads finished one geometry each in the same time: with 4 threads and 10
            // geometries, its first step gives 4 * 95 / 10 = 38 marks.
            if (withBar && nnarch_thread_id() == 0)
            {
                counter += nthread;
                const int nmark = (int) (((real) counter) * ((real) PROGRESS_WIDTH) / ((real) ngeom));
                nnarch_progress_marks(&printed, nmark);
            }
        }
    }
    else
    {
        // Fewer geometries than threads (one configuration for testing,
        // sampling or dynamics): the atoms of all of them are shared out.
        // Each atom's rows depend on nothing else, so the thread count does
        // not change them.
        std::vector<std::pair<int, int>>& atoms = this->symmItems;
        // The list is a member and keeps its storage between calls, so the entries of the last
        // call have to be cleared first.
        atoms.clear();
        for (int ipos = 0; ipos < ngeom; ++ipos)
        {
            const int igeom = order[ipos];
            for (int iatom = 0; iatom < geoms[igeom]->getNumAtoms(); ++iatom)
            {
                // Flattening to (geometry, atom) pairs lets one parallel loop share the atoms of
                // several small geometries, instead of starting a team for each.
                atoms.emplace_back(igeom, iatom);
            }
        }
        const int nitem = (int) atoms.size();

        // a small configuration on as many threads as its neighbour entries
        // keep busy
        #pragma omp parallel for schedule(static) num_threads(nnarch_atom_threads(ngeom, geoms))
        for (int item = 0; item < nitem; ++item)
        {
            const int igeom = atoms[item].first;
            const int iatom = atoms[item].second;
            func->calculate(geoms[igeom], iatom, data[igeom][iatom], withDiff ? diff[igeom][iatom] : nullptr);

            if (withBar && nnarch_thread_id() == 0)
            {
                counter += nthread;
                const int nmark = (int) (((real) counter) * ((real) PROGRESS_WIDTH) / ((real) nitem));
                nnarch_progress_marks(&printed, nmark);
            }
        }
    }
#endif

    if (withBar)
    {
        nnarch_progress_tail(&printed);
    }

    this->symmCalcTimer->stop();

    if (forAll)
    {
        this->symmDataAll = data;
        this->symmDiffAll = diff;
        // New rows are raw, so the flag is cleared. Otherwise renormalizeSymmFuncs would stop on
        // them.
        this->symmDataAllNormed = false;
    }
    else
    {
        this->symmData = data;
        this->symmDiff = diff;
        this->symmDataNormed = false;
    }
}

// Finds the smallest and largest raw descriptor per element, over all basis functions together,
// and turns them into symmAve and symmDev. It reads symmDataAll when that is present; otherwise it
// computes the descriptors of geometrySet on the fly and keeps only their extremes. geometrySet is
// needed in both cases, for the element names.
void NNArch::statisticsSymmFuncs(const GeometrySet* geometrySet)
{
    if (geometrySet == nullptr)
    {
        stop_by_error("geometrySet is null.");
    }

    const bool fromAll = this->numGeomsAll > 0 && this->symmDataAll != nullptr;
    const int ngeom = fromAll ? this->numGeomsAll : geometrySet->getNumGeometries();

    if (ngeom < 1)
    {
        stop_by_error("total number of geometries is not positive.");
    }

    // The centre and range are taken over raw descriptors only.
    if (fromAll && this->symmDataAllNormed)
    {
        stop_by_error("symmDataAll have been renormalized, already.");
    }

    SymmFunc* func = this->getSymmFunc();
    const int nbasis = func->getNumBasis();
    const int nelem = this->numElems;

    // Copies of the previous scale, taken before it is overwritten, because rescaleWeight at the
    // end needs both the old and the new one.
    real* oldAve = new real[nelem];
    real* oldDev = new real[nelem];
    for (int ielem = 0; ielem < nelem; ++ielem)
    {
        oldAve[ielem] = this->symmAve[ielem];
        oldDev[ielem] = this->symmDev[ielem];
    }

    if (mympi_is_root())
    {
        printf("  * Renormalize symmetry functions.\n\n");
    }

    this->symmCalcTimer->start();

    const bool withBar = !fromAll && ngeom > 1;
    int printed = 0;
    if (withBar)
    {
        nnarch_progress_head();
    }

    real* symmMax = new real[nelem];
    real* symmMin = new real[nelem];
    for (int ielem = 0; ielem < nelem; ++ielem)
    {
        // Start values beyond the expected descriptors, so the first atom of an element replaces
        // both. An element with no atoms in any process keeps them and ends with a deviation of
        // -1.0e8, which the check below stops.
        symmMax[ielem] = (real) -1.0e8;
        symmMin[ielem] = (real) 1.0e8;
    }

#ifdef KIRUN_GPU
    // computed descriptors come in batches of gpuAtomBlock atoms
    const int block = this->property->getGpuAtomBlock();
    std::vector<real> scratch;
    std::vector<real*> blockRows;
#else
    const int nthread = nnarch_num_threads();
    // One row per thread, picked by thread id, so that threads don't overwrite each other. Nothing
    // is allocated when stored rows are read.
    real* scratch = fromAll ? nullptr : new real[(long) nthread * nbasis];
#endif

    // Sized for the largest geometry so that the two range buffers serve every geometry. Starting
    // at 1 avoids empty buffers.
    int maxAtoms = 1;
    for (int igeom = 0; igeom < ngeom; ++igeom)
    {
        const Geometry* geometry = fromAll ? this->geometriesAll[igeom] : geometrySet->getGeometry(igeom);
        if (geometry->getNumAtoms() > maxAtoms)
        {
            maxAtoms = geometry->getNumAtoms();
        }
    }

    real* atomMax = new real[maxAtoms];
    real* atomMin = new real[maxAtoms];

    for (int igeom = 0; igeom < ngeom; ++igeom)
    {
        const Geometry* geometry = fromAll ? this->geometriesAll[igeom] : geometrySet->getGeometry(igeom);
        const int natom = geometry->getNumAtoms();
        real** rows = fromAll ? this->symmDataAll[igeom] : nullptr;

        // the range of one atom's descriptors
        auto rangeOf = [&](int iatom, const real* row) {
            real vmax = (real) -1.0e8;
            real vmin = (real) 1.0e8;
            for (int ibase = 0; ibase < nbasis; ++ibase)
            {
                vmax = row[ibase] > vmax ? row[ibase] : vmax;
                vmin = row[ibase] < vmin ? row[ibase] : vmin;
            }

            // Each atom writes its own slot, so threads can run this without a lock.
            atomMax[iatom] = vmax;
            atomMin[iatom] = vmin;
        };

#ifdef KIRUN_GPU
        // Stored rows need no calculator call, so the whole geometry is one block. An empty
        // geometry gives a block of 0, but the loop below then does not run at all.
        const int lenBlock = fromAll ? natom : (natom < block ? natom : block);
        if (!fromAll && blockRows.size() < (size_t) lenBlock)
        {
            scratch.resize((size_t) lenBlock * (size_t) nbasis);
            blockRows.resize((size_t) lenBlock);
            // Resizing may move the scratch storage, so every row pointer is set again and not
            // just the new ones.
            for (int i = 0; i < lenBlock; ++i)
            {
                blockRows[i] = &scratch[(size_t) i * nbasis];
            }
        }

        for (int iatomStart = 0; iatomStart < natom; iatomStart += lenBlock)
        {
            const int iatomEnd = natom - iatomStart > lenBlock ? iatomStart + lenBlock : natom;
            if (!fromAll)
            {
                func->calculate(geometry, iatomStart, iatomEnd, blockRows.data(), nullptr);
            }

            #pragma omp parallel for schedule(static)
            for (int iatom = iatomStart; iatom < iatomEnd; ++iatom)
            {
                rangeOf(iatom, fromAll ? rows[iatom] : blockRows[iatom - iatomStart]);
            }
        }
#else
        #pragma omp parallel for schedule(static)
        for (int iatom = 0; iatom < natom; ++iatom)
        {
            const real* row;
            if (fromAll)
            {
                row = rows[iatom];
            }
            else
            {
                real* work = &scratch[(long) nnarch_thread_id() * nbasis];
                func->calculate(geometry, iatom, work, nullptr);
                row = work;
            }
            rangeOf(iatom, row);
        }
#endif

        // Done by one thread, since several atoms of the same element update the same entry. The
        // element index is checked before it is used on the arrays.
        for (int iatom = 0; iatom < natom; ++iatom)
        {
            const int ielem = geometry->getElement(iatom);
            if (ielem < 0 || ielem >= nelem)
            {
                stop_by_error("index of element is out of range.");
            }
            symmMax[ielem] = atomMax[iatom] > symmMax[ielem] ? atomMax[iatom] : symmMax[ielem];
            symmMin[ielem] = atomMin[iatom] < symmMin[ielem] ? atomMin[iatom] : symmMin[ielem];
        }

        if (withBar)
        {
            // Uses igeom without adding one, so the bar lags by one geometry and the tail prints
            // the rest.
            const int nmark = (int) (((real) igeom) * ((real) PROGRESS_WIDTH) / ((real) ngeom));
            nnarch_progress_marks(&printed, nmark);
        }
    }

    // Merged across processes before the scale is derived, so that it reflects the geometries held
    // by the other processes too.
    mympi_max(symmMax, nelem);
    mympi_min(symmMin, nelem);

    for (int ielem = 0; ielem < nelem; ++ielem)
    {
        // Centre and half width of the range, not a mean and a standard deviation. A range from -1
        // to 3 gives 1 and 2, which later maps 3 to 1 and -1 to -1.
        this->symmAve[ielem] = (symmMax[ielem] + symmMin[ielem]) * ((real) 0.5);
        this->symmDev[ielem] = (symmMax[ielem] - symmMin[ielem]) * ((real) 0.5);

        // renormalizeSymmFuncs divides by this value, so a nearly constant descriptor range would
        // blow up the rows and their derivatives.
        if (this->symmDev[ielem] < ((real) 0.01))
        {
            stop_by_error("deviation of symmetry functions is too small.");
        }
    }

    if (withBar)
    {
        nnarch_progress_tail(&printed);
    }

    this->symmCalcTimer->stop();

    if (mympi_is_root())
    {
        for (int ielem = 0; ielem < nelem; ++ielem)
        {
            if (ielem >= geometrySet->getNumElements())
            {
                stop_by_error("index of element is out of range.");
            }

            // Centre minus and plus half width gives back the smallest and largest value found.
            printf("    G (%-6s) = [ %+.3e , %+.3e ]\n", geometrySet->getElementName(ielem),
                   (double) (this->symmAve[ielem] - this->symmDev[ielem]),
                   (double) (this->symmAve[ielem] + this->symmDev[ielem]));
        }
        printf("\n");
        fflush(stdout);
    }

    const Property* prop = this->property;

    for (int ielem = 0; ielem < nelem; ++ielem)
    {
        // No positive earlier deviation means no earlier scale to convert from, so the weights of
        // this element stay as they are. The negated test also skips a NaN.
        if (!(oldDev[ielem] > ZERO))
        {
            continue;
        }

        if (this->isEnergyMode() && this->interLayersEnergy != nullptr && prop->getLayersEnergy() > 0)
        {
            for (int imodel = 0; imodel < prop->getModelsEnergy(); ++imodel)
            {
                // Only the layer at index 0 is adjusted, in each model of the element. It receives
                // both scales because the network's input for the same raw descriptor changes with
                // them.
                this->interLayersEnergy[ielem][imodel][0]->rescaleWeight(
                    oldAve[ielem], oldDev[ielem], this->symmAve[ielem], this->symmDev[ielem]);
            }
        }

        if (this->isChargeMode() && this->interLayersCharge != nullptr && prop->getLayersCharge() > 0)
        {
            for (int imodel = 0; imodel < prop->getModelsCharge(); ++imodel)
            {
                this->interLayersCharge[ielem][imodel][0]->rescaleWeight(
                    oldAve[ielem], oldDev[ielem], this->symmAve[ielem], this->symmDev[ielem]);
            }
        }
    }

#ifndef KIRUN_GPU
    delete[] scratch;
#endif
    delete[] atomMax;
    delete[] atomMin;
    delete[] symmMax;
    delete[] symmMin;
    delete[] oldAve;
    delete[] oldDev;
}

// Takes over the scale of another network with the same number of elements. Unlike the overload
// that measures it, this one leaves the layer weights untouched.
void NNArch::statisticsSymmFuncs(const NNArch* arch)
{
    if (arch == nullptr)
    {
        stop_by_error("arch is null.");
    }

    if (arch->numElems != this->numElems)
    {
        stop_by_error("incorrect #elements of arch.");
    }

    for (int ielem = 0; ielem < this->numElems; ++ielem)
    {
        this->symmAve[ielem] = arch->symmAve[ielem];
        this->symmDev[ielem] = arch->symmDev[ielem];
    }
}

void NNArch::renormalizeSymmFuncs()
{
    this->renormalizeSymmFuncs(false);
}

// Maps each row to (value - centre) / half width of its atom's element, in place. The raw values
// are gone afterwards, so the checks stop a second pass, which would scale them twice.
void NNArch::renormalizeSymmFuncs(bool forAll)
{
    const int nbasis = this->getSymmFunc()->getNumBasis();

    for (int ielem = 0; ielem < this->numElems; ++ielem)
    {
        // Written as a negated comparison so that a NaN stops here as well as a zero or negative
        // deviation.
        if (!(this->symmDev[ielem] > ZERO))
        {
            stop_by_error("symmDev have not been prepared.");
        }
    }

    int ngeom;
    const Geometry** geoms;
    real*** data;
    real*** diff;

    if (forAll)
    {
        if (this->numGeomsAll < 1)
        {
            stop_by_error("geometriesAll have not been set.");
        }
        if (this->symmDataAll == nullptr)
        {
            stop_by_error("symmDataAll have not been prepared.");
        }
        // Each computed set is normalised exactly once.
        if (this->symmDataAllNormed)
        {
            stop_by_error("symmDataAll have been renormalized, already.");
        }
        ngeom = this->numGeomsAll;
        geoms = this->geometriesAll;
        data = this->symmDataAll;
        diff = this->symmDiffAll;
    }
    else
    {
        if (this->numGeoms < 1)
        {
            stop_by_error("geometries have not been set.");
        }
        if (this->symmData == nullptr)
        {
            stop_by_error("symmData have not been prepared.");
        }
        // A picked batch shares the all-set's rows, which are normalised.
        if (this->symmDataNormed || this->pickingGeoms)
        {
            stop_by_error("symmData have been renormalized, already.");
        }
        ngeom = this->numGeoms;
        geoms = this->geometries;
        data = this->symmData;
        diff = this->symmDiff;
    }

    this->symmCalcTimer->start();

    const real* ave = this->symmAve;
    const real* dev = this->symmDev;

    // each atom's rows by themselves
    auto normalize = [&](int igeom, int iatom) {
        const Geometry* geometry = geoms[igeom];
        const int ielem = geometry->getElement(iatom);
        const real a = ave[ielem];
        const real d = dev[ielem];

        real* row = data[igeom][iatom];
        for (int ibase = 0; ibase < nbasis; ++ibase)
        {
            // With centre 1 and half width 2, a raw 3 becomes 1 and a raw 0 becomes -0.5. Values
            // outside the measured range are not cut and land outside -1 to 1.
            row[ibase] = (row[ibase] - a) / d;
        }

        if (diff != nullptr)
        {
            real* drow = diff[igeom][iatom];
            // The length follows the current neighbour count and not the room of the row, which
            // may be larger and hold unset values at its end.
            const long ndiff = nnarch_diff_size(geometry, iatom, nbasis);
            for (long k = 0; k < ndiff; ++k)
            {
                // The centre is a constant and vanishes in a derivative, so only the division
                // applies. Values and derivatives have to share the same divisor to stay
                // consistent.
                drow[k] /= d;
            }
        }
    };

    if (ngeom >= nnarch_num_threads() && ngeom > 1)
    {
        // whole geometries per thread, in one team
        #pragma omp parallel for schedule(dynamic, 1)
        for (int igeom = 0; igeom < ngeom; ++igeom)
        {
            for (int iatom = 0; iatom < geoms[igeom]->getNumAtoms(); ++iatom)
            {
                normalize(igeom, iatom);
            }
        }
    }
    else
    {
        // One thread count, worked out from the entries of all geometries, is used for the team of
        // each geometry in turn.
        const int threads = nnarch_atom_threads(ngeom, geoms);
        for (int igeom = 0; igeom < ngeom; ++igeom)
        {
            const int natom = geoms[igeom]->getNumAtoms();

            #pragma omp parallel for schedule(static) num_threads(threads)
            for (int iatom = 0; iatom < natom; ++iatom)
            {
                normalize(igeom, iatom);
            }
        }
    }

    this->symmCalcTimer->stop();

    if (forAll)
    {
        this->symmDataAllNormed = true;
    }
    else
    {
        this->symmDataNormed = true;
    }
}

// Builds the histograms and writes them to a file. Each process takes part in calcDistribution,
// the root alone writes, and all wait until it is done.
void NNArch::writeSymmFuncsDist(const char* fileName, const GeometrySet* geometrySet)
{
    if (geometrySet == nullptr)
    {
        stop_by_error("geometrySet is null.");
    }

    if (mympi_is_root())
    {
        printf("  * Write distributions of symmetry functions.\n\n");
    }

    // The histograms are built from raw descriptors.
    if (this->numGeomsAll > 0 && this->symmDataAll != nullptr && this->symmDataAllNormed)
    {
        stop_by_error("symmDataAll have been renormalized, already.");
    }

    SymmFuncDistribution* dist = this->getSymmFuncDist();

    dist->calcDistribution(geometrySet, this->numGeomsAll, this->geometriesAll,
                           (const real***) this->symmDataAll);

    if (mympi_is_root())
    {
        dist->writeDistribution(fileName, geometrySet);
    }

    mympi_wait();
}

void NNArch::readSymmFuncsDist(const char* fileName, const GeometrySet* geometrySet)
{
    if (geometrySet == nullptr)
    {
        stop_by_error("geometrySet is null.");
    }

    if (mympi_is_root())
    {
        printf("  * Read distributions of symmetry functions.\n\n");

        this->getSymmFuncDist()->readDistribution(fileName, geometrySet);
    }

    mympi_wait();

    // Called on every process and after the wait, because only the root has read the file and the
    // others get the distribution from here.
    this->getSymmFuncDist()->shareDistribution();
}

// Tells whether any geometry of the batch has descriptors that the stored distribution reports as
// unknown, with maxDist passed on as the limit. An empty batch has none. The batch's rows have to
// be computed first, as they are read directly here.
bool NNArch::hasUnknownSymmFuncs(int maxDist)
{
    if (this->numGeoms < 1)
    {
        return false;
    }

    for (int igeom = 0; igeom < this->numGeoms; ++igeom)
    {
        SymmFuncDistribution* dist = this->getSymmFuncDist();

        if (dist->isUnknownSymmFunc(this->geometries[igeom], (const real**) this->symmData[igeom], maxDist))
        {
            // One unknown geometry settles the answer, so the rest are not examined.
            return true;
        }
    }

    return false;
}
