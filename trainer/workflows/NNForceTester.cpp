// Force check of a stored energy potential by finite differences of the
// total energy.

#include "NNForceTester.h"

#include "MyTimer.h"

NNForceTester::NNForceTester(const Property* property, GeometrySet* geometrySet)
{
    if (property == nullptr)
    {
        stop_by_error("property is null.");
    }

    if (geometrySet == nullptr)
    {
        stop_by_error("geometrySet is null.");
    }

    this->property    = property;
    this->geometrySet = geometrySet;
}

NNForceTester::~NNForceTester()
{
    // NOP
}

static void printForceLine(const char* head, real fdft, real fnnp, real fnum)
{
    const double diff = fabs((double) fnnp - (double) fnum);
    const double rate = 100.0 * diff / fabs(((double) fnnp + (double) fnum) / 2.0 + 1.0e-16);
    printf("%s  %12.5e  %12.5e  %12.5e  %12.5e (%6.2f%%)\n",
           head, (double) fdft, (double) fnnp, (double) fnum, diff, rate);
}

void NNForceTester::performTesting(const char* fileNameData, real delta)
{
    if (delta == ZERO)
    {
        stop_by_error("atomic position shift is zero.");
    }

    printf("  * Atomic position shift is %10.3e Angstrom.\n\n", (double) delta);

    MyTimer* timer = new MyTimer();
    timer->start();

    const int nelem = this->geometrySet->getNumElements();

    NNArch* arch = new NNArch(1, nelem, this->property, false, false);
    arch->initLayers(this->geometrySet);
    fflush(stdout);
    arch->restore(fileNameData, this->geometrySet, false);

    printf("%s\n", "  Force Testing:\n");
    fflush(stdout);

    if (this->geometrySet->getNumGeometries() < 1)
    {
        stop_by_error("index of geometry is out of range.");
    }

    Geometry* geometry = this->geometrySet->getEditableGeometry(0);
    const int natom = geometry->getNumAtoms();

    real* energyData = new real[natom];
    real* forceData  = new real[3 * natom];
    real* forceData0 = new real[3 * natom];

    real* energyOfGeom[1] = {energyData};
    real* forceOfGeom[1]  = {forceData};

    real energyTotal0 = ZERO;

    for (int k = 0; k <= 3 * natom; ++k)
    {
        int  shiftAtom   = -1;
        int  shiftComp   = -1;
        real shiftOrigin = ZERO;

        if (k >= 1)
        {
            shiftAtom   = (k - 1) / 3;
            shiftComp   = (k - 1) % 3;
            shiftOrigin = geometry->getCoord(shiftAtom)[shiftComp];
            geometry->setCoord(shiftAtom, shiftComp, shiftOrigin + delta);
        }

        const Geometry* batch[1] = {geometry};
        arch->setGeometries(1, batch);
        arch->calculateSymmFuncs(k == 0, false, false);
        arch->renormalizeSymmFuncs(false);
        arch->goForwardOnEnergy();
        arch->obtainEnergies(energyOfGeom);

        // in atom order: the differences below need the same rounding every time
        real energyTotal = ZERO;
        for (int iatom = 0; iatom < natom; ++iatom)
        {
            energyTotal += energyData[iatom];
        }
        check_finite(energyData, natom, "energy of neural network");
        check_finite(&energyTotal, 1, "energy of neural network");

        if (k == 0)
        {
            energyTotal0 = energyTotal;
            arch->goBackwardOnForce();
            arch->obtainForces(forceOfGeom);
            check_finite(forceData, 3 * (long long) natom, "force of neural network");
            printf("%s\n", "                        F(DFT)        F(NNP)        F(Num)        Error");
        }
        else
        {
            forceData0[k - 1] = -(energyTotal - energyTotal0) / delta;
            check_finite(&forceData0[k - 1], 1, "force of neural network");
            geometry->setCoord(shiftAtom, shiftComp, shiftOrigin);

            if (shiftComp == 2)
            {
                const int ielem = geometry->getElement(shiftAtom);
                if (ielem < 0 || nelem <= ielem)
                {
                    stop_by_error("index of element is out of range.");
                }

                char head[160];
                snprintf(head, sizeof(head), "  #.%5d  %-6s (X)", shiftAtom + 1,
                         this->geometrySet->getElementName(ielem));
                const int i3 = 3 * shiftAtom;
                printForceLine(head, geometry->getFx(shiftAtom), forceData[i3 + 0], forceData0[i3 + 0]);
                printForceLine("                  (Y)", geometry->getFy(shiftAtom), forceData[i3 + 1], forceData0[i3 + 1]);
                printForceLine("                  (Z)", geometry->getFz(shiftAtom), forceData[i3 + 2], forceData0[i3 + 2]);
                fflush(stdout);
            }
        }

        arch->clearGeometries();
    }

    printf("\n");
    timer->stopAndShowWallTime(true);

    delete[] energyData;
    delete[] forceData;
    delete[] forceData0;
    delete arch;
    delete timer;
}
