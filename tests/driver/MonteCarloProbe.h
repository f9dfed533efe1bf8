#ifndef MONTECARLOPROBE_H_
#define MONTECARLOPROBE_H_

// The state of a Monte Carlo run, opened for tests.
#include "ESPRESSO.h"
#include "MonteCarlo.h"

class MonteCarloProbe : public MonteCarlo
{
public:
    using MonteCarlo::acceptedRate;
    using MonteCarlo::cellCurr;
    using MonteCarlo::cellPrev;
    using MonteCarlo::coordsCurr;
    using MonteCarlo::coordsPrev;
    using MonteCarlo::density;
    using MonteCarlo::energyCurr;
    using MonteCarlo::energyPrev;
    using MonteCarlo::kineticCurr;
    using MonteCarlo::kineticPrev;
    using MonteCarlo::maeEnergy;
    using MonteCarlo::masses;
    using MonteCarlo::numAtoms;
    using MonteCarlo::numFrees;
    using MonteCarlo::prdTimer;
    using MonteCarlo::velocities;
    using MonteCarlo::volume;

    // The arrays for the adapter's atoms, with its masses, cell and
    // positions, as a run sets them up.
    void setUpFrom(const ESPRESSO& espresso)
    {
        this->initializeVariables(espresso.getNumAtoms(), espresso.getFixeds());
        for (int i = 0; i < this->numAtoms; ++i)
        {
            this->masses[i] = espresso.getMasses()[espresso.getISpecs()[i]] * MASS_UNIT;
        }
        this->cellCurr.copyFrom(espresso.getCell());
        this->coordsCurr.copyFrom(espresso.getCoords());
        this->evaluateVolumeDensity(&this->volume, &this->density);
    }
};

#endif
