// Force check of a stored energy potential by finite differences of the
// total energy.

#include "NNForceTester.h"

#include "GeometryEvaluator.h"
#include "MyTimer.h"

#include <memory>

// Checks a stored potential by comparing its analytic forces with forward differences of its total
// energy. The constructor keeps the two pointers without owning them, and performTesting does the
// work on the first geometry of the set. One evaluation of the unshifted geometry gives the
// reference energy and the analytic forces; then one coordinate at a time is shifted, evaluated
// and put back. The geometry is therefore edited in place while the test runs, and a row of
// results is printed once the three components of an atom are known.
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

// The error compares fnnp with fnum; fdft is printed but takes no part. The percentage is relative
// to the mean of the two: 1.02 and 0.98 differ by 0.04 around 1.0, giving 4.00%. The tiny term
// keeps two zero forces from dividing by zero.
static void printForceLine(const char* head, real fdft, real fnnp, real fnum)
{
    const double diff = fabs((double) fnnp - (double) fnum);
    const double rate = 100.0 * diff / fabs(((double) fnnp + (double) fnum) / 2.0 + 1.0e-16);
    printf("%s  %12.5e  %12.5e  %12.5e  %12.5e (%6.2f%%)\n",
           head, (double) fdft, (double) fnnp, (double) fnum, diff, rate);
}

void NNForceTester::performTesting(const char* fileNameData, real delta)
{
    // The shift divides the energy difference below, so zero is refused first. A negative shift
    // works, as its sign cancels in the quotient.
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

    // the network alone: the reference potential is out of the data's forces
    // too (the F(DFT) column)
    std::unique_ptr<GeometryEvaluator> evaluator(new GeometryEvaluator(arch, nullptr));
    std::vector<real> forceData(3 * (size_t) natom);
    std::vector<real> forceData0(3 * (size_t) natom);

    double energyTotal0 = 0.0;

    // Pass 0 is the unshifted geometry; passes 1 to 3 * natom shift one coordinate each. Pass 5,
    // for example, gives atom 4 / 3 = 1 and component 4 % 3 = 1, the Y of the second atom.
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

        // descriptor derivatives only for the analytic forces; the energy is
        // summed in atom order, the same rounding every time
        const double energyTotal =
            evaluator->evaluate(geometry, k == 0 ? GeometryEvaluator::FORCES : GeometryEvaluator::ENERGY);

        if (k == 0)
        {
            energyTotal0 = energyTotal;
            for (int i = 0; i < 3 * natom; ++i)
            {
                forceData[i] = (real) evaluator->getForces()[i];
            }
            printf("%s\n", "                        F(DFT)        F(NNP)        F(Num)        Error");
        }
        else
        {
            // Force is minus the energy slope: a rise of 0.002 over a shift of 0.01 gives -0.2.
            forceData0[k - 1] = (real) (-(energyTotal - energyTotal0) / (double) delta);
            check_finite(&forceData0[k - 1], 1, NNArch::FORCE_NAME);
            // Writing back the saved value, not subtracting delta, leaves no rounding error for
            // later passes.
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
    }
    // The evaluator was built on arch, so it goes before arch is deleted.
    evaluator.reset();

    printf("\n");
    timer->stopAndShowWallTime(true);

    delete arch;
    delete timer;
}
