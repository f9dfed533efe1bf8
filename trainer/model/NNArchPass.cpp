#include "NNArch.h"
#include "NNBlas.h"
#include "MyMPI.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <vector>

// Factor of the seeds when the square root of a loss is reported.
static inline real nnarch_sqrt_factor(real loss, real* sqrtLoss)
{
    // A sum that rounding has pushed below zero counts as zero, which keeps the root real.
    const real s = (real) sqrt((double) (loss > ZERO ? loss : ZERO));
    *sqrtLoss = s;
    // The derivative of sqrt(L) is L' / (2 sqrt(L)): for L = 4 the root is 2 and the gradients are
    // multiplied by 0.25. Near zero the factor would grow without bound, so roots up to 1e-6 give
    // factor zero and hence no gradient.
    return s > ((real) 1.0e-6) ? ((real) 0.5) / s : ZERO;
}

// Copies every atom's descriptors into its row of the first layers.
static void nnarch_feed_descriptors(int numGeoms, const Geometry** geometries, int** ibatch,
                                    real*** symmData, int nbasis, int nmodel, NNLayer**** interLayers)
{
    #pragma omp parallel for schedule(static) if (numGeoms > 1)
    for (int igeom = 0; igeom < numGeoms; ++igeom)
    {
        const Geometry* geometry = geometries[igeom];
        const int natom = geometry->getNumAtoms();

        for (int iatom = 0; iatom < natom; ++iatom)
        {
            const int ielem = geometry->getElement(iatom);
            // Held as long so that the product with nbasis below does not overflow an int where
            // long is wider. Each atom has its own slot, so the threads write to disjoint rows.
            const long ibat = ibatch[igeom][iatom];
            const real* row = symmData[igeom][iatom];

            for (int imodel = 0; imodel < nmodel; ++imodel)
            {
                real* inp = interLayers[ielem][imodel][0]->getInpData() + ibat * nbasis;
                memcpy(inp, row, sizeof(real) * (size_t) nbasis);
            }
        }
    }
}

// The networks of a batch, as (element, member) pairs, and the team that
// runs them side by side, or 0 to run them one after the other. A large
// ensemble runs one network per thread, each with single-threaded products;
// a few networks run one after the other, each with all threads inside its
// products and loops, unless the batch is so small that those would not take
// more than one thread anyway (rows times the widest layer's outputs below
// NN_PARALLEL_MIN, which keeps the products far below the size at which the
// library threads them): then they too run side by side, on the team of the
// batch's atom loops, so that the runtime keeps one team size throughout.
// The batch: its geometries and its rows of each element.
struct NNNetworkBatch
{
    int ngeom;
    const Geometry* const* geometries;
    int nelem;
    const int* nbatch;
    int nmodel;
};

static int nnarch_networks(const NNNetworkBatch& batch, long widest, std::vector<int>& pairs)
{
    pairs.clear();
    int rows = 0;
    for (int ielem = 0; ielem < batch.nelem; ++ielem)
    {
        if (batch.nbatch[ielem] <= 0)
        {
            continue;
        }

        rows = batch.nbatch[ielem] > rows ? batch.nbatch[ielem] : rows;
        for (int imodel = 0; imodel < batch.nmodel; ++imodel)
        {
            pairs.push_back(ielem * batch.nmodel + imodel);
        }
    }

    const int npairs = (int) pairs.size();
    if (npairs < 2 || omp_in_parallel())
    {
        return 0;
    }
    if (npairs >= omp_get_max_threads())
    {
        return omp_get_max_threads();
    }
#ifdef KIRUN_GPU
    (void) widest;
    (void) rows;
    return 0;
#else
    if ((long) rows * widest >= NN_PARALLEL_MIN)
    {
        return 0;
    }
    const int team = nnarch_atom_threads(batch.ngeom, batch.geometries);
    return team > 1 ? team : 0;
#endif
}

// The most outputs of a layer of the networks of an element table.
static long nnarch_widest_layer(int nelem, int nmodel, int nlayer, NNLayer**** interLayers, NNLayer*** lastLayers)
{
    long widest = 0;
    for (int ielem = 0; ielem < nelem; ++ielem)
    {
        for (int imodel = 0; imodel < nmodel; ++imodel)
        {
            for (int ilayer = 0; ilayer <= nlayer; ++ilayer)
            {
                const NNLayer* layer = ilayer < nlayer ? interLayers[ielem][imodel][ilayer] : lastLayers[ielem][imodel];
                widest = std::max(widest, (long) layer->getNumOutNodes());
            }
        }
    }
    return widest;
}

// Calls body(ielem, imodel) for every network of the batch, side by side
// when nnarch_networks gives a team.
template <typename Body>
static void nnarch_for_networks(const NNNetworkBatch& batch, long widest, Body body)
{
    // the list of the calling thread, kept from call to call
    static thread_local std::vector<int> networks;
    std::vector<int>& pairs = networks;
    const int team = nnarch_networks(batch, widest, pairs);
    const int npairs = (int) pairs.size();
    const int nmodel = batch.nmodel;

    #pragma omp parallel for schedule(dynamic, 1) num_threads(team > 0 ? team : 1) if (team > 0)
    for (int ipair = 0; ipair < npairs; ++ipair)
    {
        body(pairs[ipair] / nmodel, pairs[ipair] % nmodel);
    }
}

