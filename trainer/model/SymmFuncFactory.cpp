/*
 * Turns the settings of a Property into a ready descriptor calculator. The build decides whether
 * the Behler and Chebyshev kinds come as GPU or CPU classes, while the many-body kind is the same
 * class in both. The arguments are checked first, then the kind number picks a constructor, and a
 * Behler calculator also receives its parameter tables before it is returned. The factory holds no
 * state, so each call of get stands alone.
 */
#include "SymmFuncFactory.h"
#include "SymmFuncManyBody.h"
#ifdef KIRUN_GPU
#include "SymmFuncGPUBehler.h"
#include "SymmFuncGPUChebyshev.h"
#else
#include "SymmFuncBehler.h"
#include "SymmFuncChebyshev.h"
#endif

#include <algorithm>

SymmFuncFactory::SymmFuncFactory()
{
    // NOP
}

SymmFuncFactory::~SymmFuncFactory()
{
    // NOP
}

SymmFunc* SymmFuncFactory::get(int numElems, const Property* property)
{
    if (numElems < 1)
    {
        stop_by_error("#elements is not positive.");
    }

    // Has to come before the first getter call below, which goes through this pointer.
    if (property == nullptr)
    {
        stop_by_error("property is null.");
    }

    const int symmFunc = property->getSymmFunc();

    if (symmFunc == SYMM_FUNC_MANYBODY)
    {
        // The element weighting is fixed to false here; the property's own setting is not passed
        // on for this kind.
        return new SymmFuncManyBody(numElems, false, property->getM2(), property->getM3(),
                                    property->getRinner(), property->getRouter());
    }

#ifdef KIRUN_GPU
    // No block may hold more threads than a device allows; the setting keeps
    // its value (and its report).
    const int gpuThreads = std::min(property->getGpuThreads(), SYMM_FUNC_GPU_MAX_THREADS);

    if (symmFunc == SYMM_FUNC_BEHLER)
    {
        // The angle count is doubled here but not for the CPU class below: a setting of 8 gives 16
        // in this constructor and 8 in that one.
        SymmFuncGPUBehler* behler = new SymmFuncGPUBehler(numElems, property->getTanhCutoff() != 0,
                                                          property->getElemWeight() != 0,
                                                          property->getNumRadius(), 2 * property->getNumAngle(),
                                                          property->getRcutRadius(), property->getRcutAngle());
        // Only the upper end is limited: a setting above SYMM_FUNC_GPU_MAX_THREADS is lowered to
        // it, a smaller one passes unchanged.
        behler->setMaxThreadsPerBlock(gpuThreads);

        // The size is asked of the constructed object, so the radial tables are demanded only when
        // it has radial functions.
        if (behler->getSizeRad() > 0)
        {
            if (property->getBehlerEta1() == nullptr)
            {
                stop_by_error("radiusEta is null.");
            }
            if (property->getBehlerRs1() == nullptr)
            {
                stop_by_error("radiusShift is null.");
            }
            behler->setRadiusData(property->getBehlerEta1(), property->getBehlerRs1());
        }

        // The same rule for the three angular tables. The G4 switch travels with them, so it is
        // not passed on when there are no angular functions.
        if (behler->getSizeAng() > 0)
        {
            if (property->getBehlerEta2() == nullptr)
            {
                stop_by_error("angleEta is null.");
            }
            if (property->getBehlerZeta() == nullptr)
            {
                stop_by_error("angleZeta is null.");
            }
            if (property->getBehlerRs2() == nullptr)
            {
                stop_by_error("angleShift is null.");
            }
            behler->setAngleData(property->getBehlerG4() != 0, property->getBehlerEta2(),
                                 property->getBehlerZeta(), property->getBehlerRs2());
        }

        return behler;
    }

    if (symmFunc == SYMM_FUNC_CHEBYSHEV)
    {
        // This kind takes no parameter tables, and its angle count is passed undoubled.
        SymmFuncGPUChebyshev* chebyshev = new SymmFuncGPUChebyshev(numElems, property->getTanhCutoff() != 0,
                                                                   property->getElemWeight() != 0,
                                                                   property->getNumRadius(), property->getNumAngle(),
                                                                   property->getRcutRadius(), property->getRcutAngle());
        chebyshev->setMaxThreadsPerBlock(gpuThreads);
        return chebyshev;
    }
#else
    if (symmFunc == SYMM_FUNC_BEHLER)
    {
        SymmFuncBehler* behler = new SymmFuncBehler(numElems, property->getTanhCutoff() != 0,
                                                    property->getElemWeight() != 0,
                                                    property->getNumRadius(), property->getNumAngle(),
                                                    property->getRcutRadius(), property->getRcutAngle());

        if (behler->getSizeRad() > 0)
        {
            behler->setRadiusData(property->getBehlerEta1(), property->getBehlerRs1());
        }

        if (behler->getSizeAng() > 0)
        {
            behler->setAngleData(property->getBehlerG4() != 0, property->getBehlerEta2(),
                                 property->getBehlerZeta(), property->getBehlerRs2());
        }

        return behler;
    }

    if (symmFunc == SYMM_FUNC_CHEBYSHEV)
    {
        return new SymmFuncChebyshev(numElems, property->getTanhCutoff() != 0,
                                     property->getElemWeight() != 0,
                                     property->getNumRadius(), property->getNumAngle(),
                                     property->getRcutRadius(), property->getRcutAngle());
    }
#endif

    // Reached only when the kind matches none of the constants above. No error is raised here, so
    // the caller has to test for null.
    return nullptr;
}
