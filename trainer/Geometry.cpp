/*
 * Turns one periodic configuration of atoms into wrapped coordinates, neighbour lists within a
 * cutoff and, on request, energies and forces with a smoothed short-range Coulomb term added in.
 * The constructor sizes the arrays, setAtom fills them, and haveSetAtoms then runs inverse
 * lattice, wrapping, neighbour search and Coulomb term in that order, because each step reads what
 * the earlier ones left. After a change of cell or positions, setLattice, updateAtoms and
 * updateNeighbors rerun parts of that chain. Cell vectors are the rows of the lattice, and a
 * neighbour is an atom index with three integer cell offsets, so its position is rebuilt from the
 * current coordinates and lattice. transfer hands the loaded data to another MPI rank without the
 * derived inverse and lists.
 */
#include "Geometry.h"
#include "MyMPI.h"

#include <algorithm>

#ifdef KIRUN_DOUBLE
#define PI_REAL ((real) 3.14159265358979323846)
#else
#define PI_REAL ((real) 3.14159265358979323846f)
#endif

// Squared distance (Angstrom^2) below which a wrapped atom keeps its stored
// position bit for bit.
#define WRAP_TOLERANCE2 ((real) 1.0e-6)

// Squared distance (Angstrom^2) at or below which two images are never
// neighbours; removes the atom itself at zero offset.
#define NEIGHBOR_MIN_R2 ((real) 0.01)

// The binning table never exceeds this many bins. Bins may be wider than the
// cutoff, so merging bins of a huge cell keeps the search exact.
#define MAX_BINS 4194304.0

// Periodic images considered per atom; a cell so flat that more are needed
// has no sensible neighbour list.
#define MAX_IMAGES 16777216.0

// Neighbours of one atom: several times what the densest solid has within
// the longest cut-offs in use (about 1,500 within 15 Angstrom). Beyond it the
// descriptors of one configuration, quadratic in the count, would take hours.
#define MAX_NEIGHBORS 10000

// Leaves the object allocated but not ready: atoms sit at the origin, the inverse lattice is all
// zero and the neighbour lists are empty. The inverse is computed only by haveSetAtoms or
// setLattice, so one of them has to run before wrapping or searching.
Geometry::Geometry(const real* lattice, int numAtoms, bool withKIRUN)
{
    if (lattice == nullptr)
    {
        stop_by_error("lattice is null.");
    }

    if (numAtoms <= 0)
    {
        stop_by_error("number of atoms is not positive.");
    }

    for (int i = 0; i < 9; ++i)
    {
        this->lattice[i] = lattice[i];
        this->invLattice[i] = ZERO;
    }

    this->numAtoms = numAtoms;
    this->withKIRUN = withKIRUN;
    this->totEnergy = 0.0;

    // Widened before the multiplication, so that 3 * n is computed in size_t and cannot overflow
    // int.
    const size_t n = (size_t) numAtoms;
    this->elements.assign(n, 0);
    this->atomNums.assign(n, 0);
    this->coords.assign(3 * n, ZERO);
    this->forces.assign(3 * n, ZERO);
    this->energies.assign(n, 0.0);
    this->charges.assign(n, ZERO);

    this->neighbors.resize(n);
    this->numNeighbors.assign(n, 0);
}

Geometry::~Geometry()
{
}

// Stores the values as given, without wrapping the position or adding the energy to totEnergy. An
// atom set after haveSetAtoms is not reflected in the wrapping or the neighbour lists until they
// are built again.
void Geometry::setAtom(int iatom, int element, int atomNum,
                       real x, real y, real z, real fx, real fy, real fz,
                       double energy, real charge)
{
    if (iatom < 0 || iatom >= this->numAtoms)
    {
        stop_by_error("index of atom is out of range.");
    }

    this->elements[iatom] = element;
    this->atomNums[iatom] = atomNum;

    this->coords[3 * iatom + 0] = x;
    this->coords[3 * iatom + 1] = y;
    this->coords[3 * iatom + 2] = z;

    this->forces[3 * iatom + 0] = fx;
    this->forces[3 * iatom + 1] = fy;
    this->forces[3 * iatom + 2] = fz;

    this->energies[iatom] = energy;
    this->charges[iatom] = charge;
}