static void nnarch_forward_layers(const NNNetworkBatch& batch, int nlayer, NNLayer**** interLayers,
                                  NNLayer*** lastLayers, real*** outData)
{
    const long widest = nnarch_widest_layer(batch.nelem, batch.nmodel, nlayer, interLayers, lastLayers);
    nnarch_for_networks(batch, widest, [&](int ielem, int imodel) {
        for (int ilayer = 0; ilayer < nlayer; ++ilayer)
        {
            NNLayer* next = ilayer < nlayer - 1 ? interLayers[ielem][imodel][ilayer + 1] : lastLayers[ielem][imodel];
            interLayers[ielem][imodel][ilayer]->goForward(next->getInpData());
        }

        lastLayers[ielem][imodel]->goForward(outData[ielem][imodel]);
    });
}

static void nnarch_backward_layers(const NNNetworkBatch& batch, int nlayer, NNLayer**** interLayers,
                                   NNLayer*** lastLayers, real*** outGrad, bool toFirstInpGrad, bool toWeightGrad)
{
    const long widest = nnarch_widest_layer(batch.nelem, batch.nmodel, nlayer, interLayers, lastLayers);
    nnarch_for_networks(batch, widest, [&](int ielem, int imodel) {
        lastLayers[ielem][imodel]->goBackward(outGrad[ielem][imodel], true, toWeightGrad);

        for (int ilayer = nlayer - 1; ilayer >= 0; --ilayer)
        {
            NNLayer* upper = ilayer < nlayer - 1 ? interLayers[ielem][imodel][ilayer + 1] : lastLayers[ielem][imodel];
            const bool toInpGrad = ilayer > 0 || toFirstInpGrad;
            interLayers[ielem][imodel][ilayer]->goBackward(upper->getInpGrad(), toInpGrad, toWeightGrad);
        }
    });
}

void NNArch::goForwardOnEnergy()
{
    if (!this->isEnergyMode())
    {
        stop_by_error("this is not energy-mode.");
    }

    if (this->numGeoms < 1)
    {
        stop_by_error("geometries have not been set.");
    }

    const int nbasis = this->getSymmFunc()->getNumBasis();
    const int nmodel = this->property->getModelsEnergy();
    const int nlayer = this->property->getLayersEnergy();

    this->symmMultTimer->start();
    nnarch_feed_descriptors(this->numGeoms, this->geometries, this->ibatch, this->symmData,
                            nbasis, nmodel, this->interLayersEnergy);
    this->symmMultTimer->stop();

    this->layerTimer->start();
    nnarch_forward_layers({this->numGeoms, this->geometries, this->numElems, this->nbatch, nmodel}, nlayer,
                          this->interLayersEnergy, this->lastLayersEnergy, this->energyData);
    this->layerTimer->stop();
}

void NNArch::goBackwardOnEnergy(real* energyScale)
{
    if (energyScale == nullptr)
    {
        stop_by_error("energyScale is null.");
    }

    if (!this->isEnergyMode())
    {
        stop_by_error("this is not energy-mode.");
    }

    if (this->numGeoms < 1)
    {
        stop_by_error("geometries have not been set.");
    }

    if (this->mbatch < 1)
    {
        stop_by_error("size of batch is zero.");
    }

    const int nmodel = this->property->getModelsEnergy();
    const int nlayer = this->property->getLayersEnergy();
    const bool withHDNNP = this->property->getWithHDNNP() != 0;

    real* lossFunc = new real[nmodel];
    for (int imodel = 0; imodel < nmodel; ++imodel)
    {
        lossFunc[imodel] = ZERO;
    }

    const real mbatchMerged = (real) this->mbatchMerged;
    const real numGeomsMerged = (real) this->numGeomsMerged;

    // Per-geometry sums added up in a fixed order, so that the loss does
    // not depend on the order in which threads finish.
    std::vector<real> lossGeom((size_t) (this->numGeoms > 0 ? this->numGeoms : 1) * nmodel, ZERO);

    #pragma omp parallel for schedule(static) if (this->numGeoms > 1)
    for (int igeom = 0; igeom < this->numGeoms; ++igeom)
    {
        const Geometry* geometry = this->geometries[igeom];
        const int natom = geometry->getNumAtoms();
        const int* ibat = this->ibatch[igeom];

        if (!withHDNNP)
        {
            for (int imodel = 0; imodel < nmodel; ++imodel)
            {
                for (int iatom = 0; iatom < natom; ++iatom)
                {
                    const int ielem = geometry->getElement(iatom);
                    const real K = energyScale[ielem] / mbatchMerged;
                    const real d = this->energyData[ielem][imodel][ibat[iatom]] - geometry->getEnergy(iatom);
                    lossGeom[(long) igeom * nmodel + imodel] += K * d * d;
                    this->energyGrad[ielem][imodel][ibat[iatom]] = ((real) 2) * K * d;
                }
            }
        }
        else if (natom > 0)
        {
            for (int imodel = 0; imodel < nmodel; ++imodel)
            {
                real S = ZERO;
                for (int iatom = 0; iatom < natom; ++iatom)
                {
                    S += this->energyData[geometry->getElement(iatom)][imodel][ibat[iatom]];
                }

                const real d = S - geometry->getTotEnergy();
                const real K = energyScale[0] / ((real) natom * (real) natom) / numGeomsMerged;
                lossGeom[(long) igeom * nmodel + imodel] += K * d * d;

                for (int iatom = 0; iatom < natom; ++iatom)
                {
                    this->energyGrad[geometry->getElement(iatom)][imodel][ibat[iatom]] = ((real) 2) * K * d;
                }
            }
        }
    }

    for (int igeom = 0; igeom < this->numGeoms; ++igeom)
    {
        for (int imodel = 0; imodel < nmodel; ++imodel)
        {
            lossFunc[imodel] += lossGeom[(long) igeom * nmodel + imodel];
        }
    }

    mympi_sum(lossFunc, nmodel);

    for (int imodel = 0; imodel < nmodel; ++imodel)
    {
        if (this->property->getSqrtLoss() == 0)
        {
            this->energyLoss[imodel] = lossFunc[imodel];
            continue;
        }

        const real factor = nnarch_sqrt_factor(lossFunc[imodel], &this->energyLoss[imodel]);

        #pragma omp parallel for schedule(static) if (this->numGeoms > 1)
        for (int igeom = 0; igeom < this->numGeoms; ++igeom)
        {
            const Geometry* geometry = this->geometries[igeom];
            const int natom = geometry->getNumAtoms();
            for (int iatom = 0; iatom < natom; ++iatom)
            {
                this->energyGrad[geometry->getElement(iatom)][imodel][this->ibatch[igeom][iatom]] *= factor;
            }
        }
    }

    this->layerTimer->start();
    nnarch_backward_layers({this->numGeoms, this->geometries, this->numElems, this->nbatch, nmodel}, nlayer,
                           this->interLayersEnergy, this->lastLayersEnergy, this->energyGrad, false, true);
    this->layerTimer->stop();

    delete[] lossFunc;
}

