// Periodic neighbour search of the working geometry: every pair of atom
// images within the cut-off, each pair once.
#include "ReaxPot.h"

#include <omp.h>

#include <algorithm>
#include <cmath>

namespace
{

// Squared distance (A^2) at or below which two images are no neighbours.
const double REAX_MIN_R2 = 0.01;

// Periodic images considered per atom; a cell so flat that more are needed
// has no sensible neighbour list.
const double REAX_MAX_IMAGES = 16777216.0;

// The binning table never exceeds this many bins; wider bins keep the
// search exact.
const double REAX_MAX_BINS = 4194304.0;

// Bins are at least this fraction of the cut-off wide; the search scans the
// bins of each row that the cut-off sphere can reach.
const double REAX_BIN_WIDTH = 0.25;

// Neighbours of one atom, as in the neighbour lists of the descriptors:
// several times what the densest solid has within the longest cut-offs in
// use. Beyond it a parameter file's cut-off is absurd, and the lists would
// take gigabytes.
const double REAX_MAX_NEIGHBORS = 10000.0;

// Slack (A) of the bin ranges, so that rounding never drops a pair.
const double REAX_BIN_SLACK = 1.0e-9;

inline int binOf(double value, double minValue, double invWidth, int num)
{
    const double t = (value - minValue) * invWidth;
    if (!(t >= 0.0))
    {
        return 0;
    }
    if (t >= (double) num)
    {
        return num - 1;
    }
    return std::min((int) t, num - 1);
}

}