// Call it after the atoms are set. With withCharge it adds to the stored energies and forces in
// place, so a second such call on the same data would add the Coulomb term twice. A cutoff of zero
// or less skips the neighbour search, and is an error when withCharge is set.
void Geometry::haveSetAtoms(real cutoff, bool withCharge)
{
    calcInvLattice(this);

    packAtomsIntoCell(this);

    if (cutoff > ZERO)
    {
        createNeighbors(this, cutoff);
    }

    if (withCharge)
    {
        if (cutoff <= ZERO)
        {
            stop_by_error("cannot calculate short-coulomb, because cutoff is not positive.");
        }

        removeShortCoulomb(this, cutoff);
    }
}

// For moved atoms in an unchanged cell: the inverse lattice is used as it stands, so a new cell
// has to go through setLattice first. Lists keep their storage here, unlike in updateNeighbors.
void Geometry::updateAtoms(real cutoff)
{
    // Wrapping comes first because it can move an atom by whole cell vectors, which would make the
    // cell offsets in lists built before it point to the wrong images.
    packAtomsIntoCell(this);
    createNeighbors(this, cutoff);
}

// Replaces the cell and its inverse together, so that the two stay consistent. Cartesian
// coordinates and neighbour lists are left as they were; updateAtoms brings both in line with the
// new cell.
void Geometry::setLattice(const real* lattice)
{
    if (lattice == nullptr)
    {
        stop_by_error("lattice is null.");
    }

    for (int i = 0; i < 9; ++i)
    {
        this->lattice[i] = lattice[i];
    }

    calcInvLattice(this);
}

// Frees the old lists before searching, so each new one is allocated at its exact size. The
// coordinates are not wrapped here; the search counts its images for atoms already inside the
// cell.
void Geometry::updateNeighbors(real cutoff)
{
    this->clearNeighbors();
    createNeighbors(this, cutoff);
}

void Geometry::clearNeighbors()
{
    for (int i = 0; i < this->numAtoms; ++i)
    {
        // Swapping with an empty temporary gives the memory back, whereas clear() would keep the
        // capacity.
        std::vector<NeighborEntry>().swap(this->neighbors[i]);
        this->numNeighbors[i] = 0;
    }
}

// Inverts the 3x3 matrix as cofactors over the determinant. For an orthogonal cell of 4, 5 and 10
// the determinant is 200 and m[0] = 50 / 200 = 0.25, the inverse of the first edge.
void Geometry::calcInvLattice(Geometry* obj)
{
    if (obj == nullptr)
    {
        stop_by_error("obj is null.");
    }

    const real* l = obj->lattice;
    real* m = obj->invLattice;

    const real det = l[0] * (l[4] * l[8] - l[5] * l[7])
                   + l[1] * (l[5] * l[6] - l[3] * l[8])
                   + l[2] * (l[3] * l[7] - l[4] * l[6]);

    // The absolute value admits left-handed cells, whose determinant is negative. Written as a
    // negated >=, the test also stops on NaN. The limit is a volume of 0.1, so a cube of edge 0.4
    // (0.064) is refused as well.
    if (!(fabs(det) >= ((real) 0.1)))
    {
        stop_by_error("volume of lattice is zero.");
    }

    m[0] = (l[4] * l[8] - l[5] * l[7]) / det;
    m[1] = (l[2] * l[7] - l[1] * l[8]) / det;
    m[2] = (l[1] * l[5] - l[2] * l[4]) / det;
    m[3] = (l[5] * l[6] - l[3] * l[8]) / det;
    m[4] = (l[0] * l[8] - l[2] * l[6]) / det;
    m[5] = (l[2] * l[3] - l[0] * l[5]) / det;
    m[6] = (l[3] * l[7] - l[4] * l[6]) / det;
    m[7] = (l[1] * l[6] - l[0] * l[7]) / det;
    m[8] = (l[0] * l[4] - l[1] * l[3]) / det;
}