// Largest neighbour count plus one over the atoms of a geometry.
static int nnarch_max_neighbors(const Geometry* geometry)
{
    const int natom = geometry->getNumAtoms();
    if (natom < 1)
    {
        return 0;
    }

    int mneigh = 0;
    for (int iatom = 0; iatom < natom; ++iatom)
    {
        const int n = geometry->getNumNeighbors(iatom);
        mneigh = n > mneigh ? n : mneigh;
    }
    // The extra one stands for the atom itself, whose three coordinates come before those of its
    // neighbours in every column block.
    return mneigh + 1;
}

// Work arrays of one thread for the force passes. They grow to the largest
// geometry met and are then reused, so the atom loops allocate nothing.
struct NNForceWork
{
    std::vector<real> grads;      // nbasis x models: gradients by the descriptors
    std::vector<real> cols;       // (3 x (neighbours + 1)) x models: per-column values
    std::vector<real> forceGrad;  // 3 x atoms x models: loss gradients by the forces

    // room for one geometry
    void fit(const Geometry* geometry, int nbasis, int nmodel)
    {
        // With at most 20 neighbours and 4 members, cols gets 3 * 21 * 4 = 252 values. Resizing to
        // a smaller geometry keeps the capacity of the vectors.
        const int natom = geometry->getNumAtoms();
        const int mcol = 3 * nnarch_max_neighbors(geometry);
        cols.resize((size_t) (mcol > 0 ? mcol : 1) * nmodel);
        forceGrad.resize((size_t) (natom > 0 ? 3 * natom : 1) * nmodel);
        // A single member reads and writes the layer's gradient row in place and needs no gathered
        // copy.
        if (nmodel > 1)
        {
            grads.resize((size_t) nbasis * nmodel);
        }
    }
};

// The work arrays of the calling thread, kept from call to call.
static NNForceWork& nnarch_force_work()
{
    static thread_local NNForceWork work;
    return work;
}

// The columns of one atom for every member of the ensemble (3 (N + 1) values
// per member, member by member): its descriptor derivatives, transposed,
// times the gradients of its energy by its descriptors. An ensemble reads the
// derivative block once.
void NNArch::forceColumnsOfAtom(int igeom, int iatom, int nbasis, int nmodel, real* cols, NNForceWork& work) const
{
    const Geometry* geometry = this->geometries[igeom];
    const int ielem = geometry->getElement(iatom);
    const long ibat = this->ibatch[igeom][iatom];
    // The derivative block has nbasis rows and one column per coordinate: columns 0 to 2 for the
    // atom itself, 3 n + 3 to 3 n + 5 for neighbour entry n. With 2 neighbours there are 9
    // columns, the last three belonging to entry 1.
    const int ncol = 3 * geometry->getNumNeighbors(iatom) + 3;
    const real* diff = this->symmDiff[igeom][iatom];

    if (nmodel == 1)
    {
        // The row must still hold the gradients left by backwardLayersForForce. forceGradOfAtom
        // writes over the same row, so an atom's columns have to be formed first.
        const real* grad = this->interLayersEnergy[ielem][0][0]->getInpGrad() + ibat * nbasis;
        nnblas_gemv('T', nbasis, ncol, ONE, diff, nbasis, grad, 1, ZERO, cols, 1);
        return;
    }

    real* grads = work.grads.data();
    for (int imodel = 0; imodel < nmodel; ++imodel)
    {
        const real* grad = this->interLayersEnergy[ielem][imodel][0]->getInpGrad() + ibat * nbasis;
        // The members' gradients lie in separate layers; side by side they form one matrix, and
        // one matrix product replaces a matrix-vector product per member.
        std::memcpy(grads + (size_t) imodel * nbasis, grad, sizeof(real) * nbasis);
    }
    nnblas_gemm('T', 'N', ncol, nmodel, nbasis, ONE, diff, nbasis, grads, nbasis, ZERO, cols, ncol);
}

// Subtracts an atom's columns from the forces of the atom and of the atoms
// its neighbour entries name.
void NNArch::subtractForceColumns(int igeom, int iatom, int nmodel, const real* cols)
{
    const Geometry* geometry = this->geometries[igeom];
    const int nneigh = geometry->getNumNeighbors(iatom);
    const int ncol = 3 * nneigh + 3;
    const NeighborEntry* neighbors = geometry->getNeighbors(iatom);

    for (int imodel = 0; imodel < nmodel; ++imodel)
    {
        real* force = this->forceData[imodel][igeom];
        const real* col = cols + (size_t) imodel * ncol;

        // The columns are derivatives of the atom's energy by coordinates, and a force is minus
        // such a derivative, hence the subtraction. The forces accumulate over all atoms, so
        // clearForces must have run before the first one.
        force[3 * iatom + 0] -= col[0];
        force[3 * iatom + 1] -= col[1];
        force[3 * iatom + 2] -= col[2];

        for (int ineigh = 0; ineigh < nneigh; ++ineigh)
        {
            // Several entries may name the same atom; each adds its own share. As the forces of
            // other atoms are written here, two atoms of one geometry must not be handled at the
            // same time.
            const int jatom = neighbors[ineigh][0];
            force[3 * jatom + 0] -= col[3 * ineigh + 3];
            force[3 * jatom + 1] -= col[3 * ineigh + 4];
            force[3 * jatom + 2] -= col[3 * ineigh + 5];
        }
    }
}

