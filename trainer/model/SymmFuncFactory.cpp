/*
 * Turns the settings into one descriptor calculator: get checks its arguments, reads the kind and
 * builds the matching class on the heap. The factory holds no state of its own, so one object can
 * serve repeated calls. The Behler-type kind needs a second stage, in which its parameter arrays
 * are set after construction.
 */
#include "SymmFuncFactory.h"
#include "SymmFuncManyBody.h"
#include "SymmFuncBehler.h"
#include "SymmFuncChebyshev.h"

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

    if (property == nullptr)
    {
        stop_by_error("property is null.");
    }

    const int symmFunc = property->getSymmFunc();

    if (symmFunc == SYMM_FUNC_MANYBODY)
    {
        // The element-weight flag is fixed to false because the constructor of this kind stops on
        // true.
        return new SymmFuncManyBody(numElems, false, property->getM2(), property->getM3(),
                                    property->getRinner(), property->getRouter());
    }

    if (symmFunc == SYMM_FUNC_BEHLER)
    {
        SymmFuncBehler* behler = new SymmFuncBehler(numElems, property->getTanhCutoff() != 0,
                                                    property->getElemWeight() != 0,
                                                    property->getNumRadius(), property->getNumAngle(),
                                                    property->getRcutRadius(), property->getRcutAngle());

        // The sizes are asked of the finished object, so each setter runs only when its part has
        // functions; with no radial functions the radial arrays are not even fetched.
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

    return nullptr;
}