// Goes to fractional coordinates, drops their whole part and comes back. In a cube of edge 10, x =
// -0.5 gives u = -0.05, floor -1, u = 0.95 and a new x of 9.5. Needs an inverse that matches the
// current lattice. Each iteration writes only its own atom, so the loop can be shared among
// threads.
void Geometry::packAtomsIntoCell(Geometry* obj)
{
    if (obj == nullptr)
    {
        stop_by_error("obj is null.");
    }

    const real* l = obj->lattice;
    const real* m = obj->invLattice;
    real* coords = obj->coords.data();
    const int numAtoms = obj->numAtoms;

    // a few operations per atom: threads only for large cells
#pragma omp parallel for schedule(static) num_threads(threads_for_work(numAtoms, 4096))
    for (int iatom = 0; iatom < numAtoms; ++iatom)
    {
        real* r = &coords[3 * iatom];
        const real x = r[0];
        const real y = r[1];
        const real z = r[2];

        // Cell vectors are rows, so a fractional coordinate is the position times a column of the
        // inverse: elements 0, 3, 6 for the first vector.
        real u = x * m[0] + y * m[3] + z * m[6];
        real v = x * m[1] + y * m[4] + z * m[7];
        real w = x * m[2] + y * m[5] + z * m[8];
        u -= floor(u);
        v -= floor(v);
        w -= floor(w);

        const real x1 = u * l[0] + v * l[3] + w * l[6];
        const real y1 = u * l[1] + v * l[4] + w * l[7];
        const real z1 = u * l[2] + v * l[5] + w * l[8];

        const real dx = x1 - x;
        const real dy = y1 - y;
        const real dz = z1 - z;
        // An atom already inside comes back at the same place apart from rounding; skipping the
        // write keeps repeated wrapping from making it drift. A real wrap moves it by at least one
        // cell vector, far above the tolerance.
        if ((dx * dx + dy * dy + dz * dz) > WRAP_TOLERANCE2)
        {
            r[0] = x1;
            r[1] = y1;
            r[2] = z1;
        }
    }
}

namespace
{

// An image of an atom of the cell, with its position.
struct BinEntry
{
    // The atom this image was made from; ia, ib and ic count the cell vectors added to its
    // position x, y, z.
    int index;
    int ia;
    int ib;
    int ic;
    real x;
    real y;
    real z;
};

// Working memory of the neighbour search, kept per thread so that repeated
// searches allocate nothing once it has grown.
struct BinningTable
{
    std::vector<BinEntry> images;     // images in entry order
    std::vector<int> imageBins;       // bin of each image
    std::vector<int> countTable;      // entries per bin
    std::vector<int> startTable;      // first entry of each bin
    std::vector<BinEntry> atomTable;  // entries grouped by bin, entry order kept
};

// One instance per thread: inside a parallel region these names mean the worker's own copy, not
// the one the calling thread filled.
thread_local BinningTable binningTable;
thread_local std::vector<NeighborEntry> neighborBuffer;

// Clamps to 0 .. num - 1, with NaN going to bin 0. The range tests come before the cast because
// converting an out-of-range value to int is undefined. With a minimum of -6 and three bins over a
// length of 22, the upper edge 16 gives t = 3 and goes into bin 2.
inline int binIndex(real value, real minValue, real width, int num)
{
    const real t = (value - minValue) / width;
    if (!(t >= ZERO))
    {
        return 0;
    }
    if (t >= (real) num)
    {
        return num - 1;
    }
    return std::min((int) t, num - 1);
}

}