// Adds an atom's share of the virial of every member: minus the outer
// product of each neighbour entry's offset from the atom and the entry's
// column, the derivative of the atom's energy by the entry's position. With
// the atoms' shares, each entry's term also goes half to the atom and half
// to the atom it names.
void NNArch::addVirialOfColumns(int igeom, int iatom, int nmodel, const real* cols)
{
    const Geometry* geometry = this->geometries[igeom];
    const int nneigh = geometry->getNumNeighbors(iatom);
    const int ncol = 3 * nneigh + 3;
    const NeighborEntry* neighbors = geometry->getNeighbors(iatom);
    const real* l = geometry->getLattice();
    const real* ri = geometry->getCoord(iatom);
    const real half = ONE / ((real) 2);
    const size_t total = this->withAtomVirials ? this->atomVirialStart[this->numGeoms] : 0;
    real* atoms = this->withAtomVirials ? this->atomVirialData.data() + this->atomVirialStart[igeom] : nullptr;

    for (int ineigh = 0; ineigh < nneigh; ++ineigh)
    {
        const int jatom = neighbors[ineigh][0];
        const real* rj = geometry->getCoord(jatom);
        const real na = (real) neighbors[ineigh][1];
        const real nb = (real) neighbors[ineigh][2];
        const real nc = (real) neighbors[ineigh][3];
        const real dx = rj[0] + na * l[0] + nb * l[3] + nc * l[6] - ri[0];
        const real dy = rj[1] + na * l[1] + nb * l[4] + nc * l[7] - ri[1];
        const real dz = rj[2] + na * l[2] + nb * l[5] + nc * l[8] - ri[2];

        for (int imodel = 0; imodel < nmodel; ++imodel)
        {
            const real* col = cols + (size_t) imodel * ncol + 3 * ineigh + 3;
            const real term[6] = {dx * col[0], dy * col[1], dz * col[2], dx * col[1], dx * col[2], dy * col[2]};
            real* w = &this->virialData[((size_t) imodel * this->numGeoms + igeom) * 6];
            for (int k = 0; k < 6; ++k)
            {
                w[k] -= term[k];
            }

            if (atoms != nullptr)
            {
                // the atoms' shares symmetric, as LAMMPS's six components
                // take them (the sum over all atoms is symmetric anyway)
                const real share[6] = {half * term[0], half * term[1], half * term[2],
                                       half * half * (term[3] + dy * col[0]), half * half * (term[4] + dz * col[0]),
                                       half * half * (term[5] + dz * col[1])};
                real* wi = atoms + (size_t) imodel * total + 6 * (size_t) iatom;
                real* wj = atoms + (size_t) imodel * total + 6 * (size_t) jatom;
                for (int k = 0; k < 6; ++k)
                {
                    wi[k] -= share[k];
                    wj[k] -= share[k];
                }
            }
        }
    }
}

void NNArch::clearForces(int igeom, int nmodel)
{
    const int natom = this->geometries[igeom]->getNumAtoms();
    for (int imodel = 0; imodel < nmodel; ++imodel)
    {
        real* force = this->forceData[imodel][igeom];
        for (int i = 0; i < 3 * natom; ++i)
        {
            force[i] = ZERO;
        }
    }
}

// Force loss of one geometry (added to loss[imodel]) and the loss gradients
// by its forces (into forceGrad, 3 x atoms per member).
void NNArch::forceLossOfGeometry(int igeom, int nmodel, const real* forceScale, real* loss, real* forceGrad) const
{
    const Geometry* geometry = this->geometries[igeom];
    const int natom = geometry->getNumAtoms();
    // The loss is a mean over the force components of all ranks, three per atom.
    const real mbatchMerged3 = ((real) 3) * ((real) this->mbatchMerged);

    for (int imodel = 0; imodel < nmodel; ++imodel)
    {
        const real* force = this->forceData[imodel][igeom];
        real* grad = forceGrad + (size_t) imodel * 3 * natom;

        for (int iatom = 0; iatom < natom; ++iatom)
        {
            const int ielem = geometry->getElement(iatom);
            const real K = forceScale[ielem] / mbatchMerged3;
            const real* fref = geometry->getForce(iatom);

            const real dx = force[3 * iatom + 0] - fref[0];
            const real dy = force[3 * iatom + 1] - fref[1];
            const real dz = force[3 * iatom + 2] - fref[2];

            // With 2 atoms over all ranks and scale 1, K is 1/6; a deviation of (0.3, 0, 0) then
            // adds 0.015 to the loss, and the gradient by the x component is 0.1. The loss is
            // added to, so the caller must start from zero, while the gradients are plainly
            // assigned.
            loss[imodel] += (dx * dx + dy * dy + dz * dz) * K;

            grad[3 * iatom + 0] = ((real) 2) * K * dx;
            grad[3 * iatom + 1] = ((real) 2) * K * dy;
            grad[3 * iatom + 2] = ((real) 2) * K * dz;
        }
    }
}