// Lists each pair {i, j, shift} with 0.01 < r^2 < cutoff^2 once: from atom i
// the images of atoms j > i, and of atom i itself the shifts above zero in
// lexicographic order (one ordering key of atom and shift), so that a pair
// and its reverse are never both taken. Pairs within cutoffBond are also
// listed in bondPairs.
void ReaxPot::createNeighbors(double cutoff, double cutoffBond)
{
    this->numPairs = 0;
    this->numBondPairs = 0;

    if (!(cutoff > 0.0))
    {
        return;
    }

    const double* l = this->lattice;
    const double* m = this->invLattice;
    const double* pos = this->positions.data();
    const int n = this->numAtoms;

    // images along each cell vector, from the spacing of the lattice planes
    int numImages[3];
    double totalImages = 1.0;
    for (int k = 0; k < 3; ++k)
    {
        const double s = m[k] * m[k] + m[k + 3] * m[k + 3] + m[k + 6] * m[k + 6];
        const double count = std::ceil(cutoff * std::sqrt(s));
        totalImages *= 2.0 * count + 1.0;
        if (!(totalImages <= REAX_MAX_IMAGES))
        {
            stop_by_error("too many periodic images for detecting neighbors.");
        }
        numImages[k] = (int) count;
    }
    const int na = numImages[0];
    const int nb = numImages[1];
    const int nc = numImages[2];
    const long long imagesPerAtom = (long long) (2 * na + 1) * (2 * nb + 1) * (2 * nc + 1);
    const long long zeroImage = (na * (2 * nb + 1) + nb) * (2 * nc + 1) + nc;

    // the count of neighbours and of stored images that the density of the
    // cell predicts, checked before anything is stored
    const double density = (double) n / this->volume;
    if (!(density * (4.0 * M_PI / 3.0) * cutoff * cutoff * cutoff <= REAX_MAX_NEIGHBORS))
    {
        stop_by_error("too many neighbors for detecting neighbors.");
    }

    // the box around the cell, grown by the cut-off
    double boxMin[3];
    double boxMax[3];
    for (int k = 0; k < 3; ++k)
    {
        boxMin[k] = -cutoff;
        boxMax[k] = cutoff;
        for (int ivec = 0; ivec < 3; ++ivec)
        {
            const double value = l[3 * ivec + k];
            if (value <= 0.0)
            {
                boxMin[k] += value;
            }
            else
            {
                boxMax[k] += value;
            }
        }
    }

    const double boxVolume = (boxMax[0] - boxMin[0]) * (boxMax[1] - boxMin[1]) * (boxMax[2] - boxMin[2]);
    if (!(density * boxVolume <= 8.0 * REAX_MAX_NEIGHBORS * (double) std::max(n, 1)))
    {
        stop_by_error("too many neighbors for detecting neighbors.");
    }

    double binNums[3];
    for (int k = 0; k < 3; ++k)
    {
        binNums[k] = std::max(1.0, std::floor((boxMax[k] - boxMin[k]) / (REAX_BIN_WIDTH * cutoff)));
    }
    while (binNums[0] * binNums[1] * binNums[2] > REAX_MAX_BINS)
    {
        const int k = (binNums[0] >= binNums[1] && binNums[0] >= binNums[2]) ? 0 : (binNums[1] >= binNums[2] ? 1 : 2);
        binNums[k] = std::ceil(0.5 * binNums[k]);
    }

    int num[3];
    double len[3];
    double inv[3];
    for (int k = 0; k < 3; ++k)
    {
        num[k] = (int) binNums[k];
        len[k] = (boxMax[k] - boxMin[k]) / binNums[k];
        inv[k] = 1.0 / len[k];
    }
    const int numBins = num[0] * num[1] * num[2];

    // bins ordered x, y, z with z fastest, so that a run of z bins is one
    // range of the table
    auto binIndex = [&](int ix, int iy, int iz) { return iz + num[2] * (iy + num[1] * ix); };

    // every image inside the box, then grouped by bin in entry order
    this->images.clear();
    this->imageBins.clear();
    this->binStarts.assign((size_t) numBins + 1, 0);
    for (int i = 0; i < n; ++i)
    {
        long long order = i * imagesPerAtom;
        for (int ia = -na; ia <= na; ++ia)
        {
            for (int ib = -nb; ib <= nb; ++ib)
            {
                for (int ic = -nc; ic <= nc; ++ic, ++order)
                {
                    const double qx = pos[3 * i + 0] + ia * l[0] + ib * l[3] + ic * l[6];
                    const double qy = pos[3 * i + 1] + ia * l[1] + ib * l[4] + ic * l[7];
                    const double qz = pos[3 * i + 2] + ia * l[2] + ib * l[5] + ic * l[8];
                    if (qx < boxMin[0] || qx > boxMax[0] || qy < boxMin[1] || qy > boxMax[1]
                        || qz < boxMin[2] || qz > boxMax[2])
                    {
                        continue;
                    }

                    const int ibin = binIndex(binOf(qx, boxMin[0], inv[0], num[0]),
                                              binOf(qy, boxMin[1], inv[1], num[1]),
                                              binOf(qz, boxMin[2], inv[2], num[2]));
                    this->images.push_back(BinImage{qx, qy, qz, i, order});
                    this->imageBins.push_back(ibin);
                    this->binStarts[ibin + 1]++;
                }
            }
        }
    }

    for (int ibin = 0; ibin < numBins; ++ibin)
    {
        this->binStarts[ibin + 1] += this->binStarts[ibin];
    }

    // stable counting sort: entries of one bin keep their order
    const size_t numEntries = this->images.size();
    this->binnedImages.resize(numEntries);
    this->binFill.assign(this->binStarts.begin(), this->binStarts.end() - 1);
    for (size_t e = 0; e < numEntries; ++e)
    {
        this->binnedImages[this->binFill[this->imageBins[e]]++] = this->images[e];
    }

    const BinImage* table = this->binnedImages.data();
    const int* starts = this->binStarts.data();
    const double cutoff2 = cutoff * cutoff;
    const double cutoffBond2 = cutoffBond * cutoffBond;

    // The pairs of atom i, appended to out and outBond from count and
    // countBond on.
    auto searchAtom = [&](int i, std::vector<Pair>& outPairs, std::vector<int>& outBonds, size_t& count,
                          size_t& countBond) {
        const double xi = pos[3 * i + 0];
        const double yi = pos[3 * i + 1];
        const double zi = pos[3 * i + 2];
        const long long orderZero = i * imagesPerAtom + zeroImage;
        const size_t countAtom = count;
        const double reach = cutoff + REAX_BIN_SLACK;
        const double reach2 = reach * reach;
        const int ix1 = binOf(xi - reach, boxMin[0], inv[0], num[0]);
        const int ix2 = binOf(xi + reach, boxMin[0], inv[0], num[0]);
        const int iy1 = binOf(yi - reach, boxMin[1], inv[1], num[1]);
        const int iy2 = binOf(yi + reach, boxMin[1], inv[1], num[1]);

        for (int ix = ix1; ix <= ix2; ++ix)
        {
            // distance from the atom to the slab of bins ix along x
            const double x1 = boxMin[0] + ix * len[0];
            const double gx = std::max(0.0, std::max(x1 - xi, xi - (x1 + len[0])) - REAX_BIN_SLACK);
            for (int iy = iy1; iy <= iy2; ++iy)
            {
                const double y1 = boxMin[1] + iy * len[1];
                const double gy = std::max(0.0, std::max(y1 - yi, yi - (y1 + len[1])) - REAX_BIN_SLACK);
                const double rest2 = reach2 - gx * gx - gy * gy;
                if (!(rest2 > 0.0))
                {
                    continue;
                }

                // the bins of the row that the sphere reaches along z
                const double rest = std::sqrt(rest2) + REAX_BIN_SLACK;
                const int iz1 = binOf(zi - rest, boxMin[2], inv[2], num[2]);
                const int iz2 = binOf(zi + rest, boxMin[2], inv[2], num[2]);
                const int first = starts[binIndex(ix, iy, iz1)];
                const int last = starts[binIndex(ix, iy, iz2) + 1];

                // room for every candidate of the run: the loop below
                // writes each one and keeps it by advancing the counts
                const size_t room = count + (size_t) (last - first);
                if (room > outPairs.size())
                {
                    outPairs.resize(std::max((size_t) 1024, 2 * room));
                    outBonds.resize(outPairs.size());
                }
                Pair* out = outPairs.data();
                int* outBond = outBonds.data();

                for (int e = first; e < last; ++e)
                {
                    const BinImage& img = table[e];
                    const double dx = img.x - xi;
                    const double dy = img.y - yi;
                    const double dz = img.z - zi;
                    const double rr = dx * dx + dy * dy + dz * dz;
                    const bool after = img.order > orderZero;
                    const bool near = (rr < cutoff2) & (rr > REAX_MIN_R2);
                    const bool take = after & near;

                    Pair& pair = out[count];
                    pair.i = i;
                    pair.j = img.atom;
                    pair.rr = rr;
                    pair.dx = dx;
                    pair.dy = dy;
                    pair.dz = dz;
                    outBond[countBond] = (int) count;
                    countBond += (size_t) (take & (rr < cutoffBond2));
                    count += (size_t) take;
                }
            }
        }

        if ((double) (count - countAtom) > REAX_MAX_NEIGHBORS)
        {
            stop_by_error("too many neighbors for detecting neighbors.");
        }
    };

    if (!this->threaded)
    {
        size_t count = 0;
        size_t countBond = 0;
        for (int i = 0; i < n; ++i)
        {
            searchAtom(i, this->pairs, this->bondPairs, count, countBond);
        }
        this->numPairs = count;
        this->numBondPairs = countBond;
        return;
    }

    // Each thread searches a block of atoms, the blocks in atom order; their
    // pairs are joined in the same order, so that the list is the one that
    // a single thread makes.
    const int numThreads = omp_get_max_threads();
    if ((int) this->threadPairs.size() < numThreads)
    {
        this->threadPairs.resize((size_t) numThreads);
    }
    this->threadCounts.assign(2 * (size_t) numThreads + 2, 0);
    size_t* counts = this->threadCounts.data();

#pragma omp parallel num_threads(numThreads)
    {
        const int ithread = omp_get_thread_num();
        ThreadPairs& mine = this->threadPairs[ithread];
        size_t count = 0;
        size_t countBond = 0;

#pragma omp for schedule(static)
        for (int i = 0; i < n; ++i)
        {
            searchAtom(i, mine.pairs, mine.bondPairs, count, countBond);
        }

        counts[2 * ithread + 2] = count;
        counts[2 * ithread + 3] = countBond;
    }

    size_t total = 0;
    size_t totalBond = 0;
    for (int t = 0; t < numThreads; ++t)
    {
        total += counts[2 * t + 2];
        totalBond += counts[2 * t + 3];
    }
    if (total > this->pairs.size())
    {
        this->pairs.resize(std::max((size_t) 1024, 2 * total));
    }
    if (totalBond > this->bondPairs.size())
    {
        this->bondPairs.resize(std::max((size_t) 1024, 2 * totalBond));
    }

    size_t at = 0;
    size_t atBond = 0;
    for (int t = 0; t < numThreads; ++t)
    {
        const ThreadPairs& part = this->threadPairs[t];
        const size_t count = counts[2 * t + 2];
        const size_t countBond = counts[2 * t + 3];
        std::copy(part.pairs.begin(), part.pairs.begin() + count, this->pairs.begin() + at);
        for (size_t k = 0; k < countBond; ++k)
        {
            this->bondPairs[atBond + k] = part.bondPairs[k] + (int) at;
        }
        at += count;
        atBond += countBond;
    }

    this->numPairs = total;
    this->numBondPairs = totalBond;
}