// Finds neighbours by binning: periodic images within a cutoff of the cell's bounding box are
// sorted into bins at least a cutoff wide, then each atom checks its own bin and the adjacent
// ones. Expects wrapped coordinates and a current inverse. The lists are full: a pair appears
// under both of its atoms.
void Geometry::createNeighbors(Geometry* obj, real cutoff)
{
    if (obj == nullptr)
    {
        stop_by_error("obj is null.");
    }

    if (!(cutoff > ZERO))
    {
        stop_by_error("cutoff radius is not positive for detecting neighbors.");
    }

    const real* l = obj->lattice;
    const real* m = obj->invLattice;
    const int numAtoms = obj->numAtoms;
    const real* coords = obj->coords.data();

    // number of images along each cell vector, from the spacing of the lattice planes
    int numImages[3];
    // Kept in double so that the product of the three counts cannot overflow before it is compared
    // with the limit.
    double totalImages = 1.0;
    for (int k = 0; k < 3; ++k)
    {
        const real s = m[k] * m[k] + m[k + 3] * m[k + 3] + m[k + 6] * m[k + 6];
        if (!(s > ZERO))
        {
            stop_by_error("projected lattice length is incorrect.");
        }

        // Column k of the inverse has length 1 / h, where h is the spacing of the lattice planes.
        // Two wrapped atoms differ by less than one cell, so offsets up to ceil(cutoff / h)
        // suffice. With a cutoff of 6 and h = 5 the ratio is 1.2, n is 2 and five images are tried
        // along this vector.
        const real h = ONE / sqrt(s);
        const double n = ceil((double) (cutoff / h));
        totalImages *= 2.0 * n + 1.0;
        // Checked before n is cast to int, so a huge ratio never reaches the cast; the negated
        // form also stops on NaN.
        if (!(totalImages <= MAX_IMAGES))
        {
            stop_by_error("too many periodic images for detecting neighbors.");
        }
        numImages[k] = (int) n;
    }

    const int na = numImages[0];
    const int nb = numImages[1];
    const int nc = numImages[2];

    // the box around the cell, grown by the cutoff
    real boxMin[3];
    real boxMax[3];
    for (int k = 0; k < 3; ++k)
    {
        boxMin[k] = -cutoff;
        boxMax[k] = cutoff;
        for (int ivec = 0; ivec < 3; ++ivec)
        {
            // Adding negative components to the minimum and positive ones to the maximum gives the
            // bounding box of all eight cell corners, for skewed cells too.
            const real value = l[3 * ivec + k];
            if (value <= ZERO)
            {
                boxMin[k] += value;
            }
            else
            {
                boxMax[k] += value;
            }
        }
    }

    const real xMin = boxMin[0], xMax = boxMax[0];
    const real yMin = boxMin[1], yMax = boxMax[1];
    const real zMin = boxMin[2], zMax = boxMax[2];

    double binNums[3];
    for (int k = 0; k < 3; ++k)
    {
        // Rounding down makes each bin at least one cutoff wide, which is what lets the search
        // look only one bin to either side. A cubic cell of edge 10 with cutoff 6 has a box from
        // -6 to 16, so floor(22 / 6) = 3 bins of width 7.33.
        binNums[k] = floor((double) ((boxMax[k] - boxMin[k]) / cutoff));
    }

    if (!(binNums[0] >= 1.0))
    {
        stop_by_error("x-dimension of binning table is not positive.");
    }
    if (!(binNums[1] >= 1.0))
    {
        stop_by_error("y-dimension of binning table is not positive.");
    }
    if (!(binNums[2] >= 1.0))
    {
        stop_by_error("z-dimension of binning table is not positive.");
    }

    // a huge cell gets fewer, wider bins
    while (binNums[0] * binNums[1] * binNums[2] > MAX_BINS)
    {
        // Halves the largest dimension until the product fits: 400 x 200 x 100 is 8,000,000 bins
        // and becomes 200 x 200 x 100, or 4,000,000. Bins only get wider, so the one-bin reach
        // still holds.
        const int k = (binNums[0] >= binNums[1] && binNums[0] >= binNums[2]) ? 0 : (binNums[1] >= binNums[2] ? 1 : 2);
        binNums[k] = ceil(0.5 * binNums[k]);
    }

    const int xNum = (int) binNums[0];
    const int yNum = (int) binNums[1];
    const int zNum = (int) binNums[2];
    const int numBins = xNum * yNum * zNum;

    const real xLen = (xMax - xMin) / ((real) xNum);
    const real yLen = (yMax - yMin) / ((real) yNum);
    const real zLen = (zMax - zMin) / ((real) zNum);

    // fill the table: every image of every atom inside the box, in entry order
    BinningTable& table = binningTable;
    table.images.clear();
    table.imageBins.clear();
    table.countTable.assign((size_t) numBins, 0);

    for (int iatom = 0; iatom < numAtoms; ++iatom)
    {
        const real x = coords[3 * iatom + 0];
        const real y = coords[3 * iatom + 1];
        const real z = coords[3 * iatom + 2];

        for (int ia = -na; ia <= na; ++ia)
        {
            for (int ib = -nb; ib <= nb; ++ib)
            {
                for (int ic = -nc; ic <= nc; ++ic)
                {
                    const real ra = (real) ia;
                    const real rb = (real) ib;
                    const real rc = (real) ic;
                    const real qx = x + ra * l[0] + rb * l[3] + rc * l[6];
                    const real qy = y + ra * l[1] + rb * l[4] + rc * l[7];
                    const real qz = z + ra * l[2] + rb * l[5] + rc * l[8];

                    // An image outside the grown box is more than a cutoff from any point of the
                    // cell, so it cannot be a neighbour of a wrapped atom.
                    if (qx < xMin || qx > xMax || qy < yMin || qy > yMax || qz < zMin || qz > zMax)
                    {
                        continue;
                    }

                    const int ix = binIndex(qx, xMin, xLen, xNum);
                    const int iy = binIndex(qy, yMin, yLen, yNum);
                    const int iz = binIndex(qz, zMin, zLen, zNum);
                    // x runs fastest; the search below has to use the same formula. With three
                    // bins each way, bin (2, 1, 0) has number 2 + 3 * 1 = 5.
                    const int ibin = ix + xNum * (iy + yNum * iz);

                    table.images.push_back(BinEntry{iatom, ia, ib, ic, qx, qy, qz});
                    table.imageBins.push_back(ibin);
                    table.countTable[ibin]++;
                }
            }
        }
    }

    // One slot more than there are bins, so that bin i spans startTable[i] to startTable[i + 1],
    // the last bin included. Counts 2, 0, 3 give starts 0, 2, 2, 5.
    table.startTable.resize((size_t) numBins + 1);
    table.startTable[0] = 0;
    for (int ibin = 0; ibin < numBins; ++ibin)
    {
        table.startTable[ibin + 1] = table.startTable[ibin] + table.countTable[ibin];
    }

    const size_t numEntries = table.images.size();
    table.atomTable.resize(numEntries);
    for (int ibin = 0; ibin < numBins; ++ibin)
    {
        // The counts are no longer needed, so the table now serves as the next free place in each
        // bin.
        table.countTable[ibin] = table.startTable[ibin];
    }
    for (size_t ientry = 0; ientry < numEntries; ++ientry)
    {
        // Placing images in entry order keeps that order within each bin, so the order of the
        // neighbours does not depend on the number of threads.
        table.atomTable[table.countTable[table.imageBins[ientry]]++] = table.images[ientry];
    }

    // Taken before the parallel region, because the table belongs to the calling thread and the
    // workers have to read this one through the pointers.
    const int* startTable = table.startTable.data();
    const BinEntry* atomTable = table.atomTable.data();
    const real cutoff2 = cutoff * cutoff;

    // search the bins around every atom; a small cell on the calling thread
    // alone (a team, even of two, wakes every waiting thread of the process)
#pragma omp parallel for schedule(static) num_threads(threads_for_work(numAtoms, 256))
    for (int iatom = 0; iatom < numAtoms; ++iatom)
    {
        // Bound inside the region, so each thread collects into its own buffer.
        std::vector<NeighborEntry>& buffer = neighborBuffer;
        buffer.clear();

        const real x = coords[3 * iatom + 0];
        const real y = coords[3 * iatom + 1];
        const real z = coords[3 * iatom + 2];

        const int bx = binIndex(x, xMin, xLen, xNum);
        const int by = binIndex(y, yMin, yLen, yNum);
        const int bz = binIndex(z, zMin, zLen, zNum);

        const int ix1 = std::max(bx - 1, 0), ix2 = std::min(bx + 1, xNum - 1);
        const int iy1 = std::max(by - 1, 0), iy2 = std::min(by + 1, yNum - 1);
        const int iz1 = std::max(bz - 1, 0), iz2 = std::min(bz + 1, zNum - 1);

        for (int ix = ix1; ix <= ix2; ++ix)
        {
            for (int iy = iy1; iy <= iy2; ++iy)
            {
                for (int iz = iz1; iz <= iz2; ++iz)
                {
                    const int ibin = ix + xNum * (iy + yNum * iz);
                    const int iend = startTable[ibin + 1];
                    for (int ientry = startTable[ibin]; ientry < iend; ++ientry)
                    {
                        const BinEntry& entry = atomTable[ientry];
                        const real dx = entry.x - x;
                        const real dy = entry.y - y;
                        const real dz = entry.z - z;
                        const real rr = dx * dx + dy * dy + dz * dz;
                        // A pair exactly at the cutoff is left out. The lower limit drops the atom
                        // itself, and any image within 0.1 Angstrom; the atom's own images in
                        // other cells remain as neighbours.
                        if (rr >= cutoff2 || rr <= NEIGHBOR_MIN_R2)
                        {
                            continue;
                        }

                        buffer.push_back(NeighborEntry{{entry.index, entry.ia, entry.ib, entry.ic}});
                    }
                }
            }
        }

        if (buffer.size() > (size_t) MAX_NEIGHBORS)
        {
            stop_by_error("too many neighbors for detecting neighbors.");
        }

        // A new list takes just its size; a list built again keeps its
        // storage and, when it must grow, room for a few more neighbours.
        std::vector<NeighborEntry>& list = obj->neighbors[iatom];
        if (buffer.size() <= list.capacity())
        {
            list.assign(buffer.begin(), buffer.end());
        }
        else if (list.capacity() == 0)
        {
            std::vector<NeighborEntry>(buffer.begin(), buffer.end()).swap(list);
        }
        else
        {
            std::vector<NeighborEntry> grown;
            // Room for a quarter more and four extra: 100 neighbours reserve 129 places, so small
            // changes in later searches need no new allocation.
            grown.reserve(buffer.size() + buffer.size() / 4 + 4);
            grown.assign(buffer.begin(), buffer.end());
            grown.swap(list);
        }
        obj->numNeighbors[iatom] = (int) buffer.size();
    }
}