// The gradient of the force loss by one atom's descriptors, written over its
// input gradients of the first layers: the descriptor derivatives times the
// loss gradients by the forces of the atom and of its neighbours.
void NNArch::forceGradOfAtom(int igeom, int iatom, int nbasis, int nmodel, const real* forceGrad,
                             NNForceWork& work)
{
    const Geometry* geometry = this->geometries[igeom];
    const int natom = geometry->getNumAtoms();
    const int ielem = geometry->getElement(iatom);
    const long ibat = this->ibatch[igeom][iatom];
    const int nneigh = geometry->getNumNeighbors(iatom);
    const int ncol = 3 * nneigh + 3;
    const NeighborEntry* neighbors = geometry->getNeighbors(iatom);
    const real* diff = this->symmDiff[igeom][iatom];
    // The column buffer is free for reuse, because the atom's force columns were already
    // subtracted or lie in another array.
    real* cols = work.cols.data();

    for (int imodel = 0; imodel < nmodel; ++imodel)
    {
        const real* grad = forceGrad + (size_t) imodel * 3 * natom;
        real* col = cols + (size_t) imodel * ncol;

        // The forces are F = -D^T g, with D the derivative block and g the energy gradients by the
        // descriptors. The gradient of the loss by g is therefore -D times its gradient by F, and
        // the minus sign is put in here.
        col[0] = -grad[3 * iatom + 0];
        col[1] = -grad[3 * iatom + 1];
        col[2] = -grad[3 * iatom + 2];

        for (int ineigh = 0; ineigh < nneigh; ++ineigh)
        {
            // The neighbour order must match that of the derivative columns and of
            // subtractForceColumns. The gradients of other atoms are read, so the forces of the
            // whole geometry must be complete by now.
            const int jatom = neighbors[ineigh][0];
            col[3 * ineigh + 3] = -grad[3 * jatom + 0];
            col[3 * ineigh + 4] = -grad[3 * jatom + 1];
            col[3 * ineigh + 5] = -grad[3 * jatom + 2];
        }
    }

    if (nmodel == 1)
    {
        // The result replaces the energy gradients of this atom. Forces cannot be formed from the
        // row again until backwardLayersForForce has been repeated.
        real* v = this->interLayersEnergy[ielem][0][0]->getInpGrad() + ibat * nbasis;
        nnblas_gemv('N', nbasis, ncol, ONE, diff, nbasis, cols, 1, ZERO, v, 1);
        return;
    }

    real* grads = work.grads.data();
    nnblas_gemm('N', 'N', nbasis, nmodel, ncol, ONE, diff, nbasis, cols, ncol, ZERO, grads, nbasis);
    for (int imodel = 0; imodel < nmodel; ++imodel)
    {
        real* v = this->interLayersEnergy[ielem][imodel][0]->getInpGrad() + ibat * nbasis;
        // The product holds one column per member, and each goes back to the row of its own
        // network.
        std::memcpy(v, grads + (size_t) imodel * nbasis, sizeof(real) * nbasis);
    }
}

// Back-propagation of unit energies to the descriptors, the first half of
// every force pass.
void NNArch::backwardLayersForForce()
{
    if (!this->isEnergyMode())
    {
        stop_by_error("this is not energy-mode.");
    }

    if (this->numGeoms < 1)
    {
        stop_by_error("geometries have not been set.");
    }

    const int nmodel = this->property->getModelsEnergy();
    const int nlayer = this->property->getLayersEnergy();

    for (int ielem = 0; ielem < this->numElems; ++ielem)
    {
        const int nbat = this->nbatch[ielem];
        if (nbat <= 0)
        {
            continue;
        }

        for (int imodel = 0; imodel < nmodel; ++imodel)
        {
            real* grad = this->energyGrad[ielem][imodel];

            #pragma omp parallel for schedule(static) if (nbat >= NN_PARALLEL_MIN)
            for (int ibat = 0; ibat < nbat; ++ibat)
            {
                grad[ibat] = ONE;
            }
        }
    }

    this->layerTimer->start();
    nnarch_backward_layers({this->numGeoms, this->geometries, this->numElems, this->nbatch, nmodel}, nlayer,
                           this->interLayersEnergy, this->lastLayersEnergy, this->energyGrad, true, false);
    this->layerTimer->stop();
}

// Common preconditions of both double-backward entry points, checked before any array is touched.
// A scheme must have been chosen, because it decides how the gradients go through the layers.
void NNArch::checkDoubleBackwardOnForce(const real* forceScale) const
{
    if (forceScale == nullptr)
    {
        stop_by_error("forceScale is null.");
    }

    if (!this->isEnergyMode())
    {
        stop_by_error("this is not energy-mode.");
    }

    if (this->numGeoms < 1)
    {
        stop_by_error("geometries have not been set.");
    }

    if (this->mbatch < 1)
    {
        stop_by_error("size of batch is zero.");
    }

    if (this->energyModeScheme == ENERGY_MODE_SCHEME_NULL)
    {
        stop_by_error("energyModeScheme is not set.");
    }
}

// The descriptor sweeps of the force passes: forces (withForces) and then,
// with forceScale, the force loss and its gradient by the descriptors. Done
// together, the second sweep over a geometry finds its derivative blocks
// still in cache. With as many geometries as threads each thread takes whole
// geometries; with fewer (one configuration), the atoms of each geometry are
// shared out, and the forces are summed afterwards in atom order. Every sum
// runs in the same order either way, so the results do not depend on the
// thread count.
void NNArch::sweepForces(bool withForces, const real* forceScale)
{
    const int nbasis = this->getSymmFunc()->getNumBasis();
    const int nmodel = this->property->getModelsEnergy();

    // per-geometry losses, added up in a fixed order afterwards, so that the
    // loss does not depend on the order in which threads finish
    std::vector<real> lossGeom(forceScale != nullptr ? (size_t) this->numGeoms * nmodel : 0, ZERO);

    this->symmMultTimer->start();

    if (this->numGeoms >= omp_get_max_threads())
    {
        #pragma omp parallel
        {
            NNForceWork& work = nnarch_force_work();

            #pragma omp for schedule(dynamic, 1)
            for (int igeom = 0; igeom < this->numGeoms; ++igeom)
            {
                const Geometry* geometry = this->geometries[igeom];
                const int natom = geometry->getNumAtoms();
                work.fit(geometry, nbasis, nmodel);

                if (withForces)
                {
                    this->clearForces(igeom, nmodel);
                    for (int iatom = 0; iatom < natom; ++iatom)
                    {
                        this->forceColumnsOfAtom(igeom, iatom, nbasis, nmodel, work.cols.data(), work);
                        this->subtractForceColumns(igeom, iatom, nmodel, work.cols.data());
                        if (this->withVirial)
                        {
                            this->addVirialOfColumns(igeom, iatom, nmodel, work.cols.data());
                        }
                    }
                }

                if (forceScale != nullptr)
                {
                    real* forceGrad = work.forceGrad.data();
                    this->forceLossOfGeometry(igeom, nmodel, forceScale, lossGeom.data() + (size_t) igeom * nmodel,
                                              forceGrad);
                    for (int iatom = 0; iatom < natom; ++iatom)
                    {
                        this->forceGradOfAtom(igeom, iatom, nbasis, nmodel, forceGrad, work);
                    }
                }
            }
        }
    }
    else
    {
        std::vector<real>& cols = this->sweepCols;
        std::vector<size_t>& offsets = this->sweepOffsets;
        std::vector<real>& forceGrad = this->sweepForceGrad;

        // as many threads as for the descriptors
        const int threads = nnarch_atom_threads(this->numGeoms, this->geometries);

        for (int igeom = 0; igeom < this->numGeoms; ++igeom)
        {
            const Geometry* geometry = this->geometries[igeom];
            const int natom = geometry->getNumAtoms();

            if (withForces)
            {
                // every atom's columns side by side
                offsets.assign((size_t) natom + 1, 0);
                for (int iatom = 0; iatom < natom; ++iatom)
                {
                    offsets[iatom + 1] = offsets[iatom] + (size_t) (3 * geometry->getNumNeighbors(iatom) + 3) * nmodel;
                }
                cols.resize(offsets[natom] > 0 ? offsets[natom] : 1);

                #pragma omp parallel num_threads(threads)
                {
                    NNForceWork& work = nnarch_force_work();
                    work.fit(geometry, nbasis, nmodel);

                    #pragma omp for schedule(static)
                    for (int iatom = 0; iatom < natom; ++iatom)
                    {
                        this->forceColumnsOfAtom(igeom, iatom, nbasis, nmodel, cols.data() + offsets[iatom], work);
                    }
                }

                this->clearForces(igeom, nmodel);
                for (int iatom = 0; iatom < natom; ++iatom)
                {
                    this->subtractForceColumns(igeom, iatom, nmodel, cols.data() + offsets[iatom]);
                    if (this->withVirial)
                    {
                        this->addVirialOfColumns(igeom, iatom, nmodel, cols.data() + offsets[iatom]);
                    }
                }
            }

            if (forceScale != nullptr)
            {
                forceGrad.resize((size_t) (natom > 0 ? 3 * natom : 1) * nmodel);
                this->forceLossOfGeometry(igeom, nmodel, forceScale, lossGeom.data() + (size_t) igeom * nmodel,
                                          forceGrad.data());

                #pragma omp parallel num_threads(threads)
                {
                    NNForceWork& work = nnarch_force_work();
                    work.fit(geometry, nbasis, nmodel);

                    #pragma omp for schedule(static)
                    for (int iatom = 0; iatom < natom; ++iatom)
                    {
                        this->forceGradOfAtom(igeom, iatom, nbasis, nmodel, forceGrad.data(), work);
                    }
                }
            }
        }
    }

    this->symmMultTimer->stop();

    if (forceScale != nullptr)
    {
        this->finishDoubleBackwardOnForce(lossGeom);
    }
}

void NNArch::goBackwardOnForce()
{
    this->goBackwardOnForce(false);
}

void NNArch::goBackwardOnForce(bool withVirial)
{
    this->goBackwardOnForce(withVirial, false);
}

void NNArch::goBackwardOnForce(bool withVirial, bool withAtomVirials)
{
    this->backwardLayersForForce();

    const int nmodel = this->property->getModelsEnergy();
    this->withVirial = withVirial || withAtomVirials;
    this->withAtomVirials = withAtomVirials;
    if (this->withVirial)
    {
        this->virialData.assign((size_t) nmodel * this->numGeoms * 6, ZERO);
    }
    if (withAtomVirials)
    {
        this->atomVirialStart.resize((size_t) this->numGeoms + 1);
        this->atomVirialStart[0] = 0;
        for (int igeom = 0; igeom < this->numGeoms; ++igeom)
        {
            this->atomVirialStart[igeom + 1] =
                this->atomVirialStart[igeom] + 6 * (size_t) this->geometries[igeom]->getNumAtoms();
        }
        this->atomVirialData.assign((size_t) nmodel * this->atomVirialStart[this->numGeoms], ZERO);
    }

    this->sweepForces(true, nullptr);
}