// Adds a Coulomb pair energy, multiplied by a cosine cutoff, to the stored energies, with the
// matching forces. It needs neighbour lists built with at least this cutoff. Each iteration writes
// only its own atom's energy and force, and the total goes through the reduction, so threads do
// not collide.
void Geometry::removeShortCoulomb(Geometry* obj, real cutoff)
{
    if (obj == nullptr)
    {
        stop_by_error("obj is null.");
    }

    const real* l = obj->lattice;
    const real* coords = obj->coords.data();
    const real* charges = obj->charges.data();
    real* forces = obj->forces.data();
    double* energies = obj->energies.data();
    const int numAtoms = obj->numAtoms;

    const real cutoff2 = cutoff * cutoff;
    const real piRc = PI_REAL / cutoff;
    const real dpiRc = PI_REAL / (((real) 2) * cutoff);
    const real coulomb = COULOMB_CONSTANT;

    double esum = 0.0;

#pragma omp parallel for schedule(static) reduction(+:esum)
    for (int iatom = 0; iatom < numAtoms; ++iatom)
    {
        const real xi = coords[3 * iatom + 0];
        const real yi = coords[3 * iatom + 1];
        const real zi = coords[3 * iatom + 2];
        const real qi = charges[iatom];

        const int numNeighbors = obj->numNeighbors[iatom];
        const NeighborEntry* neighbors = obj->getNeighbors(iatom);

        // Summed apart from energies[iatom], which already holds the loaded energy; only the added
        // part may go into the total.
        double ei = 0.0;
        real* fi = &forces[3 * iatom];

        for (int ineigh = 0; ineigh < numNeighbors; ++ineigh)
        {
            const int jatom = neighbors[ineigh][0];
            const real ra = (real) neighbors[ineigh][1];
            const real rb = (real) neighbors[ineigh][2];
            const real rc = (real) neighbors[ineigh][3];

            const real xj = coords[3 * jatom + 0] + ra * l[0] + rb * l[3] + rc * l[6];
            const real yj = coords[3 * jatom + 1] + ra * l[1] + rb * l[4] + rc * l[7];
            const real zj = coords[3 * jatom + 2] + ra * l[2] + rb * l[5] + rc * l[8];

            const real dx = xi - xj;
            const real dy = yi - yj;
            const real dz = zi - zj;
            const real rr = dx * dx + dy * dy + dz * dz;
            // Beyond the cutoff the cosine would rise again, so such pairs must be skipped, as
            // when the lists were built with a longer cutoff.
            if (rr >= cutoff2)
            {
                continue;
            }

            const real r = sqrt(rr);
            const real vc = qi * charges[jatom] / r * coulomb;
            // Falls smoothly from 1 at r = 0 to 0 at the cutoff, where its slope is zero too, so
            // energy and force both vanish there. At r = 3 with a cutoff of 6 it is 0.5.
            const real fc = ((real) 0.5) * (cos(piRc * r) + ONE);
            const real dfc = -dpiRc * sin(piRc * r);
            const real dvc = -vc / r;
            // Product rule for d(vc * fc) / dr; dvc is -vc / r because vc goes as 1 / r.
            const real dE = vc * dfc + dvc * fc;

            // Half, because the full list meets the pair again from the other atom. The force
            // below is not halved: it is the whole pair force on this atom, and the partner gets
            // its own in its own iteration.
            const double e = 0.5 * ((double) (vc * fc));
            energies[iatom] += e;
            ei += e;

            fi[0] -= dx * dE / r;
            fi[1] -= dy * dE / r;
            fi[2] -= dz * dE / r;
        }

        esum += ei;
    }

    obj->totEnergy += esum;
}