// Under the energy-only scheme the force loss is zero and has no gradient:
// zeroes the losses and returns false then.
bool NNArch::withForceLoss()
{
    if (this->energyModeScheme != ENERGY_MODE_SCHEME_ENERGY)
    {
        return true;
    }

    for (int imodel = 0; imodel < this->property->getModelsEnergy(); ++imodel)
    {
        this->forceLoss[imodel] = ZERO;
    }
    return false;
}

// Uses the forces left by goBackwardOnForce and leaves weight gradients of the force loss. No
// energy backward pass may come between the two, as it would replace the unit seeds and the
// layers' gradients. Under the energy-only scheme the sweep is skipped.
void NNArch::goDoubleBackwardOnForce(real* forceScale)
{
    this->checkDoubleBackwardOnForce(forceScale);

    if (this->withForceLoss())
    {
        this->sweepForces(false, forceScale);
    }
}

void NNArch::goBackwardAndDoubleBackwardOnForce(real* forceScale)
{
    this->checkDoubleBackwardOnForce(forceScale);
    this->backwardLayersForForce();
    this->withVirial = false;
    this->withAtomVirials = false;
    this->sweepForces(true, this->withForceLoss() ? forceScale : nullptr);
}

// Sums the force losses over the ranks, scales the gradients for the square
// root of the loss when asked, and carries them through the layers by the
// current scheme.
void NNArch::finishDoubleBackwardOnForce(const std::vector<real>& lossGeom)
{
    const int nbasis = this->getSymmFunc()->getNumBasis();
    const int nmodel = this->property->getModelsEnergy();
    const int nlayer = this->property->getLayersEnergy();

    std::vector<real> lossFunc(nmodel, ZERO);

    this->symmMultTimer->start();

    for (int igeom = 0; igeom < this->numGeoms; ++igeom)
    {
        for (int imodel = 0; imodel < nmodel; ++imodel)
        {
            lossFunc[imodel] += lossGeom[(size_t) igeom * nmodel + imodel];
        }
    }
    mympi_sum(lossFunc.data(), nmodel);

    for (int imodel = 0; imodel < nmodel; ++imodel)
    {
        if (this->property->getSqrtLoss() == 0)
        {
            this->forceLoss[imodel] = lossFunc[imodel];
            continue;
        }

        const real factor = nnarch_sqrt_factor(lossFunc[imodel], &this->forceLoss[imodel]);

        #pragma omp parallel for schedule(static) if (this->numGeoms > 1)
        for (int igeom = 0; igeom < this->numGeoms; ++igeom)
        {
            const Geometry* geometry = this->geometries[igeom];
            const int natom = geometry->getNumAtoms();
            for (int iatom = 0; iatom < natom; ++iatom)
            {
                const int ielem = geometry->getElement(iatom);
                const long ibat = this->ibatch[igeom][iatom];
                real* v = this->interLayersEnergy[ielem][imodel][0]->getInpGrad() + ibat * nbasis;
                for (int ibase = 0; ibase < nbasis; ++ibase)
                {
                    v[ibase] *= factor;
                }
            }
        }
    }

    this->symmMultTimer->stop();

    this->layerTimer->start();

    if (this->energyModeScheme == ENERGY_MODE_SCHEME_APPROX)
    {
        for (int ielem = 0; ielem < this->numElems; ++ielem)
        {
            if (this->nbatch[ielem] <= 0)
            {
                continue;
            }

            for (int imodel = 0; imodel < nmodel; ++imodel)
            {
                for (int ilayer = 0; ilayer < nlayer; ++ilayer)
                {
                    NNLayer* next = ilayer < nlayer - 1 ? this->interLayersEnergy[ielem][imodel][ilayer + 1]
                                                        : this->lastLayersEnergy[ielem][imodel];
                    this->interLayersEnergy[ielem][imodel][ilayer]->goDoubleBackward(next->getInpGrad(), true);
                }

                this->lastLayersEnergy[ielem][imodel]->goDoubleBackward(this->energyGrad[ielem][imodel], false);
            }
        }
    }
    else if (this->energyModeScheme == ENERGY_MODE_SCHEME_EXACT)
    {
        if (this->secondDerivers == nullptr)
        {
            this->secondDerivers = new NNSecondDeriver**[this->numElems];
            for (int ielem = 0; ielem < this->numElems; ++ielem)
            {
                this->secondDerivers[ielem] = new NNSecondDeriver*[nmodel];
                for (int imodel = 0; imodel < nmodel; ++imodel)
                {
                    this->secondDerivers[ielem][imodel] = nullptr;
                }
            }
        }

        // derivers are made one after the other, then run side by side; the
        // new ones must fit in memory (per sample, five arrays of outputs and
        // two of inputs of every layer)
        {
            const Property* prop = this->property;
            const double perSample = 2.0 * this->symmFunc->getNumBasis() +
                                     7.0 * prop->getLayersEnergy() * prop->getNodesEnergy() + 6.0;
            double values = 0.0;
            for (int ielem = 0; ielem < this->numElems; ++ielem)
            {
                for (int imodel = 0; imodel < nmodel && this->nbatch[ielem] > 0; ++imodel)
                {
                    const NNSecondDeriver* deriver = this->secondDerivers[ielem][imodel];
                    if (deriver == nullptr || deriver->getSizeOfBatch() != this->nbatch[ielem])
                    {
                        values += perSample * (double) this->nbatch[ielem];
                    }
                }
            }
            check_memory(values * (double) sizeof(real), "second derivatives of neural networks");
        }
        AllocationScope scope("second derivatives of neural networks");

        for (int ielem = 0; ielem < this->numElems; ++ielem)
        {
            for (int imodel = 0; imodel < nmodel && this->nbatch[ielem] > 0; ++imodel)
            {
                NNSecondDeriver*& deriver = this->secondDerivers[ielem][imodel];

                if (deriver != nullptr && deriver->getSizeOfBatch() != this->nbatch[ielem])
                {
                    delete deriver;
                    deriver = nullptr;
                }

                if (deriver == nullptr)
                {
                    deriver = new NNSecondDeriver(nlayer, this->interLayersEnergy[ielem][imodel],
                                                  this->lastLayersEnergy[ielem][imodel]);
                }
            }
        }

        NNSecondDeriver*** derivers = this->secondDerivers;
#ifdef KIRUN_GPU
        // the engines drive the device from this thread, one after another
        for (int ielem = 0; ielem < this->numElems; ++ielem)
        {
            for (int imodel = 0; imodel < nmodel && this->nbatch[ielem] > 0; ++imodel)
            {
                derivers[ielem][imodel]->updateWeightGrads();
            }
        }
#else
        const long widest = nnarch_widest_layer(this->numElems, nmodel, nlayer, this->interLayersEnergy,
                                                this->lastLayersEnergy);
        nnarch_for_networks({this->numGeoms, this->geometries, this->numElems, this->nbatch, nmodel}, widest,
                            [&](int ielem, int imodel) {
            derivers[ielem][imodel]->updateWeightGrads();
        });
#endif
    }
    else
    {
        this->layerTimer->stop();
        stop_by_error("incorrect energyModeSchem to derive force.");
    }

    this->layerTimer->stop();
}

void NNArch::goForwardOnCharge()
{
    if (!this->isChargeMode())
    {
        stop_by_error("this is not charge-mode.");
    }

    if (this->numGeoms < 1)
    {
        stop_by_error("geometries have not been set.");
    }

    const int nbasis = this->getSymmFunc()->getNumBasis();
    const int nmodel = this->property->getModelsCharge();
    const int nlayer = this->property->getLayersCharge();

    this->symmMultTimer->start();
    nnarch_feed_descriptors(this->numGeoms, this->geometries, this->ibatch, this->symmData,
                            nbasis, nmodel, this->interLayersCharge);
    this->symmMultTimer->stop();

    this->layerTimer->start();
    nnarch_forward_layers({this->numGeoms, this->geometries, this->numElems, this->nbatch, nmodel}, nlayer,
                          this->interLayersCharge, this->lastLayersCharge, this->chargeData);
    this->layerTimer->stop();
}

void NNArch::goBackwardOnCharge(real* chargeScale)
{
    if (chargeScale == nullptr)
    {
        stop_by_error("chargeScale is null.");
    }

    if (!this->isChargeMode())
    {
        stop_by_error("this is not charge-mode.");
    }

    if (this->numGeoms < 1)
    {
        stop_by_error("geometries have not been set.");
    }

    if (this->mbatch < 1)
    {
        stop_by_error("size of batch is zero.");
    }

    const int nmodel = this->property->getModelsCharge();
    const int nlayer = this->property->getLayersCharge();

    real* lossFunc = new real[nmodel];
    for (int imodel = 0; imodel < nmodel; ++imodel)
    {
        lossFunc[imodel] = ZERO;
    }

    const real mbatchMerged = (real) this->mbatchMerged;

    // Per-geometry sums added up in a fixed order, so that the loss does
    // not depend on the order in which threads finish.
    std::vector<real> lossGeom((size_t) (this->numGeoms > 0 ? this->numGeoms : 1) * nmodel, ZERO);

    #pragma omp parallel for schedule(static) if (this->numGeoms > 1)
    for (int igeom = 0; igeom < this->numGeoms; ++igeom)
    {
        const Geometry* geometry = this->geometries[igeom];
        const int natom = geometry->getNumAtoms();
        const int* ibat = this->ibatch[igeom];

        for (int imodel = 0; imodel < nmodel; ++imodel)
        {
            for (int iatom = 0; iatom < natom; ++iatom)
            {
                const int ielem = geometry->getElement(iatom);
                const real K = chargeScale[ielem] / mbatchMerged;
                const real d = this->chargeData[ielem][imodel][ibat[iatom]] - geometry->getCharge(iatom);
                lossGeom[(long) igeom * nmodel + imodel] += K * d * d;
                this->chargeGrad[ielem][imodel][ibat[iatom]] = ((real) 2) * K * d;
            }
        }
    }

    for (int igeom = 0; igeom < this->numGeoms; ++igeom)
    {
        for (int imodel = 0; imodel < nmodel; ++imodel)
        {
            lossFunc[imodel] += lossGeom[(long) igeom * nmodel + imodel];
        }
    }

    mympi_sum(lossFunc, nmodel);

    for (int imodel = 0; imodel < nmodel; ++imodel)
    {
        if (this->property->getSqrtLoss() == 0)
        {
            this->chargeLoss[imodel] = lossFunc[imodel];
            continue;
        }

        const real factor = nnarch_sqrt_factor(lossFunc[imodel], &this->chargeLoss[imodel]);

        #pragma omp parallel for schedule(static) if (this->numGeoms > 1)
        for (int igeom = 0; igeom < this->numGeoms; ++igeom)
        {
            const Geometry* geometry = this->geometries[igeom];
            const int natom = geometry->getNumAtoms();
            for (int iatom = 0; iatom < natom; ++iatom)
            {
                this->chargeGrad[geometry->getElement(iatom)][imodel][this->ibatch[igeom][iatom]] *= factor;
            }
        }
    }

    this->layerTimer->start();
    nnarch_backward_layers({this->numGeoms, this->geometries, this->numElems, this->nbatch, nmodel}, nlayer,
                           this->interLayersCharge, this->lastLayersCharge, this->chargeGrad, false, true);
    this->layerTimer->stop();

    delete[] lossFunc;
}