// Copies rank 0's configuration to dstRank; srcGeometry is read only on rank 0. The destination
// gets a new object that the caller owns, and other ranks get null. The inverse lattice and
// neighbour lists are not sent, so the receiver has to build them. Forces and energies arrive as
// they stand, including any Coulomb term already added.
Geometry* Geometry::transfer(const Geometry* srcGeometry, int dstRank, int id)
{
    const int rank = mympi_get_this_rank();
    if (rank != 0 && rank != dstRank)
    {
        return nullptr;
    }

    // Each id owns ten tags, so id 3 uses 30 to 39. Sends and receives have to pair up by tag, and
    // an eleventh item would run into the tags of the next id.
    const int tag = 10 * id;

    // Source and destination are both rank 0 here, so a plain copy replaces the messages.
    if (dstRank == 0)
    {
        Geometry* geometry = new Geometry(srcGeometry->lattice, srcGeometry->numAtoms, srcGeometry->withKIRUN);
        geometry->totEnergy = srcGeometry->totEnergy;
        geometry->elements = srcGeometry->elements;
        geometry->atomNums = srcGeometry->atomNums;
        geometry->coords = srcGeometry->coords;
        geometry->forces = srcGeometry->forces;
        geometry->energies = srcGeometry->energies;
        geometry->charges = srcGeometry->charges;
        return geometry;
    }

    if (rank == 0)
    {
        const int numAtoms = srcGeometry->numAtoms;
        // The bool travels as an int and is turned back with flag != 0 on the other side.
        const int flag = srcGeometry->withKIRUN ? 1 : 0;
        mympi_transfer(srcGeometry->lattice, nullptr, 9, dstRank, tag + 0);
        mympi_transfer(&numAtoms, nullptr, 1, dstRank, tag + 1);
        mympi_transfer(&flag, nullptr, 1, dstRank, tag + 2);
        mympi_transfer(&srcGeometry->totEnergy, nullptr, 1, dstRank, tag + 3);
        mympi_transfer(srcGeometry->elements.data(), nullptr, numAtoms, dstRank, tag + 4);
        mympi_transfer(srcGeometry->atomNums.data(), nullptr, numAtoms, dstRank, tag + 5);
        mympi_transfer(srcGeometry->coords.data(), nullptr, 3 * numAtoms, dstRank, tag + 6);
        mympi_transfer(srcGeometry->forces.data(), nullptr, 3 * numAtoms, dstRank, tag + 7);
        mympi_transfer(srcGeometry->energies.data(), nullptr, numAtoms, dstRank, tag + 8);
        mympi_transfer(srcGeometry->charges.data(), nullptr, numAtoms, dstRank, tag + 9);
        return nullptr;
    }

    real lattice[9];
    int numAtoms = 0;
    int flag = 0;
    mympi_transfer(nullptr, lattice, 9, dstRank, tag + 0);
    mympi_transfer(nullptr, &numAtoms, 1, dstRank, tag + 1);
    mympi_transfer(nullptr, &flag, 1, dstRank, tag + 2);

    // Lattice, atom count and flag have to arrive first, because the constructor needs them to
    // size the arrays that the remaining receives write into.
    Geometry* geometry = new Geometry(lattice, numAtoms, flag != 0);
    mympi_transfer(nullptr, &geometry->totEnergy, 1, dstRank, tag + 3);
    mympi_transfer(nullptr, geometry->elements.data(), numAtoms, dstRank, tag + 4);
    mympi_transfer(nullptr, geometry->atomNums.data(), numAtoms, dstRank, tag + 5);
    mympi_transfer(nullptr, geometry->coords.data(), 3 * numAtoms, dstRank, tag + 6);
    mympi_transfer(nullptr, geometry->forces.data(), 3 * numAtoms, dstRank, tag + 7);
    mympi_transfer(nullptr, geometry->energies.data(), numAtoms, dstRank, tag + 8);
    mympi_transfer(nullptr, geometry->charges.data(), numAtoms, dstRank, tag + 9);
    return geometry;
}
